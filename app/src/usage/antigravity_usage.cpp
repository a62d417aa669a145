/*
 * Collects token usage from conversation databases, from the protobuf bytes up to the background
 * thread that repeats the work. A pass fingerprints each database, skips unchanged ones, reads the
 * others through SQLite and writes their records in groups, and its summary becomes a status text.
 * The protobuf readers work on views into the current row's blob, so each row is fully used before
 * the next step. The thread keeps its cache between passes, while the one-off repair starts with
 * an empty one and reads every database.
 */
#include "usage/antigravity_usage.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"
#include "usage/usage_time.h"
#include "base/util/errno_text.h"
#include "base/util/log.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "antigravity_usage";

// Scans to the end instead of stopping at the first match, which is what makes a repeated field
// take its last value. The pointer leads into `fields` and is valid only while that vector is
// unchanged.
const ProtoField* last_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* found = nullptr;
  for (const ProtoField& f : fields) {
    if (f.number == number) found = &f;
  }
  return found;
}

// Logs a skipped request or step once per process, by its identity.
void log_skipped_once(std::string_view why, const std::string& id) {
  // Both statics live as long as the process and are shared by all callers, hence the mutex.
  static std::mutex mutex;
  static std::set<std::string> seen;
  {
    // The lock covers only the set and is released before the log call.
    std::lock_guard lock(mutex);
    if (!seen.insert(std::string(why) + "\n" + id).second) return;
  }
  log::warn(kTarget, "inconsistent Antigravity step skipped", {{"reason", std::string(why)}, {"id", id}});
}

// Writes a UTC time in RFC 3339 form. For 1748765730 seconds and 250000000 nanoseconds, the day is
// 20240 and 29730 seconds remain, which gives 2025-06-01T08:15:30.250+00:00.
std::string format_occurred_at(int64_t secs, uint32_t nanos) {
  // Rounds down for negative times too, where plain division would round toward zero: -1 gives day
  // -1 and a remainder of 86399, or 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string frac;
  // Uses no fraction or the shortest of 3, 6 or 9 digits that loses nothing: 1000 ns becomes
  // ".000001" and 1500 ns ".000001500".
  if (nanos == 0) frac = "";
  else if (nanos % 1000000 == 0) frac = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0) frac = fmt::format(".{:06}", nanos / 1000);
  else frac = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60, frac);
}

// Owns a connection. SQLite usually hands back a handle even when opening fails, so the destructor
// closes it on that path as well.
struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};
// Owns a prepared statement, so the many early returns cannot leave one open.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

// SQLite leaves the handle null when it cannot allocate one, and then there is no handle to ask
// for a message.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Status prepare(sqlite3* db, const char* sql, Stmt& st) {
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return fail(db_error(db));
  return {};
}

