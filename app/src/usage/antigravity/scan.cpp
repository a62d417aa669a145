/*
 * Turns conversation databases into usage records and a status message. A pass lists each folder
 * in name order, fingerprints every ".db" file and reuses the cached counts when the fingerprint
 * is unchanged. Otherwise it reads the identity, the request models and then the steps in one read
 * transaction. Databases that were read wait in a group, and a cache entry is stored only once the
 * group's write has succeeded for that database, so failed ones are read again next pass. Errors
 * inside one database end the reading of that database alone and show up as a failed source.
 */
#include "usage/antigravity/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "store/foreign_db.h"
#include "store/sqlite.h"
#include "usage/antigravity/proto_wire.h"
#include "usage/usage_records.h"
#include "usage/usage_time.h"
#include "base/util/result.h"
#include "base/util/log.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAntigravityLog = "antigravity_usage";

// Logs a skipped request or step once per collector, by its identity.
void log_skipped_once(std::set<std::string>& logged, std::string_view why, const std::string& id) {
  // The key joins reason and identity, so one identity can be logged once for each different
  // reason.
  if (!logged.insert(std::string(why) + "\n" + id).second) return;
  log::warn(kAntigravityLog, "inconsistent Antigravity step skipped", {{"reason", std::string(why)}, {"id", id}});
}

// Result of reading one database. `records` equals `usage.size()`, because a step judged a record
// appends exactly one entry.
struct DbCounts {
  uint64_t records = 0, incomplete = 0, in_progress = 0;
  std::vector<UsageRecord> usage;
};

// Unwraps a Result or returns its error from the enclosing function, which must itself return a
// Result. It is a GNU statement expression, so it can stand inside a larger expression, and `expr`
// is evaluated once.
#define TRY(expr)                                  \
  ({                                               \
    auto _r = (expr);                              \
    if (!_r) return std::unexpected(_r.error());   \
    std::move(*_r);                                \
  })

// Takes a single row, as every step of a database is booked under one identity. An empty table is
// an error here; an empty text is refused by read_database.
Result<std::string> query_cascade(sqlite::Db& db) {
  sqlite::Statement st = TRY(db.prepare("SELECT cascade_id FROM trajectory_meta LIMIT 1"));
  if (!TRY(st.step())) return fail("Query returned no rows");
  return st.text(0);
}

// The model of each request, from the conversation's generation metadata.
Result<std::map<std::string, std::string>> read_request_models(sqlite::Db& db) {
  std::map<std::string, std::string> models;
  sqlite::Statement st = TRY(db.prepare("SELECT data FROM gen_metadata"));
  for (;;) {
    if (!TRY(st.step())) break;
    std::string_view data = TRY(st.blob(0));
    // The parsed fields are views into the row's blob, so they are used up before the next step;
    // the strings kept in the map are copies.
    auto top = TRY(parse_proto_fields(data));
    auto f1 = TRY(read_proto_message_field(top, 1));
    // A row without the nested message is passed over, while a malformed one fails the whole
    // database through TRY.
    if (!f1) continue;
    auto f4 = TRY(read_proto_message_field(*f1, 4));
    if (!f4) continue;
    auto request = TRY(read_proto_text_field_11_or_7(*f4));
    auto m19 = TRY(read_proto_string_field(*f4, 19));
    auto m21 = TRY(read_proto_string_field(*f4, 21));
    // Field 19 wins over field 21. Both were decoded above, so a malformed field 21 is an error
    // even when field 19 is present.
    auto model = m19 ? m19 : m21;
    // A later row for the same request replaces the earlier model.
    if (request && model) models[*request] = *model;
  }
  return models;
}

struct StepTime {
  uint64_t secs = 0;
  uint64_t nanos = 0;
};

// The step's time (metadata field 1); none when it is missing, zero or past what RFC 3339
// can write (years past 9999).
Result<std::optional<StepTime>> read_step_time(const std::vector<ProtoField>& meta) {
  auto time = TRY(read_proto_message_field(meta, 1));
  if (!time) return std::optional<StepTime>{};
  uint64_t secs = 0;
  if (const ProtoField* f = last_proto_field(*time, 1)) {
    if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
    // Values below 2^63 keep their sign in the later cast to int64_t.
    if (f->varint >= (1ULL << 63)) return fail("invalid timestamp");
    secs = f->varint;
  }
  uint64_t nanos = TRY(read_proto_timestamp_nanos(*time));
  // 253402300799 is 9999-12-31T23:59:59 UTC, the last second with a four-digit year. An absent
  // seconds field left `secs` at 0 and ends here too.
  if (secs == 0 || nanos >= 1000000000ULL || secs > 253402300799ULL) return std::optional<StepTime>{};
  return std::optional<StepTime>{StepTime{secs, nanos}};
}

