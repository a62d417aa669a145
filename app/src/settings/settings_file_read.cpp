#include "settings/settings_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "settings/settings_cache_dir.h"

namespace quillmoth {

std::optional<std::string> settings_file_owner_refusal(uid_t owner, mode_t mode, uid_t user, mode_t folder_mode) {
  if (owner != user && owner != 0) return std::string("the file belongs to another user");
  const bool group_may = (mode & S_IWGRP) != 0 && (folder_mode & S_IXGRP) != 0;
  const bool others_may = (mode & S_IWOTH) != 0 && (folder_mode & S_IXOTH) != 0;
  if (group_may || others_may) return std::string("group or other users can write to the file");
  return std::nullopt;
}

namespace {

// Refuses the file for the system's error `err`, in the C library's words and with its
// number. The bridge links this reader and nothing else of the application, so the text
// is the C library's own rather than an Error's.
void refuse_for_errno(SettingsFileRead& out, int err) {
  out.refused = std::strerror(err);
  out.refused_errno = err;
}

// The mode of the folder that holds the file `path` names (links resolved); all bits
// when it cannot be told, so that the file's own mode decides.
mode_t holding_folder_mode(const std::string& path) {
  std::string folder = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  const std::size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace

SettingsFileRead read_settings_file(const std::string& path) {
  SettingsFileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO): it is no regular file, not a device that
    // is missing.
    struct stat st {};
    if ((err == ENXIO || err == ENODEV || err == EOPNOTSUPP) && ::stat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      out.refused = "not a regular file";
    } else if (err != ENOENT) {
      refuse_for_errno(out, err);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) refuse_for_errno(out, EISDIR);
    else out.refused = "not a regular file";
    return out;
  }
  out.refused = settings_file_owner_refusal(st.st_uid, st.st_mode, ::geteuid(), holding_folder_mode(path));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    out.file.reset(fd);
    out.too_large = true;
    if (!out.refused) out.refused = "the file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    return out;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxSettingsFileBytes) break;  // grew while being read
  }
  if (error != 0) {
    ::close(fd);
    if (!out.refused) refuse_for_errno(out, error);
    return out;
  }
  if (bytes.size() > kMaxSettingsFileBytes) {
    out.file.reset(fd);
    out.too_large = true;
    if (!out.refused) out.refused = "the file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    return out;
  }
  ::close(fd);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace quillmoth
