// The storing half of the usage-history repair on its own, beside the floor SQLite sets
// for the same rows: 3,000 Codex sessions of 8 records and one replay each (as the repair
// bench's history parses), written to a fresh store in the repair's groups through
// write_usage_files, and the same 24,000 rows inserted by a bare loop of one prepared
// statement in one transaction into the store's table as it is, then into copies of the
// table with fewer of its indexes (what each index costs). Each figure is the median of
// five rounds on a fresh store, as this thread's processor time and the wall time.
// Usage: usage_storing_bench [rounds]
#include <sqlite3.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/task_store.h"
#include "usage/usage_records.h"
#include "usage/usage_repair.h"

namespace fs = std::filesystem;
using namespace quillmoth;

namespace {

// record() writes the session number modulo 10000 as four digits and again in full as twelve, so
// session ids stay distinct at any size used here.
constexpr int kSessions = 3000;
// bare_file_inserts builds one statement with exactly this many rows, so history() must give each
// file this many records, neither more nor fewer.
constexpr int kReports = 8;
constexpr std::time_t kFirstSession = 1746057600;  // 2025-05-01 00:00 UTC
// Twenty minutes is longer than a session's last entry at 489 seconds, so sessions never overlap;
// 3,000 of them cover about 42 days.
constexpr std::time_t kSessionSpacing = 20 * 60;

// Gives a fixed-width text: the milliseconds are padded to three digits, so 7 becomes ".007Z",
// sorting the texts sorts the times, and the first ten characters are the date.
std::string utc_text(std::time_t at, int millis) {
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", text, millis);
}

// The id joins the session id and the time, so two records of one session must differ in their
// time or they would collide on the table's id.
UsageRecord record(int session, std::time_t at, int millis) {
  UsageRecord r;
  const std::string sid = fmt::format("0198{:04d}-0000-7000-8000-{:012d}", session % 10000, session);
  r.occurred_at = utc_text(at, millis);
  r.id = "codex:" + sid + ":" + r.occurred_at;
  r.source = TaskSource::codex;
  r.external_event_id = r.id;
  r.session_id = sid;
  r.model = "gpt-5-codex";
  r.local_date = r.occurred_at.substr(0, 10);
  // The remainder varies the input from 1200 to 1260. Session 9 gives 1200 + 10 * 2 = 1220, and a
  // total of 1310, since the cached and reasoning tokens are not added again.
  r.input_tokens = 1200 + 10 * (session % 7);
  r.cached_input_tokens = 800;
  r.output_tokens = 90;
  r.reasoning_tokens = 30;
  r.total_tokens = r.input_tokens + 90;
  r.collection_method = "codex-rollout";
  r.accuracy = "exact";
  return r;
}

// Owns the texts that the bare loops bind without copying, so the vector of files must outlive
// each run. The replays go to write_usage_files alone; the bare loops skip them.
struct SessionFile {
  std::vector<UsageRecord> records;
  std::vector<UsageRecord> replayed;
};

// The sessions in the repair's path order: the archived third (every third session)
// first, as "archived_sessions" sorts before "sessions", then the live ones by date.
std::vector<SessionFile> history() {
  std::vector<int> order;
  // Takes 2, 5, 8 up to 2999, which is 1,000 sessions; the next loop adds the other 2,000 as 0, 1,
  // 3, 4 and so on.
  for (int f = 2; f < kSessions; f += 3) order.push_back(f);
  for (int f = 0; f < kSessions; ++f)
    if (f % 3 != 2) order.push_back(f);
  std::vector<SessionFile> files;
  for (int f : order) {
    // The start follows the session number f, not its place in the order, so the first file
    // written is session 2, starting at 00:40.
    const std::time_t start = kFirstSession + kSessionSpacing * f;
    SessionFile file;
    // Session 0 gets 00:00:05.000, 00:01:05.001 and so on up to 00:07:05.007, each time distinct
    // and so each id too.
    for (int n = 0; n < kReports; ++n) file.records.push_back(record(f, start + 60 * n + 5, n));
    // The replay comes after the last record, at 00:08:09.999 for session 0, so its id matches
    // none of the records.
    file.replayed.push_back(record(f, start + 60 * kReports + 9, 999));
    files.push_back(std::move(file));
  }
  return files;
}

// Adds user and system time of the calling thread. Work that a store call hands to another thread
// would show in the wall time but not here.
double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Sorts by processor time, so the wall time returned belongs to that same round and is not a
// median of its own. An even count takes the upper middle, v[2] of four. The list must not be
// empty, which main ensures by running at least one round.
Timing median(std::vector<Timing> v) {
  std::sort(v.begin(), v.end(), [](const Timing& a, const Timing& b) { return a.cpu < b.cpu; });
  return v[v.size() / 2];
}

TaskStore fresh_store(const fs::path& file) {
  std::error_code ec;
  // The write-ahead log and shared-memory files go with the database, as a leftover log would
  // belong to the old one. The error code keeps a missing file from throwing.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  auto store = open_task_store(file);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  // The repair's own connection settings.
  (void)store->db().exec("PRAGMA wal_autocheckpoint = 16384");
  (void)store->db().exec("PRAGMA synchronous = NORMAL");
  (void)store->db().exec("PRAGMA cache_size = -65536");
  return std::move(*store);
}

// Opening the store and closing it fall outside the clocks, but whatever the work does itself is
// counted, including creating a table and committing.
template <typename Work>
Timing timed(int rounds, const fs::path& file, Work work) {
  std::vector<Timing> runs;
  for (int round = 0; round < rounds; ++round) {
    // Scoped to the round, so the connection is closed before the next fresh_store removes its
    // files.
    TaskStore store = fresh_store(file);
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    work(store);
    runs.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                    thread_cpu_seconds() - c0});
  }
  return median(runs);
}

