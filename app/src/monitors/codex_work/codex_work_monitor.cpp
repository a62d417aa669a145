/*
 * Copies recent chat threads from another application's SQLite catalogue into the task store as
 * discovered events. A pass first reads the rows into memory inside a read transaction, lets go of
 * that database, and only then takes the settings and store locks to apply them. The revision, the
 * read time and the event ids are recorded in CatalogSyncState after the whole batch went through,
 * so a failed pass is repeated in full. The monitor class runs this pass on its own thread and
 * hands each result to the logging rule.
 */
#include "monitors/codex_work/codex_work_monitor.h"

#include <openssl/sha.h>

#include <system_error>

#include "store/foreign_db.h"
#include "tasks/task_codex_work.h"
#include "monitors/codex/codex_monitor.h"
#include "tasks/codex_work_sync.h"
#include "tasks/tasks.h"
#include "usage/usage_time.h"
#include "base/util/log.h"
#include "base/util/utf8.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRevisionQuery = "SELECT catalog_revision FROM local_thread_catalog_metadata WHERE id = 1";
// Times are stored in seconds and come out as rounded milliseconds: 1765706400.25 becomes
// 1765706400250. SQLite sorts text above every number, so without the typeof test a text time
// could pass the lower bound.
constexpr const char* kCatalogQuery =
    "SELECT thread_id, display_title, CAST(round(source_updated_at * 1000) AS INTEGER)\n"
    "FROM local_thread_catalog\n"
    "WHERE source_kind = 'chatgpt' AND conversation_origin = 'tpp' AND missing_candidate = 0\n"
    "AND source_updated_at >= ?1 AND typeof(source_updated_at) IN ('real', 'integer')\n"
    "ORDER BY source_updated_at, thread_id";
// 0001-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z: the dates RFC 3339 can write.
constexpr std::int64_t kMinMs = -62'135'596'800'000;
constexpr std::int64_t kMaxMs = 253'402'300'799'999;

std::string title_digest(std::string_view title) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(title.data()), title.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The high half of the byte goes first: 0xe3 gives 14, then 3, so "e3".
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::int64_t> query_codex_work_catalog_revision(sqlite::Statement& st) {
  auto row = st.step();
  // step() answers on two levels: an error, or a flag that is false when there is no row.
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no catalog revision");
  if (st.column_type(0) != SQLITE_INTEGER) return fail("the catalog revision is not an integer");
  return st.integer(0);
}

TaskEvent codex_work_catalog_event(const std::string& uuid, std::int64_t updated_ms, std::string_view title) {
  TaskEvent e;
  const std::string_view trimmed = utf8::trim_white_space(title);
  // Time and title digest are part of the id, so a thread that is updated or renamed yields a new
  // event, while an unchanged row yields the same id on each read.
  e.event_id = std::string(kCodexWorkCatalogPrefix) + uuid + ":" + std::to_string(updated_ms) + ":" +
               title_digest(trimmed);
  e.task_id = uuid;
  e.session_id = uuid;
  e.occurred_at = format_utc_millis_z(updated_ms);
  e.kind = TaskEventKind::discovered;
  e.source = TaskSource::codex;
  if (!trimmed.empty()) e.title = std::string(trimmed);
  e.deep_link = "https://" + std::string(kChatGptWebHost) + "/c/" + uuid;
  return e;
}

