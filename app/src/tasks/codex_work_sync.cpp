/*
 * Moves Codex tasks stored under a local id to the thread they are bound to, and lists the running
 * tasks that an activity event backs. sync_codex_work_local_tasks works in one transaction: it
 * collects the local ids, and move_local_task resolves each binding, rebuilds the activity events
 * for the thread, applies them and deletes the old rows. A task that does not qualify is skipped
 * and the others go on; a database error undoes the whole call.
 */
#include "tasks/codex_work_sync.h"

#include <cctype>

#include "tasks/task_reads.h"
#include "tasks/tasks.h"

namespace quillmoth {
namespace {

struct ActivityRow {
  std::string event_id;
  std::string event_type;
  std::optional<std::string> generation_id;
  std::string occurred_at;
};

// The full list is read before any move, because a move deletes from the table this query scans.
Result<std::vector<std::string>> local_task_ids(TaskStore& store) {
  auto st = store.db().prepare(
      "SELECT id FROM tasks WHERE source = 'codex' AND id GLOB 'codex-work-local:*'");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> ids;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The event-id range of a local task's activity events: ids that begin with
// "codex-work-activity:" + L + ":". A range keeps GLOB characters in L from widening it.
std::pair<std::string, std::string> activity_range(const std::string& local_id) {
  std::string low = std::string(kCodexWorkActivityPrefix) + local_id + ":";
  std::string high = low;
  // ';' is the character right after ':' in ASCII, so the half-open range from low to high holds
  // exactly the ids that begin with low. For a local id ending in "x", low ends in "x:" and high
  // in "x;".
  high.back() = ';';
  return {std::move(low), std::move(high)};
}

Result<std::vector<ActivityRow>> activity_rows(TaskStore& store, const std::string& local_id) {
  auto [low, high] = activity_range(local_id);
  // At equal times the start sorts before other events, so an activity that began and ended at the
  // same instant is not applied end first.
  auto st = store.db().prepare(
      "SELECT event_id, event_type, generation_id, occurred_at FROM events "
      "WHERE task_id = ?1 AND event_id >= ?2 AND event_id < ?3 "
      "ORDER BY occurred_at ASC, CASE WHEN event_type = 'task.started' THEN 0 ELSE 1 END ASC");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({local_id, low, high}); !b) return std::unexpected(b.error());
  std::vector<ActivityRow> rows;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    auto type = st->text(1);
    auto gen = st->optional_text(2);
    auto at = st->text(3);
    if (!id) return std::unexpected(id.error());
    if (!type) return std::unexpected(type.error());
    if (!gen) return std::unexpected(gen.error());
    if (!at) return std::unexpected(at.error());
    rows.push_back({std::move(*id), std::move(*type), std::move(*gen), std::move(*at)});
  }
  return rows;
}

// The events that move L's activity to T, or none when any row is not a well-formed
// activity event of L.
std::optional<std::vector<TaskEvent>> rebuild_activity(const std::vector<ActivityRow>& rows,
                                                       const std::string& local_id,
                                                       const std::string& thread_id) {
  // All or nothing: the caller deletes the same id range these rows were read from, so an event
  // that could not be rebuilt would be lost. One odd row therefore leaves the whole task where it
  // is.
  std::vector<TaskEvent> out;
  for (const ActivityRow& r : rows) {
    if (!r.generation_id) return std::nullopt;
    bool ended;
    if (r.event_type == "task.started") {
      ended = false;
    } else if (r.event_type == "task.activity_ended") {
      ended = true;
    } else {
      return std::nullopt;
    }
    // Composes the id again from its parts, for example generation G with an end event gives the
    // local prefix followed by "G:end". A mismatch means that the id and the columns disagree.
    const std::string expected = std::string(kCodexWorkActivityPrefix) + local_id + ":" +
                                 *r.generation_id + (ended ? ":end" : ":start");
    if (r.event_id != expected) return std::nullopt;
    out.push_back(codex_work_activity_event(thread_id, *r.generation_id, r.occurred_at, ended));
  }
  return out;
}

// Moves one local task; false when it was left alone.
Result<bool> move_local_task(TaskStore& store, const CodexWorkLiveState& state,
                             const std::string& local_id) {
  // The ids come from local_task_ids, so the prefix is present. The rest must read as a UUID, but
  // the lookup gets it as stored, not in canonical form.
  const std::string_view key = std::string_view(local_id).substr(kCodexWorkLocalPrefix.size());
  if (!canonical_uuid(key)) return false;
  auto bound = lookup_codex_thread_binding(state, key);
  if (!bound) return false;
  // The bound id is brought to one spelling, so upper case or braces still lead to the same task
  // row.
  auto thread_id = canonical_uuid(*bound);
  if (!thread_id) return false;
  auto thread_task = get_task(store, *thread_id);
  if (!thread_task) return std::unexpected(thread_task.error());
  // The thread may have no task yet, but an existing one from another source is left alone.
  if (*thread_task && (*thread_task)->source != TaskSource::codex) return false;

  auto rows = activity_rows(store, local_id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return false;
  auto events = rebuild_activity(*rows, local_id, *thread_id);
  if (!events) return false;

  // The new events are applied before the old ones are deleted, all inside the caller's
  // transaction, so an error at any point leaves the local task as it was.
  for (const TaskEvent& e : *events) {
    auto applied = apply_event_to_task(store, e);
    if (!applied) return std::unexpected(applied.error());
  }
  auto [low, high] = activity_range(local_id);
  auto del_events = store.db().run(
      "DELETE FROM events WHERE task_id = ?1 AND event_id >= ?2 AND event_id < ?3", {local_id, low, high});
  if (!del_events) return std::unexpected(del_events.error());
  auto del_task = store.db().run("DELETE FROM tasks WHERE id = ?1", {local_id});
  if (!del_task) return std::unexpected(del_task.error());
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is lowered, so `prefix` must be given in lower case. The cast matters because tolower
// is undefined for negative char values.
bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Accepts 32 hex digits, the 36-character hyphenated form, that form in braces, or either unbraced
// form after "urn:uuid:", and returns lower case with hyphens. "0123456789ABCDEF0123456789ABCDEF"
// gives "01234567-89ab-cdef-0123-456789abcdef". Version and variant digits are not checked.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (istarts_with(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 32) {
    hex = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing hyphen at these four places and a hyphen anywhere else.
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) hex.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(hex[i]);
    if (v < 0) return std::nullopt;
    // These positions count digits alone, so 8, 12, 16 and 20 match 8, 13, 18 and 23 in the
    // hyphenated text.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

Result<bool> sync_codex_work_local_tasks(TaskStore& store, const CodexWorkLiveState& state) {
  auto tx = sqlite::Transaction::begin(store.db());
  if (!tx) return std::unexpected(tx.error());
  auto ids = local_task_ids(store);
  if (!ids) return std::unexpected(ids.error());
  bool moved = false;
  for (const std::string& id : *ids) {
    auto r = move_local_task(store, state, id);
    if (!r) return std::unexpected(r.error());  // rolls back every move of this call
    moved = moved || *r;
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return moved;
}

// The running status is not enough: a start event whose generation_id equals the task's started_at
// must exist, so tasks marked running without such an event are left out. That equality also
// excludes a NULL started_at, which lets the loop read it as plain text. The GLOB repeats the
// condition of idx_work_activity_generation, without which SQLite could not use that partial
// index.
Result<std::vector<RunningActivityTask>> list_running_codex_work_tasks(TaskStore& store) {
  auto st = store.db().prepare(
      "SELECT t.id, t.started_at FROM tasks t WHERE t.source = 'codex' AND t.status = 'running' "
      "AND EXISTS (SELECT 1 FROM events e WHERE e.task_id = t.id AND e.generation_id = t.started_at "
      "AND e.event_type = 'task.started' AND e.event_id GLOB 'codex-work-activity:*')");
  if (!st) return std::unexpected(st.error());
  std::vector<RunningActivityTask> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    auto started = st->text(1);
    if (!id) return std::unexpected(id.error());
    if (!started) return std::unexpected(started.error());
    out.push_back({std::move(*id), std::move(*started)});
  }
  return out;
}

}  // namespace quillmoth
