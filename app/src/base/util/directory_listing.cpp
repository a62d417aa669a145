#include "base/util/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/errno_text.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

// The entries `read` gives, "." and ".." left out and errors passed over: `make` builds
// an entry from its name, and `path_of` gives the entry's path to ask the system about
// when the listing's own file type says nothing useful.
template <class Entry, class Make, class PathOf>
std::vector<Entry> collect_entries(const std::function<DirectoryRead()>& read, Make make, PathOf path_of) {
  std::vector<Entry> out;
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
    Entry entry = make(step.name);
    entry.is_directory = step.type == DT_DIR;
    entry.is_regular_file = step.type == DT_REG;
    if (step.type == DT_UNKNOWN || step.type == DT_LNK) {
      struct stat st {};
      const bool known = ::stat(path_of(entry), &st) == 0;
      entry.is_directory = known && S_ISDIR(st.st_mode);
      entry.is_regular_file = known && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Reads `folder` with readdir; none when it cannot be opened.
template <class Entry, class Make, class PathOf>
Result<std::vector<Entry>> list_with(const char* folder, Make make, PathOf path_of) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return fail(Error::from_errno(errno));
  auto entries = collect_entries<Entry>(
      [dir]() -> DirectoryRead {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d != nullptr) return DirectoryRead{DirectoryRead::Kind::entry, d->d_name, d->d_type};
        // glibc moves past an entry it cannot report (EOVERFLOW, for one), so the next
        // call goes on with the following entry.
        return DirectoryRead{errno == 0 ? DirectoryRead::Kind::end : DirectoryRead::Kind::error, {}, DT_UNKNOWN};
      },
      make, path_of);
  ::closedir(dir);
  return entries;
}

}  // namespace

std::vector<DirectoryEntry> collect_directory_entries(const fs::path& folder,
                                                      const std::function<DirectoryRead()>& read) {
  return collect_entries<DirectoryEntry>(
      read, [&](const std::string& name) { return DirectoryEntry{folder / name}; },
      [](const DirectoryEntry& e) { return e.path.c_str(); });
}

Result<std::vector<DirectoryEntry>> list_directory(const fs::path& folder) {
  return list_with<DirectoryEntry>(
      folder.c_str(), [&](const std::string& name) { return DirectoryEntry{folder / name}; },
      [](const DirectoryEntry& e) { return e.path.c_str(); });
}

namespace {

// Every name of an open listing but "." and "..", errors of single entries passed over;
// closes the listing.
void each_name_of(DIR* dir, const std::function<void(std::string_view name, unsigned char type)>& each) {
  std::size_t errors_in_a_row = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      // As in list_with: glibc has moved past the entry it could not report.
      if (errno == 0 || ++errors_in_a_row >= kMaxDirectoryReadErrorsInARow) break;
      continue;
    }
    errors_in_a_row = 0;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    each(name, d->d_type);
  }
  ::closedir(dir);
}

}  // namespace

Status for_each_directory_name(int folder_fd, const std::function<void(std::string_view name, unsigned char type)>& each) {
  // A descriptor of its own for the listing, which closedir takes along.
  const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(Error::from_errno(errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(own);
    return fail(Error::from_errno(saved));
  }
  ::rewinddir(dir);  // the copy shares the caller's place in the folder
  each_name_of(dir, each);
  return {};
}

Status for_each_directory_name(const fs::path& folder,
                               const std::function<void(std::string_view name, unsigned char type)>& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(Error::from_errno(errno));
  each_name_of(dir, each);
  return {};
}

bool path_text_less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) return false;
  if (ia == a.end()) return true;
  if (*ia == '/') return true;
  if (*ib == '/') return false;
  return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
}

Result<std::vector<DirectoryEntryText>> list_directory_text(const std::string& folder) {
  const bool slash = !folder.empty() && folder.back() == '/';
  return list_with<DirectoryEntryText>(
      folder.c_str(),
      [&](const std::string& name) {
        DirectoryEntryText e;
        e.path.reserve(folder.size() + 1 + name.size());
        e.path = folder;
        if (!slash) e.path += '/';
        e.name_at = e.path.size();
        e.path += name;
        return e;
      },
      [](const DirectoryEntryText& e) { return e.path.c_str(); });
}

}  // namespace quillmoth
