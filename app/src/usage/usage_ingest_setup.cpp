/*
 * Tunes the store's connection for a long ingest and puts the page cache and automatic checkpoints
 * back afterwards. The constructor records the current settings, then tries to start a thread
 * owning a second connection to the same file. Each committed group raises a counter under the
 * mutex and wakes that thread, which copies the log. The destructor stops and joins it before
 * restoring the settings.
 */
#include "usage/usage_ingest_setup.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/service_thread.h"
#include "store/sqlite.h"

namespace quillmoth {
namespace {

// Empty when the statement fails or gives no row; a setting read as empty is not written back
// later.
std::optional<std::int64_t> pragma(sqlite::Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st || !st->step().value_or(false)) return std::nullopt;
  auto v = st->integer(0);
  return v ? std::optional(*v) : std::nullopt;
}

}  // namespace

LongIngestSetup::LongIngestSetup(const UsageCollectorContext& ctx) : ctx_(ctx) {
  std::string name;
  ctx_.with_store([&](TaskStore& store) {
    sqlite::Db& db = store.db();
    cache_ = pragma(db, "PRAGMA cache_size");
    checkpoint_ = pragma(db, "PRAGMA wal_autocheckpoint");
    synchronous_ = pragma(db, "PRAGMA synchronous");
    name = db.file_name();
  });
  // Stays empty when the store has no file name or the open fails; automatic checkpoints then go
  // on at a higher threshold.
  std::optional<sqlite::Db> own;
  if (!name.empty()) {
    if (auto opened = sqlite::Db::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) own.emplace(std::move(*opened));
  }
  if (own) {
    (void)own->exec("PRAGMA synchronous = NORMAL");
    try {
      checkpointer_ = std::thread([this, db = std::move(*own)]() mutable {
        name_this_thread("qm-usage-ckpt");
        checkpoints(db);
      });
    } catch (const std::system_error&) {
      checkpointer_ = std::thread();
    }
  }
  // Comes after the thread's start, because automatic checkpoints may be turned off only if that
  // thread exists to replace them.
  ctx_.with_store([&](TaskStore& store) {
    sqlite::Db& db = store.db();
    (void)db.exec("PRAGMA cache_size = -16384");
    (void)db.exec(checkpointer_.joinable() ? "PRAGMA wal_autocheckpoint = 0" : "PRAGMA wal_autocheckpoint = 16384");
    (void)db.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogLimit).c_str());
  });
}

LongIngestSetup::~LongIngestSetup() {
  if (checkpointer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    checkpointer_.join();  // after the checkpoint of everything committed
  }
  ctx_.with_store([&](TaskStore& store) {
    sqlite::Db& db = store.db();
    if (cache_) (void)db.exec(fmt::format("PRAGMA cache_size = {}", *cache_).c_str());
    if (checkpoint_) (void)db.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *checkpoint_).c_str());
  });
}

void LongIngestSetup::after_group() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ++committed_;
  }
  wake_.notify_one();
}

void LongIngestSetup::group_begins(TaskStore& store) const { (void)store.db().exec("PRAGMA synchronous = NORMAL"); }

void LongIngestSetup::group_ends(TaskStore& store) const {
  if (synchronous_) (void)store.db().exec(fmt::format("PRAGMA synchronous = {}", *synchronous_).c_str());
}

void LongIngestSetup::checkpoints(sqlite::Db& db) {
  std::unique_lock lock(mutex_);
  std::uint64_t done = 0;
  for (;;) {
    // Counting instead of flagging merges wakeups: if groups 2 to 4 commit during the checkpoint
    // for group 1, done is 1 and committed_ 4, so one more checkpoint covers all three.
    wake_.wait(lock, [&] { return stopping_ || committed_ > done; });
    const bool last = stopping_;
    done = committed_;
    // Released during the checkpoint, so that after_group never waits for the disk.
    lock.unlock();
    if (last) {
      // Waits a moment for a reader or writer of the store to finish; if one does not,
      // the log is merely copied, as after every group, and cut back when it restarts.
      (void)sqlite3_busy_timeout(db.handle(), kLastCheckpointWaitMs);
      (void)sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    } else if (done > 0) {
      (void)sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
    // A group counted during the last checkpoint causes another round.
    if (last && committed_ == done) return;
  }
}

}  // namespace quillmoth