// SQLite returns a null pointer for an empty blob, which becomes an empty view. The view holds
// until the statement is stepped or finalized.
std::string_view blob_of(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

struct DbCounts {
  uint64_t records = 0, incomplete = 0, in_progress = 0;
  std::vector<UsageRecord> usage;
};

// Passes an error on to the caller or yields the value. The `return` leaves the function that uses
// the macro, so it fits only functions that return a Result.
#define TRY(expr)                                  \
  ({                                               \
    auto _r = (expr);                              \
    if (!_r) return std::unexpected(_r.error());   \
    std::move(*_r);                                \
  })

// Tells an empty table from a SQLite error, and accepts only a text column, since
// sqlite3_column_text would silently convert a number.
Result<std::string> query_cascade(sqlite3* db) {
  Stmt st;
  if (auto s = prepare(db, "SELECT cascade_id FROM trajectory_meta LIMIT 1", st); !s) return std::unexpected(s.error());
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return fail("Query returned no rows");
  if (rc != SQLITE_ROW) return fail(db_error(db));
  if (sqlite3_column_type(st.s, 0) != SQLITE_TEXT) return fail("Invalid column type at index: 0, name: cascade_id");
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
}

// Reads one conversation in full or returns the first error, dropping what was counted. `db` is
// declared before the statements, so they are finalized before the connection closes.
Result<DbCounts> read_database(const fs::path& path) {
  Db db;
  if (!utf8::is_valid(path.native())) return fail("database path is not valid text");
  if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return fail(db_error(db.db));
  // Waits up to 500 ms for a lock, as another process may be writing to the database.
  sqlite3_busy_timeout(db.db, 500);
  // A deferred transaction takes its snapshot at the first SELECT and keeps it for the later ones.
  // There is no COMMIT, because nothing is written and closing the connection ends it.
  if (sqlite3_exec(db.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db.db));

  std::string cascade = TRY(query_cascade(db.db));
  if (cascade.empty()) return fail("missing conversation identity");

  std::map<std::string, std::string> models;
  {
    Stmt st;
    if (auto s = prepare(db.db, "SELECT data FROM gen_metadata", st); !s) return std::unexpected(s.error());
    for (;;) {
      int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(db_error(db.db));
      if (sqlite3_column_type(st.s, 0) != SQLITE_BLOB) return fail("Invalid column type at index: 0, name: data");
      auto top = TRY(parse_proto_fields(blob_of(st.s, 0)));
      auto f1 = TRY(read_proto_message_field(top, 1));
      // Rows lacking the nested messages are ignored, but bytes that do not parse fail the
      // database.
      if (!f1) continue;
      auto f4 = TRY(read_proto_message_field(*f1, 4));
      if (!f4) continue;
      auto request = TRY(read_proto_text_field_11_or_7(*f4));
      auto m19 = TRY(read_proto_string_field(*f4, 19));
      auto m21 = TRY(read_proto_string_field(*f4, 21));
      // Field 19 is preferred to field 21, though both must decode cleanly when present.
      auto model = m19 ? m19 : m21;
      if (request && model) models[*request] = *model;
    }
  }

  DbCounts counts;
  Stmt st;
  if (auto s = prepare(db.db, "SELECT step_type, status, metadata FROM steps ORDER BY idx", st); !s)
    return std::unexpected(s.error());
  // Counts rows from 1 in idx order, skipped ones included, to give each a stable name in the log.
  int64_t row = 0;
  for (;;) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db_error(db.db));
    ++row;
    const std::string row_id = fmt::format("{}#{}", path.string(), row);
    // A step without its type or status cannot be judged; it is passed over, not fatal.
    if (sqlite3_column_type(st.s, 0) == SQLITE_NULL || sqlite3_column_type(st.s, 1) == SQLITE_NULL) {
      log_skipped_once("step without type or status", row_id);
      ++counts.incomplete;
      continue;
    }
    // SQLite columns may hold any type, and reading text as an integer would quietly give a
    // converted number, so the types are checked first.
    if (sqlite3_column_type(st.s, 0) != SQLITE_INTEGER) return fail("Invalid column type at index: 0, name: step_type");
    if (sqlite3_column_type(st.s, 1) != SQLITE_INTEGER) return fail("Invalid column type at index: 1, name: status");
    int type = sqlite3_column_type(st.s, 2);
    if (type != SQLITE_BLOB && type != SQLITE_NULL) return fail("Invalid column type at index: 2, name: metadata");
    int64_t step_type = sqlite3_column_int64(st.s, 0);
    int64_t status = sqlite3_column_int64(st.s, 1);
    // Any status outside this set means the request has not settled. Its metadata is not parsed,
    // so partial bytes do no harm, and a later pass counts it once the row has changed.
    if (status != 3 && status != 5 && status != 6 && status != 7 && status != 12) {
      ++counts.in_progress;
      continue;
    }
    auto meta = TRY(parse_proto_fields(type == SQLITE_BLOB ? blob_of(st.s, 2) : std::string_view()));
    auto usage = TRY(read_proto_message_field(meta, 9));
    if (!usage) {
      // Missing usage is a gap only for step types 15 and 23 with status 3 or 5; other steps are
      // passed over without being counted.
      if ((step_type == 15 || step_type == 23) && (status == 3 || status == 5)) ++counts.incomplete;
      continue;
    }
    auto request = TRY(read_proto_text_field_11_or_7(*usage));
    if (!request) {
      ++counts.incomplete;
      continue;
    }
    auto time = TRY(read_proto_message_field(meta, 1));
    if (!time) {
      ++counts.incomplete;
      continue;
    }
    uint64_t secs = 0;
    if (const ProtoField* f = last_field(*time, 1)) {
      if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
      // Keeps the seconds within int64_t for the casts further down.
      if (f->varint >= (1ULL << 63)) return fail("invalid timestamp");
      secs = f->varint;
    }
    uint64_t nanos = TRY(read_proto_timestamp_nanos(*time));
    // Years past 9999 cannot be written as RFC 3339.
    if (secs == 0 || nanos >= 1000000000ULL || secs > 253402300799ULL) {
      ++counts.incomplete;
      continue;
    }
    uint64_t f5 = TRY(read_proto_counter_field(*usage, 5));
    uint64_t f2 = TRY(read_proto_counter_field(*usage, 2));
    uint64_t f3 = TRY(read_proto_counter_field(*usage, 3));
    uint64_t f9 = TRY(read_proto_counter_field(*usage, 9));
    int64_t input, total;
    // The casts keep their values because the counter reader refuses 2^63 and above; only the
    // additions can overflow. Fresh 100, cached 20 and output 50 give input 120 and total 170,
    // with reasoning left out of the sum.
    if (__builtin_add_overflow(static_cast<int64_t>(f2), static_cast<int64_t>(f5), &input) ||
        __builtin_add_overflow(input, static_cast<int64_t>(f3), &total))
      return fail("token counter overflow");
    if (total == 0) {
      ++counts.incomplete;
      continue;
    }
    // More reasoning than output breaks the counts; this request is left out, the rest of
    // the conversation still counts.
    if (f9 > f3) {
      log_skipped_once("inconsistent reasoning tokens", "antigravity:request:" + *request);
      ++counts.incomplete;
      continue;
    }
    UsageRecord r;
    // Built from the request id alone, so rereading a database, or finding the request in a second
    // one, produces the same record id.
    r.id = "antigravity:request:" + *request;
    r.source = TaskSource::antigravity;
    r.external_event_id = r.id;
    r.session_id = cascade;
    if (auto it = models.find(*request); it != models.end()) r.model = it->second;
    r.occurred_at = format_occurred_at(static_cast<int64_t>(secs), static_cast<uint32_t>(nanos));
    // The day is taken in the local zone, unlike `occurred_at`, which is in UTC.
    auto local = local_date_of(static_cast<int64_t>(secs));
    if (!local) {
      ++counts.incomplete;
      continue;
    }
    r.local_date = *local;
    r.input_tokens = input;
    r.cached_input_tokens = static_cast<int64_t>(f5);
    r.output_tokens = static_cast<int64_t>(f3);
    r.reasoning_tokens = static_cast<int64_t>(f9);
    r.total_tokens = total;
    r.collection_method = "antigravity-native";
    r.accuracy = "exact";
    // Reached only when every check has passed, which keeps `records` equal to the size of
    // `usage`.
    counts.usage.push_back(std::move(r));
    ++counts.records;
  }
  return counts;
}