// The repair's way: groups of files, one write_usage_files call (one commit) each.
void store_as_repair(TaskStore& store, const std::vector<SessionFile>& files) {
  std::vector<UsageFileWrite> group;
  std::vector<UsageCheckpoint> checkpoints;
  std::size_t group_records = 0;
  // Runs one step past the end so that the last, partly filled group is written too.
  for (std::size_t i = 0; i <= files.size(); ++i) {
    // The limits are tested before a file is added, so a group may pass the record limit by part
    // of one file, but a file is never split between commits.
    if (i == files.size() || group.size() >= kUsageFilesPerCommit || group_records >= kUsageRecordsPerCommit) {
      // A failed write ends the run, since a round that left rows out would give a misleading
      // time.
      for (const auto& r : write_usage_files(store, group, IgnoredIdCheck::lookup)) {
        if (!r) {
          std::fprintf(stderr, "storing: %s\n", r.error().text().c_str());
          std::exit(1);
        }
      }
      group.clear();
      group_records = 0;
    }
    if (i == files.size()) break;
    // The position in the path gives each file a checkpoint of its own.
    group.push_back({files[i].records, files[i].replayed,
                     UsageCheckpoint{fmt::format("/home/dev/.codex/sessions/rollout-{}.jsonl.zst", i), "dedup-v1:1:1"}});
    // Replays count towards the limit as well, so each file adds 9.
    group_records += files[i].records.size() + files[i].replayed.size();
  }
}

