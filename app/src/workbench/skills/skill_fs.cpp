#include "workbench/skills/skill_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/result.h"
#include "base/util/regular_file_read.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool resolves(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

Error system_failure(const char* message, const std::error_code& ec) {
  const std::string_view whole(message);
  const std::size_t at = std::min(whole.find("{}"), whole.size());
  Error failure = Error::from_errno(ec, whole.substr(0, at), ErrnoWords::numbered);
  if (at + 2 >= whole.size()) return failure;
  return fail(failure, failure.text() + std::string(whole.substr(at + 2))).error();
}
Error system_failure(const char* message, int err) { return system_failure(message, std::error_code(err, std::generic_category())); }

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  }
  return {};
}

Status remove_folder_tree(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR, {}, ErrnoWords::numbered));
  std::error_code ec;
  fs::remove_all(p, ec);  // does not follow links met inside
  if (ec) return fail(Error::from_errno(ec, {}, ErrnoWords::numbered));
  return {};
}

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [stop, rest] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return stop == b.end();
}

namespace {

// The longest file two skill folders are compared on; a longer one (a sparse file of
// gigabytes) counts as differing, so the folder holding it is kept.
constexpr std::uintmax_t kMaxComparedSkillFileBytes = std::uintmax_t{64} << 20;

// Whether `a` and `b` are regular files of the same bytes. Each is opened without waiting
// and only as a regular file: a named pipe or a device among a skill's files is no file
// of it, and reads as differing.
bool same_bytes(const fs::path& a, const fs::path& b) {
  auto fa = open_regular_file(a);
  auto fb = open_regular_file(b);
  if (!fa || !fb || fa->size != fb->size || fa->size > kMaxComparedSkillFileBytes) return false;
  char ba[64 * 1024], bb[64 * 1024];
  std::uintmax_t left = fa->size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(left, sizeof ba));
    const ssize_t na = ::pread(fa->fd.get(), ba, want, static_cast<off_t>(fa->size - left));
    const ssize_t nb = ::pread(fb->fd.get(), bb, want, static_cast<off_t>(fa->size - left));
    // A short or failed read (a file cut while compared) is no match either.
    if (na != static_cast<ssize_t>(want) || nb != na || std::memcmp(ba, bb, want) != 0) return false;
    left -= want;
  }
  return true;
}

bool contained(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::directory_iterator it(a, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    if (entry.is_symlink(ec)) continue;
    fs::path other = b / entry.path().filename();
    if (is_link(other)) return false;
    if (entry.is_directory(ec)) {
      if (!fs::is_directory(other, ec) || !contained(entry.path(), other)) return false;
    } else if (!fs::is_regular_file(other, ec) || !same_bytes(entry.path(), other)) {
      return false;
    }
  }
  return !ec;
}

}  // namespace

bool tree_contained_in(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec)) return false;
  if (fs::equivalent(a, b, ec) || ec) return false;
  return contained(a, b);
}

}  // namespace quillmoth::workbench::skills