#undef TRY

// Describes a file by size and modification time. For an optional file, absence is a valid state
// written as "none;", while errors such as denied access still fail.
Result<std::string> file_part(const fs::path& p, bool required) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT && !required) return std::string("none;");
    return fail(os_error_text(errno));
  }
  if (st.st_mtim.tv_sec < 0) return fail("modification time before 1970");
  // Seconds times 10^9 can exceed 64 bits for far-off file times, so the product is formed in 128
  // bits.
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned>(st.st_mtim.tv_nsec);
  std::string digits;
  // Builds the decimal text from the last digit forward, as the value is 128 bits wide. The loop
  // runs at least once, so zero becomes "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns > 0);
  return fmt::format("{}:{};", static_cast<uint64_t>(st.st_size), digits);
}

}  // namespace

// Adds seven bits per byte, lowest group first, until a byte has its top bit clear: 0x96 0x01
// gives 22 + 128 = 150. `pos` also moves over bytes read before a failure, so it is of no use
// after an error.
Result<uint64_t> read_proto_varint(std::string_view bytes, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return fail("truncated varint");
    unsigned char b = static_cast<unsigned char>(bytes[pos++]);
    // The tenth byte is shifted by 63, so only its lowest bit still fits into 64 bits.
    if (i == 9 && b > 1) return fail("varint overflow");
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return fail("varint overflow");
}

