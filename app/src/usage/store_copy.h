// Copying the task store into the store file of a new cache directory, when the user
// moves the cache directory: the tasks, their events, the usage history and the list of
// usage that must never be counted again. The running application keeps its own file.
#pragma once

#include <filesystem>

#include "store/sqlite.h"
#include "usage/usage_records.h"
#include "base/util/result.h"

namespace quillmoth {

class TaskStore;

// Maps the current row of a statement that selected the fourteen usage columns in table
// order (id ... accuracy). A source outside the vocabulary becomes unknown; a value of
// the wrong storage class fails with a message naming the column.
Result<UsageRecord> map_store_copy_row(const sqlite::Statement& row);

// Opens (creating when missing, adding to when present) the store at `target` and copies
// into it, each write committing by itself: every task (oldest update first; a task of
// the same id is overwritten), every event (an event id already there stays), every
// ignored-usage entry (one already there stays) and then every usage record through
// insert_usage_record, so the target's conflict rules and replay trigger apply. Scan
// checkpoints and maintenance keys are not copied: the new file rescans and takes its own
// safety copy. `source` is only read. The first failure ends the copy with its message;
// what was written before stays. The caller holds the store lock throughout.
Status copy_store_to_directory(TaskStore& source, const std::filesystem::path& target);

}  // namespace quillmoth
