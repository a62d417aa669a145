// The write side of the usage history in the task store: one usage record, its insert with
// the two conflict policies, the per-log-file batch (replay removal, one-time safety copy,
// scan checkpoint) and the checkpoint test that lets a collector skip an unchanged file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_source.h"
#include "base/util/result.h"

namespace quillmoth {

class TaskStore;

// One unit of token use: one row of usage_records, fields in column order.
struct UsageRecord {
  std::string id;  // unique across sources; anonymous Codex rows: "codex:unknown:" + occurred_at
  TaskSource source = TaskSource::unknown;
  std::string external_event_id;  // (source, external_event_id) is unique
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::string occurred_at;  // RFC 3339
  std::string local_date;   // "%Y-%m-%d"
  std::int64_t input_tokens = 0;  // cached ones included
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t total_tokens = 0;
  std::string collection_method;  // "codex-rollout", "grok-unified-log", "antigravity-native", ...
  std::string accuracy;           // "exact"

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

// The fingerprint under which a log file was last written in full.
struct UsageCheckpoint {
  std::string path;
  std::string fingerprint;
};

// The maintenance key that records the one-time safety copy (value: the copy's path).
inline constexpr std::string_view kDedupBackupKey = "dedup-v1-backup";
// The folder beside the store file that holds the safety copy.
inline constexpr std::string_view kUsageBackupFolder = "usage-backups";

// Inserts one record. An antigravity record collected "antigravity-native" is written with
// that method and accuracy "exact"; on an id conflict it updates the stored row only when
// that row is antigravity-native with the same (present) session and some value differs
// (a new record without a model keeps the stored model). Every other record is inserted
// as given; on an id conflict only an absent or empty stored model may be filled in.
// Gives true when a row was inserted or changed, false when nothing changed (also when the
// store drops a replayed Codex id). A (source, external_event_id) pair stored under another
// id fails with SQLite's constraint error.
Result<bool> insert_usage_record(TaskStore& store, const UsageRecord& record);

// Writes one log file's findings in one transaction: each replayed record that is the
// identical stored Codex rollout row (same id and counts), or has no stored row, is recorded
// in usage_ignored_events and deleted; then the records are inserted; then the checkpoint
// (if any) replaces the file's fingerprint. Before the first deletion in the store's life it
// makes a safety copy with VACUUM INTO "usage-backups/before-dedup-<uuid>.sqlite" beside the
// store file and records it under kDedupBackupKey (outside the transaction). Gives the number
// of rows deleted plus records inserted or changed. On failure gives the error text and the
// transaction is rolled back ("无法定位用量备份目录", the system's text for the folder,
// usage_backup_failed_message(...) for the copy, else SQLite's message).
Result<std::int64_t> write_usage_batch(TaskStore& store, std::span<const UsageRecord> records,
                                       std::span<const UsageRecord> replayed,
                                       const std::optional<UsageCheckpoint>& checkpoint);

// One log file's findings, as write_usage_batch takes them.
struct UsageFileWrite {
  std::span<const UsageRecord> records;
  std::span<const UsageRecord> replayed;
  std::optional<UsageCheckpoint> checkpoint;
};

// How many files, and how many of their records, a collector or the repair hands to one
// write_usage_files call: few enough that others wait at most about a tenth of a second
// for the store, many enough that the commits (each a flush to disk) stop counting.
inline constexpr std::size_t kUsageFilesPerCommit = 1000;
inline constexpr std::size_t kUsageRecordsPerCommit = 20000;

// How write_usage_files keeps a Codex record whose id usage_ignored_events holds out of
// the store. `trigger`: the store's own trigger does it, as for any connection. `lookup`:
// the call switches this connection's triggers off while it runs and looks each Codex id
// up itself, with the same rows as the outcome; for a connection that writes many records
// at once (the repair), since SQLite runs the trigger as a program of its own per row.
// The triggers are on again when the call returns, whatever its outcome.
enum class IgnoredIdCheck { trigger, lookup };

// Writes many files' findings with one commit for all of them: each file exactly as
// write_usage_batch writes it, so that its records and its checkpoint land together or
// not at all. A file that fails gives its error and is left out (the transaction is done
// again without it); the others still land. A fault of the connection rather than of a
// file (sqlite::is_connection_fault: a full disk, an I/O error, a lock, a damaged store)
// ends the call: every file not committed yet gives it, and the caller tries them again
// later. A commit that fails otherwise gives its error for every file of that
// transaction. When a file is the first in the store's life to remove rows,
// the transaction so far is committed, the safety copy made (it cannot run inside a
// transaction) and a new transaction begun. Gives one result per file, in order: the
// number of rows deleted plus records inserted or changed, or the error text.
std::vector<Result<std::int64_t>> write_usage_files(TaskStore& store, std::span<const UsageFileWrite> files);
std::vector<Result<std::int64_t>> write_usage_files(TaskStore& store, std::span<const UsageFileWrite> files,
                                                    IgnoredIdCheck check);

// write_usage_files over one group of files, each file written into the open transaction
// as it is added rather than all at the end, so that the writing goes on while the next
// files are still being read. finish() commits and gives what write_usage_files would
// give for the same files in the same order: should any file fail, need the safety copy
// first or meet a fault of the connection, what was written is rolled back and the whole
// group handed to write_usage_files. The files' records must stay where they are until
// finish() returns; a writer dropped before finish() rolls its writes back.
class UsageFilesWriter {
 public:
  // `group_files`: about how many files a group will have (room kept for them).
  UsageFilesWriter(TaskStore& store, IgnoredIdCheck check, std::size_t group_files = 0);
  ~UsageFilesWriter();
  UsageFilesWriter(const UsageFilesWriter&) = delete;
  UsageFilesWriter& operator=(const UsageFilesWriter&) = delete;

  void add(UsageFileWrite file);
  std::size_t size() const { return files_.size(); }
  // One result per file added, in order; the writer is empty again afterwards.
  std::vector<Result<std::int64_t>> finish();

 private:
  struct Open;
  TaskStore& store_;
  IgnoredIdCheck check_;
  IgnoredIdCheck check_now_ = IgnoredIdCheck::trigger;  // as the open transaction checks
  std::vector<UsageFileWrite> files_;
  std::vector<std::int64_t> counts_;
  std::unique_ptr<Open> open_;  // the transaction under way, none once a file went wrong
  bool whole_group_ = false;    // finish() hands every file to write_usage_files
};

// True when usage_scan_checkpoints holds exactly this path with exactly this fingerprint.
Result<bool> checkpoint_matches(TaskStore& store, std::string_view path, std::string_view fingerprint);

// "用量备份失败，未清理历史数据：" followed by the SQLite message.
std::string usage_backup_failed_message(std::string_view error);

}  // namespace quillmoth