// Walks the message from key to key; one bad field fails the whole message. An empty message gives
// an empty list, which is how NULL metadata passes through.
Result<std::vector<ProtoField>> parse_proto_fields(std::string_view bytes) {
  std::vector<ProtoField> fields;
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = read_proto_varint(bytes, pos);
    if (!key) return std::unexpected(key.error());
    // The low three bits are the wire type and the rest the field number, so a key below 8 names
    // field 0. Key 0x12 is 18: field 18 >> 3 = 2, wire type 18 & 7 = 2.
    if (*key < 8 || *key > 4294967295ULL) return fail("invalid protobuf field");
    ProtoField f;
    f.number = static_cast<uint32_t>(*key >> 3);
    auto need = [&](uint64_t n) -> Status {
      // Compares with what is left instead of computing `pos + n`, which could wrap for a huge
      // length. `pos` never passes the end, so the subtraction cannot wrap.
      if (n > bytes.size() - pos) return fail("truncated protobuf");
      return {};
    };
    switch (*key & 7) {
      case 0: {
        auto v = read_proto_varint(bytes, pos);
        if (!v) return std::unexpected(v.error());
        f.kind = ProtoField::Kind::varint;
        f.varint = *v;
        break;
      }
      case 2: {
        auto len = read_proto_varint(bytes, pos);
        if (!len) return std::unexpected(len.error());
        if (auto s = need(*len); !s) return std::unexpected(s.error());
        f.kind = ProtoField::Kind::bytes;
        // A view, not a copy: the bytes given to this function must outlive the returned fields.
        f.bytes = bytes.substr(pos, static_cast<size_t>(*len));
        pos += static_cast<size_t>(*len);
        break;
      }
      case 1:
      case 5: {
        uint64_t width = (*key & 7) == 1 ? 8 : 4;
        if (auto s = need(width); !s) return std::unexpected(s.error());
        // The value of a fixed field is skipped and not kept; its kind lets the typed readers
        // refuse it.
        f.kind = ProtoField::Kind::fixed;
        pos += width;
        break;
      }
      default:
        return fail("unsupported protobuf wire type");
    }
    fields.push_back(f);
  }
  return fields;
}

Result<std::optional<std::string>> read_proto_string_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* f = last_field(fields, number);
  if (!f) return std::optional<std::string>();
  if (f->kind != ProtoField::Kind::bytes) return fail("unexpected message type");
  if (!utf8::is_valid(f->bytes)) return fail("invalid protobuf string");
  return std::optional<std::string>(std::string(f->bytes));
}

Result<std::optional<std::vector<ProtoField>>> read_proto_message_field(const std::vector<ProtoField>& fields,
                                                                        uint32_t number) {
  const ProtoField* f = last_field(fields, number);
  if (!f) return std::optional<std::vector<ProtoField>>();
  if (f->kind != ProtoField::Kind::bytes) return fail("unexpected message type");
  // Decodes one level only; deeper messages stay as bytes until asked for. The inner views still
  // point into the outermost buffer.
  auto inner = parse_proto_fields(f->bytes);
  if (!inner) return std::unexpected(inner.error());
  return std::optional<std::vector<ProtoField>>(std::move(*inner));
}

