// What the usage collector keeps of every log file between readings: the cursor to go on
// from and the stamp of the file as it was last read in full. A long history has tens of
// thousands of files, kept for as long as the application runs, so the shelf keeps them
// compact, in memory of its own (rather than scattered among the many short-lived blocks
// a long ingest allocates and frees around them, which they would keep from going back to
// the system). Most files of a history are never written again, and are kept bare: how
// far they were read and their stamp, without a cursor (when one changes after all, it is
// read again from its start, as after every start of the application), in a record of a
// few dozen bytes beside its name. The others keep their cursor: the path and the
// cursor's texts as plain text in a pool, each model name once. Not thread-safe: the
// collector guards it with its cursor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Kept bare: without the cursor's model and last total, so that the file is read from
  // its start when it changes (`cursor.offset` still says how far it was read).
  bool bare = false;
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
    bool bare = false;  // kept without its cursor
  };
  std::optional<Glance> glance(std::string_view path) const;
  // Sets the stamp of a file on the shelf (nothing when it is not there).
  void restamp(std::string_view path, const FileStamp& stamp);

  // The state of `path`, taken off the shelf; none when the shelf has none for it.
  std::optional<UsageFileState> take(std::string_view path);
  // Puts the state of `path` on the shelf, replacing any it had. The cursor's superseded
  // records are not kept (the caller has written them); of a bare state, only its offset
  // and stamp.
  void put(std::string_view path, const UsageFileState& state);

  std::size_t size() const { return entries_.size() + bare_live_; }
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

  // A file kept bare. Its name (the path's last part) is in the name blocks; its folder,
  // shared with the files beside it, in folders_.
  struct Bare {
    std::uint32_t folder = 0;
    std::uint32_t name_at = 0;  // block * kNameBlock + place in the block
    std::uint16_t name_size = 0;
    bool live = false;  // false: taken off the shelf
    bool stamped = false;
    std::uint64_t offset = 0;
    FileStamp stamp;
  };
  // The names and the records are kept in blocks of their own, large ones: small blocks
  // kept for long, scattered among the many short-lived ones of an ingest, would each
  // keep a page of the allocator's from going back to the system.
  static constexpr std::size_t kNameBlock = 64 * 1024;
  static constexpr std::size_t kBareBlock = 1024;  // records
  Bare& bare_at(std::size_t i) { return bare_blocks_[i / kBareBlock][i % kBareBlock]; }
  const Bare& bare_at(std::size_t i) const { return bare_blocks_[i / kBareBlock][i % kBareBlock]; }
  Bare& add_bare(const Bare& b);
  std::string_view bare_name(const Bare& b) const;
  // The bare record of `path` (live or taken), or none.
  Bare* find_bare(std::string_view path);
  const Bare* find_bare(std::string_view path) const;
  void put_bare(std::string_view path, std::uint64_t offset, const std::optional<FileStamp>& stamp);
  void drop_bare(std::string_view path);
  // Builds the lookup table anew with room for `live` files, leaving out the taken ones.
  void rebuild_bare(std::size_t room);
  std::uint32_t add_name(std::string_view name);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> folders_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> folder_numbers_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t name_block_used_ = kNameBlock;  // of the last block
  std::vector<std::unique_ptr<Bare[]>> bare_blocks_;
  std::size_t bare_count_ = 0;  // records in the blocks, taken ones included
  std::vector<std::uint32_t> slots_;  // open addressing: 0 empty, else 1 + place in bare_
  std::size_t bare_live_ = 0;

  std::unique_ptr<CountingResource> upstream_;
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  std::pmr::map<std::pmr::string, Entry, std::less<>> entries_;
  std::vector<std::string> models_;
  std::unordered_map<std::string, std::uint32_t> model_numbers_;
};

}  // namespace quillmoth
