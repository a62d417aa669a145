// The task and usage store "tasks.sqlite": opening the file, its schema and the
// migrations that bring an older file up to date. Every store operation takes a TaskStore.
//
// For code that adds its own tables' operations (usage ingest, store copy ...): take
// `store.db()` and use the statement helpers of repository/sqlite.h (prepare/cached +
// bind_all + step, run, Transaction). Bind every value; never splice text into SQL.
#pragma once

#include <filesystem>
#include <string_view>

#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth {

// The busy timeout of every connection to the store, in milliseconds.
inline constexpr int kTaskStoreBusyTimeoutMs = 5000;

// The page size a new store file is made with. A usage history is hundreds of thousands
// of rows of long ids in four trees: with 16 KB pages its writing takes a fifth to a
// third less processor time and half the commit time of SQLite's 4 KB default (fewer
// pages to split, balance and log), while a task's small commit logs a few pages more.
// A store that exists keeps its own size (SQLite changes it only on VACUUM).
inline constexpr int kTaskStorePageBytes = 16384;

// The schema script: the six tables, two indexes and the replay trigger, each "IF NOT
// EXISTS" so an existing file keeps what it has. (The store switches to WAL before it.)
extern const char* const kTaskStoreSchema;

// The open connection to "tasks.sqlite". Dropping it closes the connection. One
// connection is not safe for two threads at once; its owner serialises every use.
class TaskStore {
 public:
  explicit TaskStore(sqlite::Db db) : db_(std::move(db)) {}
  TaskStore(TaskStore&&) noexcept = default;
  TaskStore& operator=(TaskStore&&) noexcept = default;

  sqlite::Db& db() { return db_; }

 private:
  sqlite::Db db_;
};

// Opens (creating folder and file when missing) the store at the full path `path`,
// switches it to WAL, runs the schema script (in one transaction for a store without
// its tables) and the migrations (generation column, activity index, Marvis
// task, event and usage times). Read-write, URI names accepted, no SQLite mutex,
// extended result codes, busy timeout 5000 ms. A store file, "-wal" or "-shm" that is
// there but is a link, another user's or writable by others is not
// opened (cache_file_refusal gives the error): the cache directory it is in may be
// trusted, yet such a file is one someone left for the user to write into. Otherwise
// the error is the system's or SQLite's own message; what ran before a failure stays in
// the file.
Result<TaskStore> open_task_store(const std::filesystem::path& path);

// A second connection to the file of `store`, for reads only (it refuses to write): in WAL
// mode it reads the last commit while the first connection writes, without waiting for
// it. Fails for a store without a file of its own (in memory, temporary).
Result<TaskStore> open_task_store_reader(TaskStore& store);

// Re-normalises stored times: `select_sql` yields (key, time) rows, all read first; each
// time whose normalised form differs is written with `update_sql` (?1 new time, ?2 key).
// Both statements are the store's own constants; they take no outside text.
Status renormalize_marvis_timestamps(TaskStore& store, std::string_view select_sql,
                                     std::string_view update_sql);

}  // namespace quillmoth
