// The store connection set up for the many writes of a long ingest (the first after a
// start reads every file) and back as it was afterwards: a larger page cache, each group
// committed without a flush to disk of its own (the log is flushed at the next
// checkpoint: a crash can cost the last groups, whose files are read again after the
// next start as every file is, never the store's consistency), and no checkpoint on the
// collector's thread. A thread of its own ("qm-usage-ckpt", with a connection of its own)
// copies the log into the store after each group while the next one is written: a passive
// checkpoint takes no lock that the store's users need, and its flushes to disk, which
// took longer than the writing itself, no longer hold the collection up. Once the ingest
// ends, the last checkpoint is waited for (outside the store lock), so that the automatic
// checkpoints, on again, find little or nothing left to copy when another user commits.
// The log file grows meanwhile by about the store's own size (each checkpoint runs while
// the next group is written, so the log never starts over): the last checkpoint copies
// all of it and cuts the file to nothing, rather than leaving hundreds of megabytes on
// the disk until some later write lets the log start over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "store/task_store.h"
#include "usage/usage_collector.h"

namespace quillmoth {

namespace sqlite {
class Db;
}

class LongIngestSetup {
 public:
  // An ingest of this many files or more is a long one.
  static constexpr std::size_t kFromFiles = 64;
  // What the log file is cut back to when it starts over (journal_size_limit; left so).
  static constexpr std::int64_t kLogLimit = 8 << 20;
  // How long the last checkpoint waits for the store's other users before it cuts the log.
  static constexpr int kLastCheckpointWaitMs = 250;

  explicit LongIngestSetup(const UsageCollectorContext& ctx);
  ~LongIngestSetup();
  LongIngestSetup(const LongIngestSetup&) = delete;
  LongIngestSetup& operator=(const LongIngestSetup&) = delete;

  // After each group's commit: the checkpoint thread copies it into the store.
  void after_group();

  // For the span of one group's transaction, under the store lock: its commit unflushed.
  void group_begins(TaskStore& store) const;
  void group_ends(TaskStore& store) const;

 private:
  // The checkpoint thread: one passive checkpoint whenever groups were committed since the
  // last, and a last one once the ingest ends.
  void checkpoints(sqlite::Db& db);

  const UsageCollectorContext& ctx_;
  std::optional<std::int64_t> cache_, checkpoint_, synchronous_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t committed_ = 0;  // groups committed so far
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace quillmoth
