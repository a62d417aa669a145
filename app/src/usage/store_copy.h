// Copying the task store into the store file of a new cache directory, when the user
// moves the cache directory: the tasks, their events, the usage history and the list of
// usage that must never be counted again. The running application keeps its own file and
// keeps writing to it; what it records after the copy is brought over when the store in
// the new folder is first opened (bring_over_since_move).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/sqlite.h"
#include "usage/usage_records.h"
#include "base/util/result.h"

namespace quillmoth {

class TaskStore;

// Maps the current row of a statement that selected the fourteen usage columns in table
// order (id ... accuracy). A source outside the vocabulary becomes unknown; a value of
// the wrong storage class fails with a message naming the column.
Result<UsageRecord> map_store_copy_row(const sqlite::Statement& row);

// How far a copy is: `done` of `total` bytes (a copy of the whole file) or rows (a copy
// added to a store already in the new folder).
struct StoreCopyProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool bytes = false;
};
using StoreCopyProgressFn = std::function<void(const StoreCopyProgress&)>;

// The maintenance key of a copied store that names the store it was copied from and how
// far each of its tables had been copied: {"store", "events", "usage", "ignored"}, the
// last rowid of each table in the snapshot.
inline constexpr std::string_view kMovedFromKey = "moved-from";
// The name a whole-file copy has in the new folder until it is complete.
inline constexpr std::string_view kMovingSuffix = ".moving";

// Copies the store file `source_file` into `target` from one snapshot, read through a
// connection of its own: the application's connection and its lock are not used, so the
// application keeps reading and writing its store meanwhile.
// - No store at `target`: the file is copied page by page (SQLite's online backup) under
//   the name `target` + kMovingSuffix, flushed to disk and only then renamed to `target`,
//   so a copy cut short is never taken for a store. Scan checkpoints come along (the
//   snapshot holds the rows they account for); the safety-copy key does not, so the new
//   folder makes its own before its first removal of replayed records.
// - A store at `target`: it is added to, never emptied, in one transaction, with its
//   conflict rules: a task of the same id is overwritten (oldest update first), an event
//   or ignored-usage id already there stays, usage goes through insert_usage_record (the
//   target's replay trigger applies). Its checkpoints and maintenance keys stay its own.
// Either way kMovedFromKey is recorded in the target with the copy. The first failure
// ends the copy with its message and leaves `target` as it was.
Status copy_store_file_to_directory(const std::filesystem::path& source_file, const std::filesystem::path& target,
                                    const StoreCopyProgressFn& progress = {});

// The same for the file of an open store (read through a connection of its own).
Status copy_store_to_directory(TaskStore& source, const std::filesystem::path& target);

// What bring_over_since_move did.
struct BroughtOver {
  std::filesystem::path from;  // the store the rows came from
  std::int64_t rows = 0;       // rows written or changed (the tasks included)
};

// When `store` was copied from another store (kMovedFromKey), brings over in one
// transaction what that store recorded after the copy: every task (the old store was in
// use until now, so its tasks are the newest) and the events, ignored usage and usage
// rows added after the copy's snapshot, with the conflict rules above; then removes the
// key. None when there was no key, or it named this store. A store that is gone or
// unreadable is an error; the key is removed then too (the rows stay in the old folder),
// so that a later start cannot overwrite newer tasks with old ones.
Result<std::optional<BroughtOver>> bring_over_since_move(TaskStore& store);

}  // namespace quillmoth
