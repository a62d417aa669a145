#include "base/util/first_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/util/atomic_file.h"
#include "base/util/private_write.h"
#include "base/util/regular_file_read.h"
#include "base/util/errno_text.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the file at `backup` is what a plain copy of `original` killed part-way leaves:
// shorter, written after `original` last changed, and its bytes the start of `original`'s.
bool interrupted_copy_of(const fs::path& backup, const std::string& original_bytes) {
  auto partial = read_whole_file(backup);
  return partial && original_bytes.starts_with(*partial);
}

bool may_be_interrupted_copy(const struct stat& original_st, const struct stat& backup_st) {
  return S_ISREG(backup_st.st_mode) && backup_st.st_size < original_st.st_size &&
         earlier(original_st.st_mtim, backup_st.st_mtim);
}

}  // namespace

Result<bool> ensure_first_backup(const fs::path& original, const fs::path& backup) {
  struct stat original_st {};
  if (::stat(original.c_str(), &original_st) != 0) return fail(Error::from_errno(errno));
  struct stat backup_st {};
  const bool present = ::lstat(backup.c_str(), &backup_st) == 0;
  if (!present && errno != ENOENT) return fail(Error::from_errno(errno));

  // The backup that stays: put to 0600 when others could read it.
  auto keep = [&] {
    if (S_ISREG(backup_st.st_mode) && backup_st.st_uid == ::geteuid() && (backup_st.st_mode & 077) != 0) {
      ::chmod(backup.c_str(), backup_st.st_mode & 0700);
    }
    return false;
  };
  if (present && !may_be_interrupted_copy(original_st, backup_st)) return keep();
  auto bytes = read_regular_file(original);
  if (!bytes) return fail(read_failure(bytes.error()));
  if (present && !interrupted_copy_of(backup, *bytes)) return keep();
  AtomicWriteOptions options;
  options.create_parents = false;
  if (auto written = write_private_file_atomically(backup, *bytes, options); !written) return fail(written.error());
  return true;
}

}  // namespace quillmoth
