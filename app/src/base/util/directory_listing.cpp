#include "base/util/directory_listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/util/errno_text.h"

namespace quillmoth {
namespace fs = std::filesystem;

std::vector<DirectoryEntry> collect_directory_entries(const fs::path& folder,
                                                      const std::function<DirectoryRead()>& read) {
  std::vector<DirectoryEntry> out;
  std::size_t errors_in_a_row = 0;
  for (;;) {
    DirectoryRead step = read();
    if (step.kind == DirectoryRead::Kind::end) break;
    if (step.kind == DirectoryRead::Kind::error) {
      if (++errors_in_a_row >= kMaxDirectoryReadErrorsInARow) break;
      continue;
    }
    errors_in_a_row = 0;
    if (step.name == "." || step.name == "..") continue;
    DirectoryEntry entry{folder / step.name, step.type == DT_DIR, step.type == DT_REG};
    if (step.type == DT_UNKNOWN || step.type == DT_LNK) {
      struct stat st {};
      const bool known = ::stat(entry.path.c_str(), &st) == 0;
      entry.is_directory = known && S_ISDIR(st.st_mode);
      entry.is_regular_file = known && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<DirectoryEntry>> list_directory(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(errno_text(errno));
  auto entries = collect_directory_entries(folder, [dir]() -> DirectoryRead {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d != nullptr) return DirectoryRead{DirectoryRead::Kind::entry, d->d_name, d->d_type};
    // glibc moves past an entry it cannot report (EOVERFLOW, for one), so the next
    // call goes on with the following entry.
    return DirectoryRead{errno == 0 ? DirectoryRead::Kind::end : DirectoryRead::Kind::error, {}, DT_UNKNOWN};
  });
  ::closedir(dir);
  return entries;
}

}  // namespace quillmoth