// Raw counters are unsigned as read; the two sums are signed, as the record stores them.
struct StepTokens {
  uint64_t cached = 0, fresh = 0, output = 0, reasoning = 0;
  int64_t input = 0, total = 0;
};

// The request's token counters (usage fields 5, 2, 3, 9); input is fresh plus cached.
Result<StepTokens> read_step_tokens(const std::vector<ProtoField>& usage) {
  StepTokens t;
  t.cached = TRY(read_proto_counter_field(usage, 5));
  t.fresh = TRY(read_proto_counter_field(usage, 2));
  t.output = TRY(read_proto_counter_field(usage, 3));
  t.reasoning = TRY(read_proto_counter_field(usage, 9));
  // Each counter is below 2^63, so the casts keep their values, but a sum may still overflow: 2^62
  // fresh plus 2^62 cached does. With fresh 100, cached 20 and output 50, input is 120 and total
  // 170. Reasoning is not added, since it is treated as part of output.
  if (__builtin_add_overflow(static_cast<int64_t>(t.fresh), static_cast<int64_t>(t.cached), &t.input) ||
      __builtin_add_overflow(t.input, static_cast<int64_t>(t.output), &t.total))
    return fail("token counter overflow");
  return t;
}

// What one step row counts as.
enum class StepVerdict { record, incomplete, in_progress, none };

// What every step of one conversation shares.
struct ConversationScope {
  // The members are references, so the scope must not outlive the locals of read_database that it
  // points to.
  const fs::path& path;
  const std::string& cascade;
  const std::map<std::string, std::string>& models;
  std::set<std::string>& logged;
};

// Judges the current row of "SELECT step_type, status, metadata FROM steps"; a step that
// gives a record appends it to `usage`.
Result<StepVerdict> read_step(const sqlite::Statement& st, int64_t row, ConversationScope& scope,
                              std::vector<UsageRecord>& usage_out) {
  // A step without its type or status cannot be judged; it is passed over, not fatal.
  if (st.column_type(0) == SQLITE_NULL || st.column_type(1) == SQLITE_NULL) {
    log_skipped_once(scope.logged, "step without type or status", fmt::format("{}#{}", scope.path.string(), row));
    return StepVerdict::incomplete;
  }
  int64_t step_type = TRY(st.integer(0));
  int64_t status = TRY(st.integer(1));
  // The view belongs to the statement's current row and holds only until the caller steps again;
  // everything that goes into a record is copied out first.
  std::string_view metadata;  // a NULL metadata is an empty message
  if (st.column_type(2) != SQLITE_NULL) metadata = TRY(st.blob(2));
  // This comes before the metadata is parsed, so an unfinished step with half-written metadata
  // cannot fail the database.
  if (status != 3 && status != 5 && status != 6 && status != 7 && status != 12) return StepVerdict::in_progress;
  auto meta = TRY(parse_proto_fields(metadata));
  auto usage = TRY(read_proto_message_field(meta, 9));
  if (!usage) {
    // Without usage, only step types 15 and 23 with status 3 or 5 count as a gap. Type 8 with
    // status 3, or type 15 with status 6, gives `none` and appears in no count.
    bool finished_model_step = (step_type == 15 || step_type == 23) && (status == 3 || status == 5);
    return finished_model_step ? StepVerdict::incomplete : StepVerdict::none;
  }
  auto request = TRY(read_proto_text_field_11_or_7(*usage));
  if (!request) return StepVerdict::incomplete;
  auto time = TRY(read_step_time(meta));
  if (!time) return StepVerdict::incomplete;
  StepTokens tokens = TRY(read_step_tokens(*usage));
  // Zero fresh, cached and output tokens carry no usage, whatever the reasoning counter says,
  // because it is not part of the total.
  if (tokens.total == 0) return StepVerdict::incomplete;
  // More reasoning than output breaks the counts; this request is left out, the rest of
  // the conversation still counts.
  if (tokens.reasoning > tokens.output) {
    log_skipped_once(scope.logged, "inconsistent reasoning tokens", "antigravity:request:" + *request);
    return StepVerdict::incomplete;
  }
  UsageRecord r;
  // The id is built from the request alone, not from the conversation, so the same request found
  // in two databases yields the same id.
  r.id = "antigravity:request:" + *request;
  r.source = TaskSource::antigravity;
  r.external_event_id = r.id;
  r.session_id = scope.cascade;
  // A request without generation metadata still gives a record; its model is simply not set.
  if (auto it = scope.models.find(*request); it != scope.models.end()) r.model = it->second;
  const auto secs = static_cast<int64_t>(time->secs);
  r.occurred_at = format_utc_nanos_plus_offset(secs, static_cast<uint32_t>(time->nanos));
  // The date follows the local time zone while `occurred_at` is written in UTC, so the two can
  // name different days.
  auto local = local_date_of(secs);
  if (!local) return StepVerdict::incomplete;
  r.local_date = *local;
  r.input_tokens = tokens.input;
  r.cached_input_tokens = static_cast<int64_t>(tokens.cached);
  r.output_tokens = static_cast<int64_t>(tokens.output);
  r.reasoning_tokens = static_cast<int64_t>(tokens.reasoning);
  r.total_tokens = tokens.total;
  r.collection_method = "antigravity-native";
  r.accuracy = "exact";
  // Appending comes after the last early return, so a step judged incomplete leaves nothing in the
  // list.
  usage_out.push_back(std::move(r));
  return StepVerdict::record;
}