Result<std::optional<std::string>> read_proto_text_field_11_or_7(const std::vector<ProtoField>& fields) {
  auto f11 = read_proto_string_field(fields, 11);
  if (!f11) return f11;
  auto f7 = read_proto_string_field(fields, 7);
  if (!f7) return f7;
  // Presence decides, not content: an empty string in field 11 still wins over field 7.
  return *f11 ? f11 : f7;
}

Result<uint64_t> read_proto_counter_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* f = last_field(fields, number);
  if (!f) return uint64_t{0};
  if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
  // The limit lets callers cast the counter to int64_t without changing it.
  if (f->varint >= (1ULL << 63)) return fail("invalid token counter");
  return f->varint;
}

Result<uint64_t> read_proto_timestamp_nanos(const std::vector<ProtoField>& fields) {
  const ProtoField* f = last_field(fields, 2);
  if (!f) return uint64_t{0};
  if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
  // Ensures the later cast to uint32_t loses nothing; whether the value is below one second is
  // checked by read_database.
  if (f->varint >= (1ULL << 32)) return fail("invalid timestamp");
  return f->varint;
}

// Joins the parts of the main file and its "-wal" file. New commits may sit only in the latter, so
// the main file alone could look unchanged.
Result<std::string> antigravity_db_fingerprint(const fs::path& db) {
  auto main = file_part(db, true);
  if (!main) return main;
  auto wal = file_part(fs::path(db.native() + "-wal"), false);
  if (!wal) return wal;
  return *main + *wal;
}

AntigravityScanSummary scan_antigravity_conversation(TaskStore& store, const std::vector<fs::path>& folders,
                                                     AntigravityScanCache& cache) {
  AntigravityScanSummary sum;
  // Databases read and waiting for their group's one commit (write_usage_files).
  struct Pending {
    fs::path path;
    // Computed before the read, so a change made during it shows as a different fingerprint on the
    // next pass.
    std::string fingerprint;
    DbCounts counts;
  };
  std::vector<Pending> group;
  std::size_t group_records = 0;
  // Writes the waiting databases in one call and books each by its own result. Counts are added
  // here and not when reading, so a database whose write failed contributes no records to the
  // summary.
  auto flush = [&] {
    if (group.empty()) return;
    std::vector<UsageFileWrite> writes;
    writes.reserve(group.size());
    for (const Pending& p : group) writes.push_back({p.counts.usage, {}, std::nullopt});
    auto results = write_usage_files(store, writes);
    for (std::size_t k = 0; k < group.size(); ++k) {
      Pending& p = group[k];
      if (!results[k]) {
        ++sum.failed_sources;
        // Without an entry the next pass cannot take this database for unchanged, so its records
        // are tried again.
        cache.erase(p.path);
        continue;
      }
      sum.changes += static_cast<uint64_t>(*results[k]);
      cache[p.path] = AntigravityCacheEntry{p.fingerprint, p.counts.records, p.counts.incomplete, p.counts.in_progress};
      sum.records += p.counts.records;
      sum.incomplete += p.counts.incomplete;
      sum.in_progress += p.counts.in_progress;
    }
    group.clear();
    group_records = 0;
  };
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
      // A missing folder only means there is nothing to read; other errors count as a failed
      // source.
      if (ec != std::errc::no_such_file_or_directory) ++sum.failed_sources;
      continue;
    }
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
      if (ec) {
        ++sum.failed_sources;
        break;
      }
      entries.push_back(it->path());
    }
    // Gives every pass the same order, which the file system does not promise.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
      if (p.extension() == ".pb") {
        fs::path db = p;
        db.replace_extension(".db");
        std::error_code rec;
        // A session that also exists as ".db" is read from there, so only a ".pb" without one
        // counts as legacy.
        if (!fs::is_regular_file(db, rec)) ++sum.legacy_sessions;
        continue;
      }
      if (p.extension() != ".db") continue;
      ++sum.databases;
      auto fingerprint = antigravity_db_fingerprint(p);
      if (fingerprint) {
        auto hit = cache.find(p);
        // On a match the file is not opened; the stored counts are added so that the summary still
        // covers every database.
        if (hit != cache.end() && hit->second.fingerprint == *fingerprint) {
          sum.records += hit->second.records;
          sum.incomplete += hit->second.incomplete;
          sum.in_progress += hit->second.in_progress;
          continue;
        }
      }
      // Folds a fingerprint error into the read result, so that the failure is handled in one
      // place.
      auto counts = fingerprint ? read_database(p) : Result<DbCounts>(std::unexpected(fingerprint.error()));
      if (!counts) {
        ++sum.failed_sources;
        cache.erase(p);
        continue;
      }
      group_records += counts->usage.size();
      group.push_back({p, *fingerprint, std::move(*counts)});
      // Bounds the size of one commit by databases and by records. The check follows the addition,
      // so a database always stays whole within its group.
      if (group.size() >= kUsageFilesPerCommit || group_records >= kUsageRecordsPerCommit) flush();
    }
  }
  flush();
  return sum;
}

