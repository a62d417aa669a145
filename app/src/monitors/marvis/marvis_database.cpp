/*
 * Turns rows of the Marvis database into task lifecycle events and token usage.
 * read_marvis_changes opens the file, checks its tables and then bootstraps or polls: a bootstrap
 * notes the end of the log and takes in the runs and approvals already there, while a poll walks
 * the rows added since. Both keep running runs, pending titles, approval statuses and the rowid
 * watermark in one MarvisMonitorState, which the caller has to pass again on the next call. The
 * functions at the end turn an event into the shared task form and build chat links.
 */
#include "monitors/marvis/marvis_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/timestamps.h"
#include "monitors/display_text.h"
#include "monitors/marvis/marvis_rows.h"
#include "monitors/marvis/marvis_usage.h"
#include "store/foreign_db.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)";
constexpr std::string_view kApprovalsExist =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'approvals')";
// MAX over an empty table is NULL; COALESCE makes it 0, so the first row ever written lies above
// the watermark.
constexpr std::string_view kLogEnd = "SELECT COALESCE(MAX(rowid), 0) FROM agui_events";
// The lowest seq wins, so the title stays that of the opening message however many follow.
constexpr std::string_view kFirstHumanMessage =
    "SELECT data FROM agui_events WHERE response_id = ?1 AND event_type = 'HUMAN_MESSAGE' ORDER BY seq ASC LIMIT 1";
// Blank contents are passed over so that the summary is the latest reply with something to show;
// message_seq settles replies created at the same time.
constexpr std::string_view kLastAssistantMessage =
    "SELECT content FROM messages WHERE response_id = ?1 AND role = 'assistant' AND content IS NOT NULL "
    "AND TRIM(content) != '' ORDER BY created_at DESC, message_seq DESC LIMIT 1";
constexpr std::string_view kConversationOfResponse =
    "SELECT conversation_id FROM agui_events WHERE response_id = ?1 ORDER BY rowid DESC LIMIT 1";
// The time is that of the decision once there is one, else that of the request. Ordering by
// creation makes events of several approvals come out in the order they were asked for.
constexpr std::string_view kApprovals =
    "SELECT approval_id, conversation_id, status, COALESCE(decided_at, created_at) FROM approvals "
    "ORDER BY created_at ASC";
// The runs whose latest start (by seq) has no finish or error after it.
constexpr std::string_view kRunningRuns =
    "SELECT s.rowid, s.event_id, s.conversation_id, s.response_id, s.timestamp FROM agui_events s "
    "WHERE s.event_type = 'RUN_STARTED' "
    "AND s.seq = (SELECT MAX(m.seq) FROM agui_events m WHERE m.response_id = s.response_id "
    "AND m.event_type = 'RUN_STARTED') "
    "AND NOT EXISTS (SELECT 1 FROM agui_events e WHERE e.response_id = s.response_id "
    "AND e.event_type IN ('RUN_FINISHED', 'RUN_ERROR') AND e.seq > s.seq) "
    "ORDER BY s.timestamp ASC";
// The range excludes the watermark and includes the upper bound. Rows written while a poll runs
// lie above that bound and are left for the next poll. The column order is relied on by
// read_event_row.
constexpr std::string_view kNewRows =
    "SELECT rowid, event_id, conversation_id, response_id, event_type, data, timestamp FROM agui_events "
    "WHERE rowid > ?1 AND rowid <= ?2 AND event_type IN ('HUMAN_MESSAGE', 'RUN_STARTED', 'RUN_FINISHED', "
    "'RUN_ERROR', 'REASONING_START', 'TEXT_MESSAGE_START', 'TOOL_CALL_START') ORDER BY rowid ASC";

// Column 0 of the first row, read as an integer or a boolean.
Result<std::int64_t> one_integer(sqlite::Db& db, std::string_view sql, std::initializer_list<sqlite::Param> params) {
  // Cached statements are reused by later calls with the same text, so each use binds anew and has
  // to end with a reset.
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(params); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  // Taken before the reset, which gives up the current row. The reset in turn ends the read, so
  // the cached statement does not hold the database's read lock between calls.
  auto v = (*st)->integer(0);
  (*st)->reset();
  return v;
}