// Accepts two codes because a finished sqlite3_step returns SQLITE_DONE while exec and prepare
// return SQLITE_OK. A step that returned a row would count as a failure.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The floor: one plain INSERT per row into `table`, one transaction, texts not copied.
void bare_inserts(TaskStore& store, const std::vector<SessionFile>& files, const char* table,
                  const char* on_conflict = "") {
  sqlite3* db = store.db().handle();
  check(db, sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr));
  // Takes the write lock at once, so a locked database fails here and not at the first insert.
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_stmt* st = nullptr;
  // A table name cannot be a bound parameter, so it is pasted into the text along with the
  // conflict clause; pass fixed strings only. Without a clause, a duplicate key stops the run.
  const std::string sql = fmt::format(
      "INSERT INTO {} (id, source, external_event_id, session_id, model, occurred_at, local_date, input_tokens, "
      "cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, collection_method, accuracy) "
      "VALUES (?1, 'codex', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'codex-rollout', 'exact') {}",
      table, on_conflict);
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
  for (const SessionFile& f : files) {
    for (const UsageRecord& r : f.records) {
      // SQLITE_STATIC makes SQLite keep the pointer, so the record must stay unchanged until the
      // step is done. The session id and model are dereferenced unchecked, which holds because
      // record() sets both.
      sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, r.external_event_id.data(), static_cast<int>(r.external_event_id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, r.session_id->data(), static_cast<int>(r.session_id->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r.model->data(), static_cast<int>(r.model->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 5, r.occurred_at.data(), static_cast<int>(r.occurred_at.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 6, r.local_date.data(), static_cast<int>(r.local_date.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 7, r.input_tokens);
      sqlite3_bind_int64(st, 8, r.cached_input_tokens);
      sqlite3_bind_int64(st, 9, r.output_tokens);
      sqlite3_bind_int64(st, 10, r.reasoning_tokens);
      sqlite3_bind_int64(st, 11, r.total_tokens);
      check(db, sqlite3_step(st));
      // A stepped statement must be reset before it can be bound again. The old values stay bound,
      // but all eleven are overwritten for the next row.
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  // The commit is part of the timed work, as it is for the repair's groups.
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

// The same rows, one statement of many rows per file.
void bare_file_inserts(TaskStore& store, const std::vector<SessionFile>& files) {
  sqlite3* db = store.db().handle();
  // The setting belongs to this connection, so it ends with the round's store and does not reach
  // the other measurements.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  check(db, sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr));
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::string sql =
      "INSERT INTO usage_records (id, source, external_event_id, session_id, model, occurred_at, local_date, "
      "input_tokens, cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, collection_method, accuracy) "
      "VALUES ";
  for (int n = 0; n < kReports; ++n) {
    // Each row takes eleven parameters: row 0 uses ?1 to ?11, and row 7 starts from 77 and uses
    // ?78 to ?88.
    const int b = n * 11;
    sql += fmt::format("{}(?{}, 'codex', ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, 'codex-rollout', 'exact')",
                       n ? ", " : "", b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11);
  }
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
  for (const SessionFile& f : files) {
    // Starts again for each file and moves on by 11 per record. A reset keeps old bindings, so a
    // file with fewer than kReports records would send the previous file's rows again.
    int b = 0;
    for (const UsageRecord& r : f.records) {
      sqlite3_bind_text(st, b + 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b + 2, r.external_event_id.data(), static_cast<int>(r.external_event_id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b + 3, r.session_id->data(), static_cast<int>(r.session_id->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b + 4, r.model->data(), static_cast<int>(r.model->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b + 5, r.occurred_at.data(), static_cast<int>(r.occurred_at.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b + 6, r.local_date.data(), static_cast<int>(r.local_date.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, b + 7, r.input_tokens);
      sqlite3_bind_int64(st, b + 8, r.cached_input_tokens);
      sqlite3_bind_int64(st, b + 9, r.output_tokens);
      sqlite3_bind_int64(st, b + 10, r.reasoning_tokens);
      sqlite3_bind_int64(st, b + 11, r.total_tokens);
      b += 11;
    }
    // One step inserts all eight rows of the file.
    check(db, sqlite3_step(st));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

// A copy of usage_records' columns under another name, with the given constraints.
void make_table(TaskStore& store, const char* name, const char* key, const char* extra) {
  // The key text follows "id TEXT", and the extra text is a whole statement after the table's,
  // which sqlite3_exec runs in the same call. A TEXT primary key on a rowid table makes SQLite
  // keep a separate index, and that is the cost being measured.
  const std::string sql = fmt::format(
      "CREATE TABLE {} (id TEXT {}, source TEXT NOT NULL, external_event_id TEXT NOT NULL, session_id TEXT, "
      "model TEXT, occurred_at TEXT NOT NULL, local_date TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, "
      "cached_input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
      "reasoning_tokens INTEGER NOT NULL DEFAULT 0, total_tokens INTEGER NOT NULL DEFAULT 0, "
      "collection_method TEXT NOT NULL, accuracy TEXT NOT NULL {}); {}",
      name, key, "", extra);
  check(store.db().handle(), sqlite3_exec(store.db().handle(), sql.c_str(), nullptr, nullptr, nullptr));
}

// Reads the averages over 1, 5 and 15 minutes. If the file cannot be read, the three parts stay
// empty.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all run one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::TempRoot root("quillmoth-storing-bench");
  const fs::path file = root.path / "tasks.sqlite";
  prepare_process_for_repair();  // as the repair runs
  // Built once, outside the clocks, so all measurements write the same rows.
  const std::vector<SessionFile> files = history();
  const std::string load_before = load_average();

  struct Line {
    const char* what;
    Timing t;
  };
  std::vector<Line> lines;
  lines.push_back({"repair's storing (write_usage_files)",
                   timed(rounds, file, [&](TaskStore& s) { store_as_repair(s, files); })});
  lines.push_back({"bare loop, usage_records, its trigger on",
                   timed(rounds, file, [&](TaskStore& s) { bare_inserts(s, files, "usage_records"); })});
  lines.push_back({"bare loop, usage_records, trigger off",
                   timed(rounds, file, [&](TaskStore& s) {
                     // Set inside the work because each round opens a new connection, where the
                     // trigger is on again.
                     sqlite3_db_config(s.db().handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
                     bare_inserts(s, files, "usage_records");
                   })});
  lines.push_back({"bare loop, trigger off, the repair's upsert",
                   timed(rounds, file, [&](TaskStore& s) {
                     sqlite3_db_config(s.db().handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
                     // The ids are all new to the fresh table, so the update never runs; the
                     // figure shows what carrying the clause costs.
                     bare_inserts(s, files, "usage_records",
                                  "ON CONFLICT(id) DO UPDATE SET model = excluded.model "
                                  "WHERE (usage_records.model IS NULL OR usage_records.model = '') "
                                  "AND excluded.model IS NOT NULL AND excluded.model <> ''");
                   })});
  lines.push_back({"bare loop, trigger off, a statement per file",
                   timed(rounds, file, [&](TaskStore& s) { bare_file_inserts(s, files); })});
  lines.push_back({"bare loop, rowid table, no index",
                   timed(rounds, file, [&](TaskStore& s) {
                     // With no key and no extra statement the table has no index, which is the
                     // base for the next two figures.
                     make_table(s, "t", "", "");
                     bare_inserts(s, files, "t");
                   })});
  lines.push_back({"bare loop, + id index",
                   timed(rounds, file, [&](TaskStore& s) {
                     make_table(s, "t", "PRIMARY KEY", "");
                     bare_inserts(s, files, "t");
                   })});
  lines.push_back({"bare loop, + id, (source, event id) indexes",
                   timed(rounds, file, [&](TaskStore& s) {
                     // Adds the second index while the table is still empty, so each insert has to
                     // maintain both.
                     make_table(s, "t", "PRIMARY KEY", "CREATE UNIQUE INDEX t_event ON t(source, external_event_id);");
                     bare_inserts(s, files, "t");
                   })});

  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
  std::printf("rows: %d records and %d replays in %d files, %d rounds (medians)\n", kSessions * kReports, kSessions,
              kSessions, rounds);
  std::printf("%-48s %10s %10s %12s\n", "", "wall", "processor", "per record");
  for (const Line& l : lines) {
    // The cost per record comes from processor time over 24,000 records: 0.24 s gives 10 us. In
    // the repair's line the work for the 3,000 replays is spread over those records too.
    std::printf("%-48s %8.3f s %8.3f s %9.2f us\n", l.what, l.t.wall, l.t.cpu, l.t.cpu * 1e6 / (kSessions * kReports));
  }
  return 0;
}
