/*
 * Keeps finished voice sessions in an SQLite table and serves them newest first. A store whose
 * database could not be opened still works as an empty one: inserts are dropped, lists are empty
 * and deletions succeed. One mutex guards the connection, while events and notices go out after it
 * is released, so their receivers may call back into the store. Before an insert or a list, the
 * store checks whether its file has vanished from under the open connection and, if so, writes the
 * rows to a file again and moves over to it.
 */
#include "voice/voice_history.h"

#include <algorithm>
#include <system_error>

#include "base/cache_dir_trust.h"
#include "base/relink_place.h"
#include "base/timestamps.h"
#include "base/util/json_types.h"
#include "base/util/log.h"
#include "base/util/private_folder.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "ipc/event_table.h"
#include "store/db_relink.h"
#include "voice/voice_types.h"

namespace quillmoth::voice {

namespace {

// Run on every connection that is opened, also after a relink: the busy timeout (5000 ms) belongs
// to the connection, not to the file, and the IF NOT EXISTS clauses make repeating the rest
// harmless.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA busy_timeout = 5000;"
    "CREATE TABLE IF NOT EXISTS voice_history ("
    " id TEXT PRIMARY KEY,"
    " created_at TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " pipeline_mode TEXT NOT NULL,"
    " asr_model TEXT,"
    " polish_model TEXT,"
    " raw_text TEXT,"
    " final_text TEXT NOT NULL,"
    " target_app TEXT,"
    " status TEXT NOT NULL,"
    " error_message TEXT,"
    " asr_ms INTEGER,"
    " polish_ms INTEGER"
    ");"
    "CREATE INDEX IF NOT EXISTS voice_history_created_idx ON voice_history(created_at DESC);";

// The order is a contract: read_row takes columns by index 0 to 12 and insert binds ?1 to ?13 in
// the same order. A column added here must be added in both, and in the schema.
constexpr std::string_view kColumns =
    "id, created_at, duration_ms, pipeline_mode, asr_model, polish_model, raw_text, final_text, target_app, status, "
    "error_message, asr_ms, polish_ms";

sqlite::Param opt_int(const std::optional<std::uint64_t>& v) {
  return v ? sqlite::Param(std::int64_t(*v)) : sqlite::Param(nullptr);
}

// The chain stops at the first column that cannot be read, and st then holds that column's error.
// The integers go through signed locals because SQLite stores signed 64-bit values.
Result<VoiceHistoryEntry> read_row(const sqlite::Statement& s) {
  VoiceHistoryEntry e;
  auto take = [](auto r, auto& out) -> Status {
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  };
  std::int64_t duration = 0;
  std::optional<std::int64_t> asr, polish;
  Status st;
  if (!(st = take(s.text(0), e.id)) || !(st = take(s.text(1), e.created_at)) || !(st = take(s.integer(2), duration)) ||
      !(st = take(s.text(3), e.pipeline_mode)) || !(st = take(s.optional_text(4), e.asr_model)) ||
      !(st = take(s.optional_text(5), e.polish_model)) || !(st = take(s.optional_text(6), e.raw_text)) ||
      !(st = take(s.text(7), e.final_text)) || !(st = take(s.optional_text(8), e.target_app)) ||
      !(st = take(s.text(9), e.status)) || !(st = take(s.optional_text(10), e.error_message)) ||
      !(st = take(s.optional_integer(11), asr)) || !(st = take(s.optional_integer(12), polish)))
    return fail(st.error());
  e.duration_ms = std::uint64_t(duration);
  if (asr) e.asr_ms = std::uint64_t(*asr);
  if (polish) e.polish_ms = std::uint64_t(*polish);
  return e;
}

}  // namespace

// Absent optional values are written as null, so every key is present in each entry.
nlohmann::ordered_json write_history_entry(const VoiceHistoryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["createdAt"] = e.created_at;
  j["durationMs"] = e.duration_ms;
  j["pipelineMode"] = e.pipeline_mode;
  j["asrModel"] = json_or_null(e.asr_model);
  j["polishModel"] = json_or_null(e.polish_model);
  j["rawText"] = json_or_null(e.raw_text);
  j["finalText"] = e.final_text;
  j["targetApp"] = json_or_null(e.target_app);
  j["status"] = e.status;
  j["errorMessage"] = json_or_null(e.error_message);
  j["asrMs"] = json_or_null(e.asr_ms);
  j["polishMs"] = json_or_null(e.polish_ms);
  return j;
}

nlohmann::ordered_json write_history_entries(const std::vector<VoiceHistoryEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(write_history_entry(e));
  return out;
}

// The mutex is not moved; the new store has its own. Resetting the source makes the db_ checks see
// it as closed, and its destructor then has no file to follow.
VoiceHistoryStore::VoiceHistoryStore(VoiceHistoryStore&& o) noexcept
    : db_(std::move(o.db_)), events_(o.events_), clock_(std::move(o.clock_)), relink_(std::move(o.relink_)) {
  o.db_.reset();  // a moved-from optional still holds its (now empty) value
}

// Does not report failure to the caller: a failed step is logged and a closed store comes back,
// which is_open() tells apart. The clock falls back to the system clock when none is given.
VoiceHistoryStore VoiceHistoryStore::open(const std::filesystem::path& cache_dir, std::uint32_t retention_days,
                                          EventSink* events, WallClock clock, HistoryRelink relink) {
  VoiceHistoryStore store;
  store.events_ = events;
  store.relink_ = std::move(relink);
  store.clock_ = clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); });
  auto opened = [&]() -> Result<sqlite::Db> {
    if (auto made = make_private_folder(cache_dir, false); !made)
      return fail(made.error().with_context("无法创建语音历史目录："));
    // Checked before SQLite opens anything, so a refused file stops the opening before it is read
    // or written.
    for (const std::string& name : sqlite_file_names("voice.sqlite")) {
      if (auto refused = cache_file_refusal((cache_dir / name).string())) return fail(ErrorKind::refused, *refused);
    }
    auto db = sqlite::Db::open((cache_dir / "voice.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return fail(db.error());
    if (auto st = db->exec(kSchema); !st) return fail(st.error());
    return db;
  }();
  if (!opened) {
    log::warn(kLogTarget, "failed to open voice.sqlite", {{"error", opened.error()}});
    return store;
  }
  // Pruning is best effort: a failure leaves the rows for the next start.
  if (retention_days == 0) {
    (void)opened->run("DELETE FROM voice_history");
  } else {
    // With 7 days the cutoff lies 604800 seconds back. created_at is compared as text, which works
    // because both sides come from format_rfc3339_ms and so share one format.
    const auto cutoff = store.clock_() - std::chrono::seconds(std::int64_t(retention_days) * 86400);
    (void)opened->run("DELETE FROM voice_history WHERE created_at < ?1", {format_rfc3339_ms(cutoff)});
  }
  store.db_.emplace(std::move(*opened));
  return store;
}

void VoiceHistoryStore::adopt(VoiceHistoryStore&& opened) {
  {
    // Both mutexes are taken together, which avoids a deadlock whatever order another thread locks
    // them in. The inner block ends before the event is sent.
    std::scoped_lock lock(mutex_, opened.mutex_);
    db_ = std::move(opened.db_);
    opened.db_.reset();
    events_ = opened.events_;
    clock_ = std::move(opened.clock_);
    relink_ = std::move(opened.relink_);
  }
  if (events_) events_->emit(events::kVoiceHistoryUpdated, nullptr);
}

bool VoiceHistoryStore::is_open() const {
  std::lock_guard lock(mutex_);
  return db_.has_value();
}

VoiceHistoryStore::~VoiceHistoryStore() {
  // At the end only the log tells where the history went: no one is left to read more.
  std::lock_guard lock(mutex_);
  (void)follow_gone_file();
}

// The caller must hold the mutex. A value comes back only when the history had to move to another
// folder, which the user should hear about; an intact file, a failure and a return to the old path
// all give nullopt. On failure the old connection stays in place, so the next insert or list tries
// again.
std::optional<VoiceHistoryStore::Told> VoiceHistoryStore::follow_gone_file() {
  if (!db_ || !db_->handle() || !db_file_gone(*db_)) return std::nullopt;
  // Copied now, because db_ may be replaced below and the old path is still needed for the
  // messages.
  const std::filesystem::path gone = db_->file_name();
  auto place = relink_place(gone.parent_path(), relink_.fallback_dir.empty() ? gone.parent_path() : relink_.fallback_dir,
                            sqlite_file_names(gone.filename().string()));
  if (!place) {
    log::warn(kLogTarget, "voice.sqlite is gone and could not be made again", {{"error", place.error()}});
    return std::nullopt;
  }
  const std::filesystem::path path = place->folder / gone.filename();
  auto relinked = [&]() -> Status {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as something standing
    // at the path.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (auto copied = copy_open_db(*db_, path); !copied) return copied;
      // Opened without the create flag, so a missing copy is an error rather than a new, empty
      // history. The old connection is given up only once the new one has its schema.
      auto fresh = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE);
      if (!fresh) return fail(fresh.error());
      if (auto st = fresh->exec(kSchema); !st) return st;
      db_.emplace(std::move(*fresh));
      return {};
    }
    // Another history stands there: the open one's rows are added to it, through a whole
    // copy (the open file can only be read through its connection).
    const std::filesystem::path snapshot = path.string() + ".relink-snapshot";
    if (auto copied = copy_open_db(*db_, snapshot); !copied) return copied;
    auto there = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE);
    Status added = there ? there->exec(kSchema) : fail(there.error());
    if (added) {
      if (auto attached = there->run("ATTACH DATABASE ?1 AS gone", {snapshot.string()}); !attached)
        added = fail(attached.error());
    }
    if (added) {
      // Rows are matched by the primary key: if the file there holds ids a and b and the gone one
      // b and c, the result is a, b and c, with b as it was there. SELECT * relies on both tables
      // having the same column order.
      added = there->exec("INSERT OR IGNORE INTO main.voice_history SELECT * FROM gone.voice_history");
      (void)there->exec("DETACH DATABASE gone");
    }
    // Runs after a failed merge too, so no snapshot is left behind. The detach comes first so that
    // the connection has let go of the file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(snapshot.string() + suffix, ec);
    if (!added) return added;
    db_.emplace(std::move(*there));
    return {};
  }();
  if (!relinked) {
    log::warn(kLogTarget, "voice.sqlite is gone and could not be made again", {{"error", relinked.error()}});
    return std::nullopt;
  }
  if (!place->refused) {
    log::warn(kLogTarget, "voice.sqlite was removed or replaced while open; the history was brought back to its path",
              {{"path", path.string()}});
    return std::nullopt;
  }
  log::warn(kLogTarget, "voice.sqlite was removed or replaced while open and its folder refused; the history was "
            "brought to the application folder",
            {{"path", path.string()}, {"gone from", gone.string()}, {"why", *place->refused}});
  return Told{relinked_elsewhere_notice("语音历史", gone, path, *place->refused), *place->refused};
}

