// Antigravity usage: a small protobuf wire reader, the pass over the agent's conversation
// databases that turns settled requests into exact usage records, the collection status
// derived from a pass, the 15-second collector thread and the repair pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/event_sink.h"
#include "store/task_store.h"
#include "usage/usage_collector.h"
#include "usage/usage_status.h"
#include "base/util/result.h"

namespace quillmoth {

// One decoded protobuf field; length-delimited bytes are a view into the message.
struct ProtoField {
  enum class Kind { varint, bytes, fixed };
  uint32_t number = 0;
  Kind kind = Kind::varint;
  uint64_t varint = 0;
  std::string_view bytes;
};

Result<uint64_t> read_proto_varint(std::string_view bytes, size_t& pos);
Result<std::vector<ProtoField>> parse_proto_fields(std::string_view bytes);
Result<std::optional<std::string>> read_proto_string_field(const std::vector<ProtoField>& fields, uint32_t number);
Result<std::optional<std::vector<ProtoField>>> read_proto_message_field(const std::vector<ProtoField>& fields,
                                                                        uint32_t number);
Result<std::optional<std::string>> read_proto_text_field_11_or_7(const std::vector<ProtoField>& fields);
Result<uint64_t> read_proto_counter_field(const std::vector<ProtoField>& fields, uint32_t number);
Result<uint64_t> read_proto_timestamp_nanos(const std::vector<ProtoField>& fields);

struct AntigravityScanSummary {
  uint64_t databases = 0;
  uint64_t legacy_sessions = 0;
  uint64_t failed_sources = 0;
  uint64_t changes = 0;
  uint64_t records = 0;
  uint64_t incomplete = 0;
  uint64_t in_progress = 0;
};

struct AntigravityCacheEntry {
  std::string fingerprint;
  uint64_t records = 0, incomplete = 0, in_progress = 0;
};
using AntigravityScanCache = std::map<std::filesystem::path, AntigravityCacheEntry>;

// "{size}:{mtime ns};" for the database and then its "-wal" file ("none;" for a missing
// one); fails when the database is missing or a time lies before 1970.
Result<std::string> antigravity_db_fingerprint(const std::filesystem::path& db);

// One pass over the folders: every ".db" read (or taken from the cache when unchanged)
// and its records written, the databases in groups with one commit each
// (write_usage_files), each database's records whole or not at all; every failure
// counted, never returned.
AntigravityScanSummary scan_antigravity_conversation(TaskStore& store, const std::vector<std::filesystem::path>& folders,
                                                     AntigravityScanCache& cache);

// USERPROFILE, else HOME, joined with ".gemini/antigravity/conversations"; empty without.
std::vector<std::filesystem::path> antigravity_conversations_dir();

// The state word and message of a pass.
std::pair<std::string, std::string> antigravity_status_text(const AntigravityScanSummary& summary);

// Starts "quillmoth-antigravity-usage" (system name "quillmoth-antig"): a pass under the
// store lock, "usage-updated" when rows changed, the status, 15 seconds' sleep, for ever.
Status start_antigravity_usage(StoreRunner with_store, UsageStatus* status, EventSink* events);

// The repair pass: its own store connection, an empty cache, one line on `out`.
// Fails with "Antigravity 部分数据源未完成补录，可安全重试" when a source failed.
Status repair_antigravity_usage(std::ostream& out);

}  // namespace quillmoth
