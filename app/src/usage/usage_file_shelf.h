// What the usage collector keeps of every log file between readings: the cursor to go on
// from and the stamp of the file as it was last read in full. A long history has tens of
// thousands of files, kept for as long as the application runs, so the shelf keeps them
// compact: the path and the cursor's texts as plain text in a memory pool of its own
// (rather than scattered among the many short-lived blocks a long ingest allocates and
// frees around them, which they would keep from going back to the system), and each
// model name once. Not thread-safe: the collector guards it with its cursor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usage/usage_log_parser.h"

namespace quillmoth {

// A file as it was when it was last read in full: any change to its length, its
// modification time or the file behind its name gives another stamp.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What the collector keeps of each file it has read: where to go on reading, and the
// stamp that lets a scan pass an unchanged file without opening it or asking the store.
struct UsageFileState {
  UsageCursor cursor;
  std::optional<FileStamp> read_at;
};

class UsageFileShelf {
 public:
  UsageFileShelf();
  ~UsageFileShelf();
  UsageFileShelf(const UsageFileShelf&) = delete;
  UsageFileShelf& operator=(const UsageFileShelf&) = delete;

  // What a scan needs to know of a file on the shelf without taking its state.
  struct Glance {
    std::uint64_t offset = 0;
    std::optional<FileStamp> read_at;
  };
  std::optional<Glance> glance(std::string_view path) const;
  // Sets the stamp of a file on the shelf (nothing when it is not there).
  void restamp(std::string_view path, const FileStamp& stamp);

  // The state of `path`, taken off the shelf; none when the shelf has none for it.
  std::optional<UsageFileState> take(std::string_view path);
  // Puts the state of `path` on the shelf, replacing any it had. The cursor's superseded
  // records are not kept (the caller has written them).
  void put(std::string_view path, const UsageFileState& state);

  std::size_t size() const { return entries_.size(); }
  // The bytes the shelf's pool has taken from the allocator, for a look at how much a
  // file costs (the model names and the rare total of another form are not counted).
  std::size_t bytes_reserved() const;

 private:
  struct Entry {
    explicit Entry(std::pmr::memory_resource* pool) : last_id(pool) {}
    std::uint64_t offset = 0;
    FileStamp stamp;
    bool stamped = false;
    bool has_total = false;
    std::uint32_t model = 0;  // 1 + its place in models_; 0: no model
    std::pmr::string last_id;
    CodexUsageTotal last_total;
  };
  class CountingResource;

  std::uint32_t model_number(const std::optional<std::string>& model);

  std::unique_ptr<CountingResource> upstream_;
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  std::pmr::map<std::pmr::string, Entry, std::less<>> entries_;
  std::vector<std::string> models_;
  std::unordered_map<std::string, std::uint32_t> model_numbers_;
};

}  // namespace quillmoth