// Reads one database completely or fails. Any error from SQLite or the protobuf reader returns at
// once and drops the counts gathered so far, so a caller never sees part of a conversation. The
// models are loaded before the steps because each record looks its model up as it is built.
Result<DbCounts> read_database(const fs::path& path, std::set<std::string>& logged) {
  if (!utf8::is_valid(path.native())) return fail("database path is not valid text");
  sqlite::Db db = TRY(sqlite::open_foreign_db(path, 500));
  // One read transaction: the identity, the models and the steps come from one snapshot.
  auto snapshot = TRY(sqlite::Transaction::begin_read(db));

  std::string cascade = TRY(query_cascade(db));
  if (cascade.empty()) return fail("missing conversation identity");
  const auto models = TRY(read_request_models(db));
  ConversationScope scope{path, cascade, models, logged};

  DbCounts counts;
  sqlite::Statement st = TRY(db.prepare("SELECT step_type, status, metadata FROM steps ORDER BY idx"));
  // `row` counts from 1 in idx order and only serves to identify a skipped step in the log.
  for (int64_t row = 1;; ++row) {
    if (!TRY(st.step())) break;
    switch (TRY(read_step(st, row, scope, counts.usage))) {
      case StepVerdict::record: ++counts.records; break;
      case StepVerdict::incomplete: ++counts.incomplete; break;
      case StepVerdict::in_progress: ++counts.in_progress; break;
      case StepVerdict::none: break;
    }
  }
  return counts;
}

#undef TRY

// Gives one file's share of the fingerprint. Only an absent optional file becomes "none;"; another
// stat error, or a missing required file, is returned as a failure.
Result<std::string> file_part(const fs::path& p, bool required) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT && !required) return std::string("none;");
    return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  }
  auto nanos = file_time_nanos_text(st.st_mtim);
  if (!nanos) return fail("modification time before 1970");
  return fmt::format("{}:{};", static_cast<uint64_t>(st.st_size), *nanos);
}

}  // namespace

// The "-wal" file is included because in WAL mode SQLite commits there first, which can leave the
// main file's size and time as they were.
Result<std::string> antigravity_db_fingerprint(const fs::path& db) {
  auto main = file_part(db, true);
  if (!main) return main;
  auto wal = file_part(fs::path(db.native() + "-wal"), false);
  if (!wal) return wal;
  return *main + *wal;
}

namespace {

// A database read and waiting for its group's one commit (write_usage_files).
struct AntigravityPendingDb {
  fs::path path;
  // Taken before the database is read. A write that lands during the read therefore makes the next
  // pass's fingerprint differ, and the database is read again.
  std::string fingerprint;
  DbCounts counts;
};

// Writes the group in one call and books each database's outcome in the summary and the
// cache; the group is empty afterwards.
void commit_antigravity_group(TaskStore& store, std::vector<AntigravityPendingDb>& group, AntigravityScanSummary& sum,
                              AntigravityScanCache& cache) {
  if (group.empty()) return;
  std::vector<UsageFileWrite> writes;
  writes.reserve(group.size());
  // The writes keep the group's order, since the results below are matched to databases by index.
  for (const AntigravityPendingDb& p : group) writes.push_back({p.counts.usage, {}, std::nullopt});
  auto results = write_usage_files(store, writes);
  for (std::size_t k = 0; k < group.size(); ++k) {
    AntigravityPendingDb& p = group[k];
    if (!results[k]) {
      ++sum.failed_sources;
      // Dropping the entry forces a fresh read next pass; an old entry could otherwise match and
      // hide the failed write.
      cache.entries.erase(p.path);
      continue;
    }
    sum.changes += static_cast<uint64_t>(*results[k]);
    // Stored only after a successful write. Caching earlier would let an unchanged file be skipped
    // although its records never reached the store.
    cache.entries[p.path] = AntigravityCacheEntry{p.fingerprint, p.counts.records, p.counts.incomplete, p.counts.in_progress};
    sum.records += p.counts.records;
    sum.incomplete += p.counts.incomplete;
    sum.in_progress += p.counts.in_progress;
  }
  group.clear();
}

// The folder's entries in name order: those listed before a failure to list it, which
// counts as a failed source, as does a folder that cannot be opened for another cause
// than being absent.
std::vector<fs::path> antigravity_folder_entries(const fs::path& folder, AntigravityScanSummary& sum) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    // An absent folder is the normal case when the agent is not installed, so it is no failure.
    if (ec != std::errc::no_such_file_or_directory) ++sum.failed_sources;
    return entries;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ++sum.failed_sources;
      break;
    }
    entries.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting makes each pass handle databases alike,
  // which matters when two of them hold the same request.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