// Must be called without the mutex held, as it locks it itself. The callback is copied under the
// lock, since adopt may replace relink_, and is called after the unlock.
void VoiceHistoryStore::follow_and_tell() {
  std::optional<Told> told;
  HistoryRelink::Tell tell;
  {
    std::lock_guard lock(mutex_);
    told = follow_gone_file();
    if (told) tell = relink_.tell;
  }
  if (told && tell) tell(told->notice, told->refused);
}

// Any id or creation time the caller filled in is overwritten. Following the file first keeps the
// new row from going into a file that no longer has a path. Failure is only logged, and the update
// event is sent only after a successful write.
void VoiceHistoryStore::insert(VoiceHistoryEntry e) {
  follow_and_tell();
  Status st;
  {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    e.id = "vh-" + new_uuid_v4();
    e.created_at = format_rfc3339_ms(clock_());
    auto r = db_->run(
        "INSERT INTO voice_history (" + std::string(kColumns) +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        {e.id, e.created_at, std::int64_t(e.duration_ms), e.pipeline_mode, e.asr_model, e.polish_model, e.raw_text,
         e.final_text, e.target_app, e.status, e.error_message, opt_int(e.asr_ms), opt_int(e.polish_ms)});
    if (!r) st = fail(r.error());
  }
  if (!st) {
    log::warn(kLogTarget, "failed to save voice history", {{"error", st.error()}});
    return;
  }
  if (events_) events_->emit(events::kVoiceHistoryUpdated, nullptr);
}