Status sync_codex_work_catalog(const CodexWorkServices& services, const fs::path& db_path, CatalogSyncState& state,
                               const WorkClock& clock) {
  // Used twice: as a cheap test before the catalogue is opened, and again under the settings lock,
  // because the settings may change while the rows are read.
  auto on = [](const CodexWorkSwitch& s) { return s.codex && s.retention_days != 0; };
  if (!services.read_switch || !on(services.read_switch())) {
    // Forgetting the read time forces a full read on the first pass after switching on, even when
    // the revision is the same. The seen ids stay, so rows handled before are not applied again.
    state.last_full_read.reset();
    return {};
  }
  std::error_code ec;
  const bool exists = fs::exists(db_path, ec);
  // Not being able to ask about the file fails the pass; a file that is plainly absent is a
  // success with nothing to do.
  if (ec) return fail(Error::from_errno(ec));
  if (!exists) {
    state.last_full_read.reset();
    return {};
  }
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                 clock.system_now().time_since_epoch()).count();
  std::vector<TaskEvent> events;
  std::optional<std::int64_t> revision;
  {
    // The database, transaction and statements live only in this block, so none of them is held
    // while the pass waits for the settings and store locks.
    auto db = sqlite::open_foreign_db(db_path, kCatalogBusyTimeoutMs);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_read(*db);
    if (!tx) return std::unexpected(tx.error());
    // A failed revision query does not fail the pass. The revision stays empty, and once an empty
    // one was recorded the two compare equal, which leaves only the 60 second rule to trigger a
    // full read.
    if (auto st = db->prepare(kRevisionQuery)) {
      if (auto r = query_codex_work_catalog_revision(*st)) revision = *r;
    }
    const auto steady_now = clock.steady_now();
    // The test for a missing read time must come before the subtraction, which dereferences it.
    // With an unchanged revision, 59 seconds after the last read is too early and 60 is enough.
    const bool full = revision != state.last_revision || !state.last_full_read ||
                      steady_now - *state.last_full_read >= kCatalogFullReadEvery;
    if (!full) return {};  // the transaction rolls back as it goes
    auto st = db->prepare(kCatalogQuery);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({now_s - kCatalogWindowSeconds}); !b) return b;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return std::unexpected(id.error());
      auto ms = st->integer(2);
      if (!ms) return std::unexpected(ms.error());
      if (st->column_type(1) == SQLITE_NULL) {
        // One untitled row must not hide every other thread: it is skipped, and logged
        // once until it changes.
        const std::string key = *id + ":" + std::to_string(*ms);
        // The key holds the time as well as the id, so the same untitled row is logged again only
        // after its time changes.
        if (state.skipped_rows.insert(key).second) {
          log::warn(kCodexWorkLogTarget, "Codex Work catalog row skipped",
                    {{"thread_id", *id}, {"error", "display_title is NULL"}});
        }
        continue;
      }
      auto title = st->text(1);
      if (!title) return std::unexpected(title.error());
      auto uuid = canonical_uuid(*id);
      // Rows whose id is no UUID or whose time has no four-digit year are dropped quietly, without
      // failing the pass.
      if (!uuid || *ms < kMinMs || *ms > kMaxMs) continue;
      events.push_back(codex_work_catalog_event(*uuid, *ms, *title));
    }
  }
  bool changed = false;
  // The result has two layers: none means the switch no longer allows the work, or there is no
  // such service; otherwise it holds the changed flag or the store's error.
  auto applied = services.settings_then_store ? services.settings_then_store(on, [&](TaskStore& store) -> Result<bool> {
    for (const TaskEvent& e : events) {
      if (state.seen_event_ids.contains(e.event_id)) continue;
      auto outcome = apply_task_event(store, e);
      // The first error ends the batch before any state is recorded, so the next pass reads and
      // offers these events again.
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome) changed = true;
    }
    return changed;
  }) : std::nullopt;
  if (!applied) {
    state.last_full_read.reset();
    return {};
  }
  if (!*applied) return std::unexpected(applied->error());
  // The set is replaced, not extended, so ids of threads that left the 24 hour window do not pile
  // up.
  state.seen_event_ids.clear();
  for (const TaskEvent& e : events) state.seen_event_ids.insert(e.event_id);
  state.last_revision = revision;
  state.last_full_read = clock.steady_now();
  if (changed && services.broadcast_task_list) services.broadcast_task_list();
  return {};
}

CodexWorkCatalogMonitor::CodexWorkCatalogMonitor(fs::path db_path, CodexWorkServices services, WorkClock clock)
    : db_path_(std::move(db_path)), services_(std::move(services)), clock_(std::move(clock)) {}

// The thread's body uses the members through this, so it has to end before they are destroyed.
CodexWorkCatalogMonitor::~CodexWorkCatalogMonitor() { stop(); }

void note_codex_work_pass(const Status& st, std::optional<std::string>& last_error, std::string_view what) {
  if (st) {
    last_error.reset();
    return;
  }
  // An empty last_error differs from any error, which is why the first failure after a good pass
  // is logged.
  if (last_error != st.error()) {
    log::warn(kCodexWorkLogTarget, "Codex Work " + std::string(what) + " sync deferred", {{"error", st.error()}});
  }
  last_error = st.error().text();
}

void CodexWorkCatalogMonitor::pass() {
  note_codex_work_pass(sync_codex_work_catalog(services_, db_path_, state_, clock_), last_error_, "catalog");
}

Status CodexWorkCatalogMonitor::start() {
  return thread_.start_passes(kCodexWorkThreadName, kCatalogPassInterval, [this](std::stop_token stop) {
    pass();
    // A missing catalogue has nothing to read; the pass after it appears reads it.
    if (gate_ && !gate_->any_present()) gate_->wait(stop);
  });
}

void CodexWorkCatalogMonitor::stop() { thread_.stop(); }

void CodexWorkCatalogMonitor::sleep_while_absent(platform::DirectoryWatcherFactory& watchers) {
  // The thread reads gate_ without a lock, so it has to be set before the thread starts.
  gate_ = std::make_unique<PresenceGate>(std::vector<fs::path>{db_path_}, watchers, kCodexWorkGateThreadName);
}

Result<std::shared_ptr<CodexWorkCatalogMonitor>> start_codex_work_catalog_monitor(
    const platform::KnownFolders& folders, CodexWorkServices services, WorkClock clock,
    platform::DirectoryWatcherFactory* watchers) {
  auto home = codex_home_dir(folders);
  if (!home) return std::shared_ptr<CodexWorkCatalogMonitor>();
  auto monitor = std::make_shared<CodexWorkCatalogMonitor>(*home / "sqlite" / "codex.db", std::move(services),
                                                           std::move(clock));
  if (watchers) monitor->sleep_while_absent(*watchers);
  if (auto st = monitor->start(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