// Column 0 of the first row as text; none when there is no row. A value of another kind
// is an error.
Result<std::optional<std::string>> one_text(sqlite::Db& db, std::string_view sql, std::string_view param) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({param}); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  // The reset follows at once, ahead of the error check, so the statement is released even when
  // the value cannot be read as text.
  auto v = (*st)->text(0);
  (*st)->reset();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// The default title stands for a missing message, unreadable content and a failed query alike, so
// a title lookup cannot make a poll fail.
std::string response_title(sqlite::Db& db, std::string_view response_id) {
  return read_marvis_response_title(db, response_id).value_or(std::string(kMarvisDefaultTitle));
}

std::optional<std::string> finished_summary(sqlite::Db& db, std::string_view response_id) {
  auto content = one_text(db, kLastAssistantMessage, response_id);
  // A failed query counts as no summary: the completion is still reported, just without text.
  if (!content || !*content) return std::nullopt;
  std::string text = std::move(**content);
  // Some messages are stored as a quoted JSON string; show the text inside.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  // A stored "Done" with its quotes becomes Done. Content such as 42 or {"a":1} is valid JSON too,
  // but not a string, and is kept as written.
  if (!parsed.is_discarded() && parsed.is_string()) text = parsed.get<std::string>();
  return collapse_display_text(text, 160);
}

// Decides whether a run error was a cancellation. Data that is not an object or has no text code
// is not one, so null stands safely for unparsable data.
bool is_cancel_code(const nlohmann::json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("code");
  if (it == data.end() || !it->is_string()) return false;
  std::string code = it->get<std::string>();
  // Lowers A to Z by hand, independent of the locale, so "Aborted" and "ABORTED" both match.
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code == "aborted" || code == "stopped" || code == "canceled" || code == "cancelled";
}

bool is_pending(std::string_view status) {
  constexpr std::string_view kPending = "pending";
  // Equal lengths are settled first, which keeps the index into kPending in range below. "PENDING"
  // matches; "pending " with a trailing space does not.
  if (status.size() != kPending.size()) return false;
  for (std::size_t i = 0; i < status.size(); ++i) {
    char c = status[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPending[i]) return false;
  }
  return true;
}

struct EventRow {
  std::int64_t rowid = 0;
  std::string event_id, conversation_id, response_id, event_type, data, timestamp;
};

