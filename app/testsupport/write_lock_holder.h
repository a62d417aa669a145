// A second connection that holds a database's write lock for a while, as another
// program writing the same store would: for tests of writers that must wait for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace quillmoth::testing {

// Opens `db_path` on its own connection, begins "BEGIN IMMEDIATE", writes one row into a
// table of its own ("lock_holder_writes", so every reader's snapshot goes stale), and
// commits after `hold`. The constructor returns once the lock is held; the destructor
// waits for the commit. A failure of any step fails the current test.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::filesystem::path& db_path, std::chrono::milliseconds hold);
  ~WriteLockHolder();
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  // When the holder committed (valid after the destructor or wait()).
  std::chrono::steady_clock::time_point released_at() const { return released_at_; }
  // Waits for the commit.
  void wait();

 private:
  std::thread thread_;
  std::chrono::steady_clock::time_point released_at_{};
};

}  // namespace quillmoth::testing
