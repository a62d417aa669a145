/*
 * Replaces a file's content in one step, so that a reader opening the path finds the old bytes or
 * the new ones, not a mixture. The public writers all go through write_staged, which resolves
 * links, fills and syncs a temporary file beside the target, renames it over the target and syncs
 * the folder. They differ in how the final mode is chosen and in how much of the error they pass
 * on. Each write also sweeps old temporary files out of the target's folder. The readers at the
 * end return a whole file, or the reason it could not be read.
 */
#include "base/util/atomic_file.h"

#include "base/util/private_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/util/result.h"
#include "base/util/private_folder.h"
#include "base/util/uuid.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

// A write may take only part of the bytes, so the rest is offered again until none is left. On
// failure errno is left for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename lives in the folder's own data, so a power loss could undo it without this sync.
// Failures are ignored because the new file is already in place by then.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Only lower-case hex digits pass, with dashes at 8, 13, 18 and 23; the version digit is not
// checked.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The shortest match is 53 characters: a dot, one character of file name, the 11 of the marker, 36
// of UUID and 4 of suffix. A caller's own temp_name that lacks this shape is not swept.
bool is_quillmoth_temp_name(std::string_view name) {
  constexpr std::string_view kMarker = ".quillmoth-";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() < 1 + 1 + kMarker.size() + kUuid + kSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kSuffix)) return false;
  // Cut by length from the end, so a target name that itself contains the marker is still read
  // correctly. The length check above keeps the subtraction from wrapping.
  std::string_view head = name.substr(0, name.size() - kSuffix.size() - kUuid);
  if (!head.ends_with(kMarker) || head.size() < 1 + 1 + kMarker.size()) return false;
  return is_uuid_text(name.substr(head.size(), kUuid));
}

// The age limit spares files another writer may still be filling; one exactly at the cutoff stays.
// A folder that cannot be opened counts as nothing removed.
int remove_stale_temp_files(const fs::path& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>((now - kStaleTempAge).time_since_epoch());
  int removed = 0;
  const int dir_fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!is_quillmoth_temp_name(name)) continue;
    struct stat st {};
    // The entry itself is examined, not what a link points to, so links fail the regular-file test
    // below.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto changed = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (changed >= cutoff) continue;
    if (::unlinkat(dir_fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Follows links in the last path component only. A path that lstat cannot read is returned as it
// is, so a dangling link yields the file it names, which a write can then create. Forty links in a
// row resolve; one more, or a cycle, gives ELOOP.
Result<fs::path> resolve_write_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return fail(Error::from_errno(ec));
    // A relative link counts from its own folder: /a/b/link pointing to ../c becomes /a/b/../c.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fail(Error::from_errno(ELOOP));
}

namespace {

// The mode is final_mode if given, else the existing file's, else new_file_mode, else 0600. The
// stage in an error tells how far the write got; at each of them the target still has its old
// content.
std::expected<void, AtomicWriteError> write_staged(const fs::path& link_or_target, std::string_view bytes,
                                                   const AtomicWriteOptions& options,
                                                   std::optional<mode_t> final_mode) {
  auto failure = [](AtomicWriteStage stage, int err, bool existed) {
    return std::unexpected(AtomicWriteError{stage, err, Error::from_errno(err), existed});
  };
  // Renaming over a link would replace the link itself with a plain file.
  auto resolved = resolve_write_target(link_or_target);
  if (!resolved) return std::unexpected(AtomicWriteError{AtomicWriteStage::prepare, 0, resolved.error(), false});
  const fs::path& target = *resolved;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (options.create_parents) {
    // The folders a write makes hold the user's files: the user's alone, as XDG asks of
    // the folders it creates.
    if (const int err = make_missing_private_folders(dir); err != 0) {
      return failure(AtomicWriteStage::prepare, err, false);
    }
  }
  remove_stale_temp_files(dir, std::chrono::system_clock::now());
  std::string temp_name = options.temp_name.empty()
                              ? "." + target.filename().string() + ".quillmoth-" + new_uuid_v4() + ".tmp"
                              : options.temp_name;
  // It must share the target's folder, since rename cannot cross file systems.
  fs::path temp = dir / temp_name;

  mode_t mode = 0600;
  struct stat st {};
  bool existed = false;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
  } else if (errno != ENOENT) {
    // Only a missing file counts as new; after another error the old mode is unknown, so the write
    // stops here.
    return failure(AtomicWriteStage::prepare, errno, false);
  } else if (options.new_file_mode) {
    mode = static_cast<mode_t>(*options.new_file_mode);
  }
  if (final_mode) mode = *final_mode;

  // O_EXCL refuses a name that already exists, even a link, instead of writing into it. The file
  // stays 0600 while it is being filled.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(AtomicWriteStage::temp_file, errno, existed);
  bool ok = write_all(fd, bytes);
  int err = ok ? 0 : errno;
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (ok && ::fchmod(fd, mode) != 0) {
    ok = false;
    err = errno;
  }
  // Must come before the rename, or a power loss could leave the target's name on a file whose
  // data never reached the disk.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // Close can report a late write error; an earlier error is kept in preference to it.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return failure(AtomicWriteStage::temp_file, err, existed);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    err = errno;
    ::unlink(temp.c_str());
    return failure(AtomicWriteStage::replace, err, existed);
  }
  sync_directory(dir);
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically_staged(const fs::path& target, std::string_view bytes,
                                                                   const AtomicWriteOptions& options) {
  return write_staged(target, bytes, options, std::nullopt);
}

std::expected<void, AtomicWriteError> write_file_atomically_with_mode(const fs::path& target, std::string_view bytes,
                                                                      const AtomicWriteOptions& options,
                                                                      fs::perms mode) {
  return write_staged(target, bytes, options, static_cast<mode_t>(mode));
}

// Sets 0600 even when the existing file was open to others.
Status write_private_file_atomically(const fs::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
  auto written = write_staged(target, bytes, options, 0600);
  if (!written) return fail(std::move(written.error().error));
  return {};
}

Status write_file_atomically(const fs::path& link_or_target, std::string_view bytes,
                             const AtomicWriteOptions& options) {
  auto written = write_file_atomically_staged(link_or_target, bytes, options);
  if (!written) return fail(std::move(written.error().error));
  return {};
}

// Gives the bare errno so that a caller can tell a missing file from other failures.
std::expected<std::string, int> read_file_or_errno(const fs::path& path) {
  // Plain read(2): a stream iterator throws on a folder (EISDIR) instead of failing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto data = read_file_or_errno(path);
  if (!data) return fail(Error::from_errno(data.error()));
  return std::move(*data);
}

}  // namespace quillmoth