Result<EventRow> read_event_row(const sqlite::Statement& st) {
  EventRow r;
  auto rowid = st.integer(0);
  if (!rowid) return std::unexpected(rowid.error());
  r.rowid = *rowid;
  // The numbers are column positions in kNewRows, so a change to that SELECT has to be made here
  // as well. The first unreadable column makes the whole row an error.
  for (auto [i, out] : {std::pair{1, &r.event_id}, {2, &r.conversation_id}, {3, &r.response_id}, {4, &r.event_type},
                        {5, &r.data}, {6, &r.timestamp}}) {
    auto v = st.text(i);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // Brought into one form here because started_at is later compared as a string.
  r.timestamp = normalize_timestamp(r.timestamp);
  return r;
}

// Removes the run of a terminal row and gives its title and conversation; a run not held
// takes its title from the database and the row's conversation.
std::pair<std::string, std::string> end_run(sqlite::Db& db, MarvisMonitorState& state, const EventRow& row) {
  auto it = state.running_runs.find(row.response_id);
  if (it == state.running_runs.end()) return {response_title(db, row.response_id), row.conversation_id};
  // Both texts are moved out before the erase, which destroys the run they belong to.
  std::pair<std::string, std::string> out{std::move(it->second.title), std::move(it->second.conversation_id)};
  state.running_runs.erase(it);
  return out;
}

// Applies one log row to the state and adds at most one event. Rows have to come in rowid order: a
// message parks its title for the start that follows, and a start opens the run that progress and
// end rows look up.
void handle_row(sqlite::Db& db, MarvisMonitorState& state, const EventRow& row,
                std::vector<MarvisLifecycleEvent>& events) {
  const std::string& type = row.event_type;
  if (type == "HUMAN_MESSAGE") {
    // A second message before the start replaces the parked title; one without readable content
    // leaves it as it is.
    if (auto title = marvis_message_content(row.data)) state.pending_titles[row.response_id] = std::move(*title);
    return;
  }
  if (type == "RUN_STARTED") {
    std::string title;
    // A parked title is used once and then dropped. Without one, for example when the message was
    // logged before the bootstrap, the title comes from the database.
    if (auto it = state.pending_titles.find(row.response_id); it != state.pending_titles.end()) {
      title = std::move(it->second);
      state.pending_titles.erase(it);
    } else {
      title = response_title(db, row.response_id);
    }
    // Replaces a run already held for this response and clears its progress flag, so a response
    // that starts again can report progress again.
    state.running_runs[row.response_id] = MarvisRun{row.conversation_id, title, row.timestamp, false};
    events.push_back({row.event_id, row.response_id, row.conversation_id, std::move(title), row.timestamp,
                      std::nullopt, TaskEventKind::started});
    return;
  }
  if (type == "RUN_FINISHED") {
    // The run leaves the state here, so activity rows logged after the end find no run and report
    // nothing.
    auto [title, conversation] = end_run(db, state, row);
    events.push_back({row.event_id, row.response_id, std::move(conversation), std::move(title), row.timestamp,
                      finished_summary(db, row.response_id), TaskEventKind::completed});
    return;
  }
  if (type == "RUN_ERROR") {
    auto [title, conversation] = end_run(db, state, row);
    auto data = nlohmann::json::parse(row.data, nullptr, false);
    // null is not an object, so unreadable data ends as a plain failure without a summary.
    if (data.is_discarded()) data = nullptr;
    MarvisLifecycleEvent e{row.event_id, row.response_id, std::move(conversation), std::move(title), row.timestamp,
                           std::nullopt, TaskEventKind::failed};
    // Cancellation wins over the message: {"code":"Stopped","message":"x"} gives cancelled with no
    // summary, while {"code":"500","message":"Timed out"} gives failed with "Timed out".
    if (is_cancel_code(data)) {
      e.kind = TaskEventKind::cancelled;
    } else if (data.is_object()) {
      if (auto m = data.find("message"); m != data.end() && m->is_string()) {
        e.summary = collapse_display_text(m->get<std::string>(), 160);
      }
    }
    events.push_back(std::move(e));
    return;
  }
  if (type == "REASONING_START" || type == "TEXT_MESSAGE_START" || type == "TOOL_CALL_START") {
    auto it = state.running_runs.find(row.response_id);
    // One progress event per start is enough: a reasoning row followed by ten tool calls reports
    // once. Activity of a run that is not held is ignored.
    if (it == state.running_runs.end() || it->second.progress_sent) return;
    it->second.progress_sent = true;
    events.push_back({row.event_id, row.response_id, it->second.conversation_id, it->second.title, row.timestamp,
                      std::nullopt, TaskEventKind::progress});
  }
}

std::string entry_key(std::string_view approval_id, std::string_view status) {
  std::string key(approval_id);
  // The separator keeps pairs apart that would join to the same text: without it "a" with "bc" and
  // "ab" with "c" would share a counter.
  key.push_back('\x1f');
  key.append(status);
  return key;
}

// Counts one more entry of an approval into a status; gives the count.
std::uint32_t enter_status(MarvisMonitorState& state, std::string_view approval_id, std::string_view status) {
  // A missing counter starts at 0, so the first entry gives 1. A status recorded at bootstrap
  // already stands at 1, and coming back to it gives 2.
  return ++state.approval_entries[entry_key(approval_id, status)];
}

Status handle_approvals(sqlite::Db& db, MarvisMonitorState& state, MarvisSkippedRows& skipped,
                        std::vector<MarvisLifecycleEvent>& events) {
  // The whole table is read on every poll, since a decision changes an existing row and adds none;
  // the remembered statuses tell what is new.
  auto rows = read_marvis_approvals(db, skipped);
  if (!rows) return std::unexpected(rows.error());
  for (const MarvisApprovalRow& row : *rows) {
    std::optional<std::string> before;
    if (auto it = state.approval_statuses.find(row.approval_id); it != state.approval_statuses.end()) {
      if (it->second == row.status) continue;
      before = it->second;
    }
    // Recorded before a run is looked for, so a change that finds no run is used up and does not
    // surface once a run starts later.
    state.approval_statuses[row.approval_id] = row.status;
    const std::uint32_t entry = enter_status(state, row.approval_id, row.status);
    const std::pair<const std::string, MarvisRun>* chosen = nullptr;
    // An approval names its conversation but no run, so it goes to the run of that conversation
    // that started last. The start times are strings in one normalized form, which makes their
    // text order the time order.
    for (const auto& candidate : state.running_runs) {
      if (candidate.second.conversation_id != row.conversation_id) continue;
      if (!chosen || candidate.second.started_at > chosen->second.started_at) chosen = &candidate;
    }
    if (!chosen) continue;
    const bool now_pending = is_pending(row.status);
    const bool was_pending = before && is_pending(*before);
    // Only entering or leaving the pending state matters: an approval first seen as already
    // decided, or one going from one decided status to another, makes no event.
    if (!now_pending && !was_pending) continue;
    // A request that enters a status again (pending, decided, pending) is a new wait.
    std::string id = "approval:" + row.approval_id + ":" + row.status;
    // For approval a1 the first wait has the id "approval:a1:pending" and the second
    // "approval:a1:pending:2", so the second is not taken for a repeat of the first.
    if (entry > 1) id += ":" + std::to_string(entry);
    MarvisLifecycleEvent e{std::move(id), chosen->first, chosen->second.conversation_id, chosen->second.title,
                           row.at, std::nullopt, TaskEventKind::progress};
    // Entering pending puts the task on hold; otherwise the request has just left pending, and the
    // preset progress kind shows the run going on.
    if (now_pending) {
      e.kind = TaskEventKind::waiting;
      e.summary = std::string(kMarvisApprovalWaitSummary);
    }
    events.push_back(std::move(e));
  }
  return {};
}

}  // namespace