Result<std::vector<VoiceHistoryEntry>> VoiceHistoryStore::list(std::optional<std::uint64_t> limit,
                                                               const std::optional<std::string>& query) {
  follow_and_tell();
  std::lock_guard lock(mutex_);
  std::vector<VoiceHistoryEntry> out;
  if (!db_) return out;
  // No limit means 50 rows; 0 becomes 1 and 500 becomes 200.
  const std::int64_t n = std::int64_t(std::clamp<std::uint64_t>(limit.value_or(50), 1, 200));
  const std::string q = query ? std::string(utf8::trim_white_space(*query)) : std::string();
  const std::string select = "SELECT " + std::string(kColumns) + " FROM voice_history";
  // A blank query means no filter. With a filter ?1 is the pattern, used for three columns, and
  // the limit moves to ?2, so the binding below must branch the same way.
  auto stmt = q.empty() ? db_->prepare(select + " ORDER BY created_at DESC LIMIT ?1")
                        : db_->prepare(select +
                                       " WHERE final_text LIKE ?1 OR IFNULL(raw_text, '') LIKE ?1 OR "
                                       "IFNULL(target_app, '') LIKE ?1 ORDER BY created_at DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  const std::string pattern = "%" + q + "%";
  auto bound = q.empty() ? stmt->bind_all({n}) : stmt->bind_all({pattern, n});
  if (!bound) return fail(bound.error());
  // A step gives an error, false at the end, or true for a row. One unreadable row fails the whole
  // list rather than being left out.
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto e = read_row(*stmt);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// An id that matches no row is still a success and still sends the update event; a closed store
// succeeds without one.
Status VoiceHistoryStore::remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    if (auto r = db_->run("DELETE FROM voice_history WHERE id = ?1", {id}); !r) return fail(r.error());
  }
  if (events_) events_->emit(events::kVoiceHistoryUpdated, nullptr);
  return {};
}

Status VoiceHistoryStore::clear() {
  {
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    if (auto r = db_->run("DELETE FROM voice_history"); !r) return fail(r.error());
  }
  if (events_) events_->emit(events::kVoiceHistoryUpdated, nullptr);
  return {};
}

}  // namespace quillmoth::voice