std::vector<fs::path> antigravity_conversations_dir() {
  const auto& folders = platform::known_folders();
  // An empty result is valid and leads to a pass that finds no databases.
  auto home = folders.env("USERPROFILE");
  if (!home) home = folders.env("HOME");
  if (!home) return {};
  return {fs::path(*home) / ".gemini/antigravity/conversations"};
}

// The order of the tests is the priority: failures hide gaps, and gaps hide requests still in
// progress. "unavailable" remains for databases that were read but gave neither records nor gaps.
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

// Starts the collector and returns at once. The thread is detached and its loop has no exit, so
// `status` and `events` must stay valid for the rest of the process. Only a failure to create the
// thread is reported here; what happens in a pass reaches the user through the status.
Status start_antigravity_usage(StoreRunner with_store, UsageStatus* status, EventSink* events) {
  try {
    std::thread([with_store = std::move(with_store), status, events] {
      // Linux limits a thread name to 15 characters plus the terminator, and this one uses all 15.
      pthread_setname_np(pthread_self(), "quillmoth-antig");
      // Lives outside the loop so that later passes can skip unchanged databases.
      AntigravityScanCache cache;
      for (;;) {
        AntigravityScanSummary summary;
        with_store([&](TaskStore& store) { summary = scan_antigravity_conversation(store, antigravity_conversations_dir(), cache); });
        // Listeners are told only when stored rows changed, whereas the status is refreshed after
        // every pass.
        if (summary.changes > 0 && events) events->emit("usage-updated", nullptr);
        auto [state, message] = antigravity_status_text(summary);
        update_usage_status(status, "antigravity", state, message);
        // The pause starts when a pass ends, so passes never overlap and the interval is 15
        // seconds plus the length of a pass.
        std::this_thread::sleep_for(std::chrono::seconds(15));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

// Runs a single pass in the caller's thread and prints its outcome. The cache directory setting
// must be applied before the store is opened, because current_cache_dir() supplies its path.
Status repair_antigravity_usage(std::ostream& out) {
  auto settings = load_settings();
  auto dir = apply_cache_dir_setting(settings.app.cache_directory);
  if (!dir) return std::unexpected(dir.error());
  auto store = open_task_store(current_cache_dir() / "tasks.sqlite");
  if (!store) return std::unexpected(store.error());
  // Starts empty, so no database is skipped as unchanged.
  AntigravityScanCache cache;
  AntigravityScanSummary summary = scan_antigravity_conversation(*store, antigravity_conversations_dir(), cache);
  auto [state, message] = antigravity_status_text(summary);
  out << fmt::format("Antigravity: {} changes; {}: {}\n", summary.changes, state, message) << std::flush;
  // The summary has been printed by now, so the caller sees what was achieved even when the
  // command reports failure.
  if (summary.failed_sources > 0) return fail("Antigravity 部分数据源未完成补录，可安全重试");
  return {};
}

}  // namespace quillmoth