// Gives the database file inside the home, not the home itself. MARVIS_HOME comes before the
// profile folder, and whether the file exists is not checked.
std::optional<fs::path> marvis_home_dir(const platform::KnownFolders& folders) {
  std::optional<fs::path> home;
  if (auto value = folders.env("MARVIS_HOME")) home = fs::path(*value);
  else if (auto profile = folders.profile()) home = *profile / ".marvis";
  if (!home) return std::nullopt;
  return *home / "database" / "data.db";
}

// The timeout limits how long a query waits for a lock held by another process using the same
// file.
Result<sqlite::Db> open_marvis_database(const fs::path& path) {
  return sqlite::open_foreign_db(path, kMarvisBusyTimeoutMs);
}

std::optional<std::string> marvis_message_content(std::string_view data) {
  auto parsed = nlohmann::json::parse(data, nullptr, false);
  // A non-throwing parse marks bad input as discarded, which is checked before the value is looked
  // into.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("content");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return collapse_display_text(it->get<std::string>(), 80);
}

std::optional<std::string> read_marvis_response_title(sqlite::Db& db, std::string_view response_id) {
  auto data = one_text(db, kFirstHumanMessage, response_id);
  // A database error and a missing message both give none here; callers that need to tell them
  // apart cannot do so with this result.
  if (!data || !*data) return std::nullopt;
  return marvis_message_content(**data);
}