AntigravityScanSummary scan_antigravity_conversation(TaskStore& store, const std::vector<fs::path>& folders,
                                                     AntigravityScanCache& cache) {
  AntigravityScanSummary sum;
  std::vector<AntigravityPendingDb> group;
  std::size_t group_records = 0;
  auto flush = [&] {
    commit_antigravity_group(store, group, sum, cache);
    group_records = 0;
  };
  for (const fs::path& folder : folders) {
    for (const fs::path& p : antigravity_folder_entries(folder, sum)) {
      if (p.extension() == ".pb") {
        fs::path db = p;
        db.replace_extension(".db");
        std::error_code rec;
        // A ".pb" session counts as legacy only without a regular ".db" of the same stem: "b.pb"
        // beside "b.db" is ignored, "old.pb" alone is counted.
        if (!fs::is_regular_file(db, rec)) ++sum.legacy_sessions;
        continue;
      }
      if (p.extension() != ".db") continue;
      // Counted before anything can fail, so the total includes cached and failed databases.
      ++sum.databases;
      auto fingerprint = antigravity_db_fingerprint(p);
      if (fingerprint) {
        auto hit = cache.entries.find(p);
        if (hit != cache.entries.end() && hit->second.fingerprint == *fingerprint) {
          // A cache hit repeats the earlier counts, so the totals describe all databases and not
          // just those read in this pass. It adds nothing to `changes`.
          sum.records += hit->second.records;
          sum.incomplete += hit->second.incomplete;
          sum.in_progress += hit->second.in_progress;
          continue;
        }
      }
      // A fingerprint failure is turned into a failed read, so both take the one error path below.
      auto counts = fingerprint ? read_database(p, cache.logged_skips) : Result<DbCounts>(std::unexpected(fingerprint.error()));
      if (!counts) {
        ++sum.failed_sources;
        cache.entries.erase(p);
        continue;
      }
      group_records += counts->usage.size();
      group.push_back({p, *fingerprint, std::move(*counts)});
      // The limits are tested after adding, so one large database may carry a group past the
      // record limit, but a database is never split between groups.
      if (group.size() >= kUsageFilesPerCommit || group_records >= kUsageRecordsPerCommit) flush();
    }
  }
  // Writes the last group, which may not have reached either limit.
  flush();
  return sum;
}

std::vector<fs::path> antigravity_conversations_dir(const platform::KnownFolders& folders) {
  auto home = folders.env("USERPROFILE");
  if (!home) home = folders.env("HOME");
  // With no home folder the list is empty, and a pass over it finds nothing and reports "missing".
  if (!home) return {};
  return {fs::path(*home) / ".gemini/antigravity/conversations"};
}

// The first matching rule wins, from worst to best. With one failed source and five incomplete
// steps the state is "error", and the incomplete steps are not mentioned.
std::pair<std::string, std::string> antigravity_status_text(const AntigravityScanSummary& s) {
  std::string base = fmt::format("已读取 {} 个会话库、{} 条真实 Token 记录；每 15 秒补查", s.databases, s.records);
  if (s.failed_sources > 0)
    return {"error", fmt::format("{}。{} 个数据源读取或写入失败，将自动重试；已有数据保留", base, s.failed_sources)};
  if (s.incomplete > 0 || s.legacy_sessions > 0)
    return {"partial", fmt::format("{}。历史覆盖不完整：{} 个旧版 .pb 会话尚不能可靠解码，{} 条记录缺少可核验的 Token、请求标识或时间，未计入总量",
                                   base, s.legacy_sessions, s.incomplete)};
  if (s.databases == 0) return {"missing", "未找到 Antigravity 原生会话数据库；尚无可核验 Token，继续检测本地数据"};
  if (s.records > 0 && s.in_progress > 0) return {"watching", base + "。进行中的请求将在完成后计入"};
  if (s.records > 0) return {"watching", base};
  return {"unavailable", "已找到 Antigravity 会话，但尚未提供可核验的已完成请求 Token；不会用额度或文本长度估算"};
}

}  // namespace quillmoth
