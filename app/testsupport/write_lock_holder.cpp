/*
 * Holds a SQLite write lock from a second thread: the constructor waits on a promise until the
 * transaction is open, and joining the thread waits for the commit.
 */
#include "write_lock_holder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quillmoth::testing {
namespace {

bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  ADD_FAILURE() << "lock holder: " << sql << ": " << (message ? message : "?");
  sqlite3_free(message);
  return false;
}

}  // namespace

WriteLockHolder::WriteLockHolder(const std::filesystem::path& db_path, std::chrono::milliseconds hold) {
  std::promise<void> locked;
  auto locked_future = locked.get_future();
  thread_ = std::thread([this, path = db_path.string(), hold, locked = std::move(locked)]() mutable {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << "lock holder cannot open " << path;
    if (ok) sqlite3_busy_timeout(db, 5000);
    ok = ok && exec(db, "CREATE TABLE IF NOT EXISTS lock_holder_writes (n INTEGER)") &&
         exec(db, "BEGIN IMMEDIATE") && exec(db, "INSERT INTO lock_holder_writes VALUES (1)");
    // Reached after a failed step too; otherwise the constructor would block forever.
    locked.set_value();
    if (ok) {
      std::this_thread::sleep_for(hold);
      // Read before COMMIT, so a writer that gets the lock afterwards finds this time already
      // past.
      released_at_ = std::chrono::steady_clock::now();
      exec(db, "COMMIT");
    }
    // A failed open can still leave a handle to close.
    sqlite3_close(db);
  });
  locked_future.wait();
}

void WriteLockHolder::wait() {
  // The destructor joins again after an explicit wait(); a second join would throw.
  if (thread_.joinable()) thread_.join();
}

WriteLockHolder::~WriteLockHolder() { wait(); }

}  // namespace quillmoth::testing