Result<std::vector<MarvisApprovalRow>> read_marvis_approvals(sqlite::Db& db, MarvisSkippedRows& skipped) {
  auto exists = one_integer(db, kApprovalsExist, {});
  if (!exists) return std::unexpected(exists.error());
  std::vector<MarvisApprovalRow> rows;
  // A database without this table simply has no approvals, unlike the three tables that
  // read_marvis_changes insists on.
  if (!*exists) return rows;
  auto st = db.prepare(kApprovals);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    MarvisApprovalRow row;
    std::optional<std::string> error;
    for (auto [i, out] : {std::pair{0, &row.approval_id}, {1, &row.conversation_id}, {2, &row.status}, {3, &row.at}}) {
      auto v = st->text(i);
      // One unreadable column drops its row, not the read: the remaining approvals are still
      // returned.
      if (!v) {
        error = v.error().text();
        break;
      }
      *out = std::move(*v);
    }
    if (error) {
      // The id is read again because the failing column may be the id itself, in which case the
      // report names "?".
      auto id = st->text(0);
      skipped.report("approvals", id ? *id : std::string("?"), *error);
      continue;
    }
    row.at = normalize_timestamp(row.at);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<MarvisChanges> bootstrap_marvis_state(sqlite::Db& db, MarvisMonitorState& state, MarvisSkippedRows& skipped) {
  // Read before the running runs, so a row logged in between lies above the watermark and is met
  // by the next poll instead of being lost. A start seen by both carries the same event id.
  auto end = one_integer(db, kLogEnd, {});
  if (!end) return std::unexpected(end.error());
  state.event_watermark = *end;
  auto approvals = read_marvis_approvals(db, skipped);
  if (!approvals) return std::unexpected(approvals.error());
  // A bootstrap that failed halfway is run again on the same state, so what it left behind is
  // cleared first.
  state.approval_statuses.clear();
  state.approval_entries.clear();
  for (const MarvisApprovalRow& a : *approvals) {
    state.approval_statuses[a.approval_id] = a.status;
    // The present status counts as entered once and makes no event. An approval pending now, then
    // decided, then pending again thus reaches 2 and gets a numbered id.
    state.approval_entries.try_emplace(entry_key(a.approval_id, a.status), 1);
  }
  MarvisChanges changes;
  auto st = db.prepare(kRunningRuns);
  if (!st) return std::unexpected(st.error());
  struct Started {
    std::string event_id, conversation_id, response_id, timestamp;
  };
  std::vector<Started> started;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    Started s;
    std::optional<std::string> error;
    // Column 0 is the rowid, which is needed just to name a row that has to be skipped.
    for (auto [i, out] : {std::pair{1, &s.event_id}, {2, &s.conversation_id}, {3, &s.response_id}, {4, &s.timestamp}}) {
      auto v = st->text(i);
      if (!v) {
        error = v.error().text();
        break;
      }
      *out = std::move(*v);
    }
    if (error) {
      auto rowid = st->integer(0);
      skipped.report("agui_events", rowid ? std::to_string(*rowid) : std::string("?"), *error);
      continue;
    }
    started.push_back(std::move(s));
  }
  st = sqlite::Statement();  // the title lookups run on the same connection
  for (Started& s : started) {
    std::string at = normalize_timestamp(s.timestamp);
    std::string title = response_title(db, s.response_id);
    // Progress is still unsent, so the next activity row of a run that was under way before the
    // bootstrap reports it.
    state.running_runs[s.response_id] = MarvisRun{s.conversation_id, title, at, false};
    changes.events.push_back({std::move(s.event_id), s.response_id, s.conversation_id, std::move(title), std::move(at),
                              std::nullopt, TaskEventKind::started});
  }
  auto usage = read_marvis_usage_rows(db, state, skipped);
  if (!usage) return std::unexpected(usage.error());
  changes.usage = std::move(*usage);
  // Set after every step that can fail, so an error above makes the next call bootstrap again.
  state.bootstrapped = true;
  return changes;
}

Result<MarvisChanges> poll_marvis_events(sqlite::Db& db, MarvisMonitorState& state, MarvisSkippedRows& skipped) {
  // The end of the log is fixed once and serves both as the upper bound of the query and as the
  // next watermark, which leaves no gap and no overlap between polls.
  auto upper = one_integer(db, kLogEnd, {});
  if (!upper) return std::unexpected(upper.error());
  // Rows are gathered first and handled after the inner block has closed the statement, because
  // handle_row runs its own queries on the same connection.
  std::vector<EventRow> rows;
  {
    auto st = db.prepare(kNewRows);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({state.event_watermark, *upper}); !b) return std::unexpected(b.error());
    auto walked = for_each_readable_row(*st, "agui_events", skipped, read_event_row,
                                        [&](EventRow row) { rows.push_back(std::move(row)); });
    if (!walked) return std::unexpected(walked.error());
  }
  MarvisChanges changes;
  for (const EventRow& row : rows) handle_row(db, state, row, changes.events);
  // Moves to the end of the log rather than to the last row returned, so rows of other event types
  // are not scanned again. An error while reading the rows leaves it in place, and they are read
  // again.
  state.event_watermark = *upper;
  // Comes after the log rows because it matches approvals to running runs: a run started in this
  // poll can take one, and a run just ended no longer can.
  if (auto st = handle_approvals(db, state, skipped, changes.events); !st) return std::unexpected(st.error());
  auto usage = read_marvis_usage_rows(db, state, skipped);
  if (!usage) return std::unexpected(usage.error());
  changes.usage = std::move(*usage);
  return changes;
}

Result<MarvisChanges> read_marvis_changes(const fs::path& path, MarvisMonitorState& state, MarvisSkippedRows& skipped) {
  auto db = open_marvis_database(path);
  if (!db) return std::unexpected(db.error());
  // Checked on every call, since the file is opened anew each time and may have been replaced in
  // between.
  for (const char* table : {"agui_events", "messages", "llm_token_usage"}) {
    auto exists = one_integer(*db, kTableExists, {table});
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return fail(fmt::format("Marvis 数据库缺少 {} 表", table));
  }
  if (!state.bootstrapped) return bootstrap_marvis_state(*db, state, skipped);
  auto end = one_integer(*db, kLogEnd, {});
  if (!end) return std::unexpected(end.error());
  // An equal end just means nothing new. A watermark of 500 with a log ending at 120 cannot come
  // from appended rows, and polling on would skip everything up to 500.
  if (*end < state.event_watermark) {
    // The file was replaced or rewritten: start over.
    state = MarvisMonitorState{};
    return bootstrap_marvis_state(*db, state, skipped);
  }
  return poll_marvis_events(*db, state, skipped);
}

std::optional<std::string> marvis_chat_link(std::string_view id) {
  // Together with the letters, digits, "-", "." and "_" allowed below, this keeps the id free of
  // anything that needs escaping in a link: "a1-b.2" is accepted, "a/b" is not.
  if (id.empty() || id.size() > 256) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(kMarvisChatLinkPrefix) + std::string(id);
}

TaskEvent to_marvis_task_event(const MarvisLifecycleEvent& e) {
  TaskEvent t;
  t.event_id = std::string(kMarvisEventPrefix) + e.event_id;
  t.task_id = e.task_id;
  t.occurred_at = e.occurred_at;
  t.kind = e.kind;
  t.source = TaskSource::marvis;
  // An empty conversation leaves the session unset, and the link further down is then none as
  // well, since marvis_chat_link refuses an empty id.
  if (!e.conversation_id.empty()) t.session_id = e.conversation_id;
  t.title = e.title;
  t.summary = e.summary;
  t.deep_link = marvis_chat_link(e.conversation_id);
  return t;
}

// Looks the conversation up in the database on a connection of its own, independent of the
// monitor's state. A missing file, a failed query and an unknown response all end as none.
std::optional<std::string> marvis_deep_link(const platform::KnownFolders& folders, std::string_view response_id) {
  if (response_id.empty() || response_id.size() > 256) return std::nullopt;
  auto path = marvis_home_dir(folders);
  if (!path) return std::nullopt;
  auto db = open_marvis_database(*path);
  if (!db) return std::nullopt;
  // The newest row of the response decides, so a response logged under several conversations links
  // to the latest one.
  auto conversation = one_text(*db, kConversationOfResponse, response_id);
  if (!conversation || !*conversation) return std::nullopt;
  return marvis_chat_link(**conversation);
}

}  // namespace quillmoth::monitors
