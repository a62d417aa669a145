#include "workbench/providers/provider_activation.h"

#include <unistd.h>

#include "base/util/uuid.h"
#include "ipc/event_table.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_drift.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {
namespace fs = std::filesystem;

namespace {

// This process, told apart from an earlier run that was killed (and from a forked child).
std::string this_run() {
  static const std::string id = new_uuid_v4();
  return std::to_string(::getpid()) + ":" + id;
}

struct PendingSwitch {
  std::string id;
  std::optional<std::string> from_hash;
  std::string run;
  // The writer's failure when it stopped after the agent's files began to change: such a
  // switch is settled by whichever run comes next, this one included.
  std::optional<std::string> error;
};

Result<std::optional<PendingSwitch>> read_pending(sqlite::Db& db, std::string_view app) {
  auto stmt = db.prepare("SELECT pending_switch_json FROM provider_state WHERE app = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PendingSwitch>{};
  auto text = stmt->optional_text(0);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<PendingSwitch>{};
  auto j = nlohmann::json::parse(**text, nullptr, false);
  PendingSwitch p;
  if (j.is_object() && j.contains("id") && j["id"].is_string()) {
    p.id = j["id"].get<std::string>();
    if (j.contains("fromHash") && j["fromHash"].is_string()) p.from_hash = j["fromHash"].get<std::string>();
    if (j.contains("run") && j["run"].is_string()) p.run = j["run"].get<std::string>();
    if (j.contains("error") && j["error"].is_string()) p.error = j["error"].get<std::string>();
  }
  return std::optional<PendingSwitch>{std::move(p)};  // an unreadable record has an empty id: dropped
}

Status record_pending(sqlite::Db& db, std::string_view app, std::string_view id,
                      const std::optional<std::string>& from_hash, const std::optional<std::string>& error = {}) {
  nlohmann::json j = {{"id", id}, {"run", this_run()}};
  j["fromHash"] = from_hash ? nlohmann::json(*from_hash) : nlohmann::json(nullptr);
  if (error) j["error"] = *error;
  auto st = db.run(
      "INSERT INTO provider_state(app, pending_switch_json) VALUES (?1, ?2) "
      "ON CONFLICT(app) DO UPDATE SET pending_switch_json = excluded.pending_switch_json",
      {app, j.dump()});
  if (!st) return fail(st.error());
  return {};
}

void drop_pending(sqlite::Db& db, std::string_view app) {
  (void)db.run("UPDATE provider_state SET pending_switch_json = NULL WHERE app = ?1", {app});
}

// Whether the live files are where the switch began or where the store says they are:
// then nothing is half-written and the pending record can go.
bool live_files_consistent(sqlite::Db& db, std::string_view app, const PendingSwitch& p, const std::string& live_hash) {
  if (p.from_hash && live_hash == *p.from_hash) return true;
  auto recorded = read_provider_live_hash(db, app);
  return recorded && recorded->first && *recorded->first == live_hash;
}

// After the writer failed: the pending record goes when the live files did not move;
// otherwise it stays with the failure, so that no later step copies the half-written
// files into the provider the store still names, and the next activation or drift check
// finishes the switch. Gives the text for the user.
Error after_failed_write(sqlite::Db& db, std::string_view app, ProviderWriter& writer, const PendingSwitch& p,
                         const fs::path& home, const Error& failure) {
  auto live = writer.read_live(home);
  if (live && live_files_consistent(db, app, p, live->hash)) {
    drop_pending(db, app);
    return failure;
  }
  (void)record_pending(db, app, p.id, p.from_hash, failure.text());
  return fail(failure, failure.text() + std::string(kUnfinishedSwitchNote)).error();
}

// Records the record as the live one with the hash its write gave, the pending record
// going in the same statement.
Status record_switch(sqlite::Db& db, const ProviderRecord& record, const std::optional<std::string>& hash) {
  Result<int> recorded =
      hash ? db.run(
                  "INSERT INTO provider_state(app, active_id, live_hash, imported_live) VALUES (?1, ?2, ?3, 1) "
                  "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, live_hash = excluded.live_hash, "
                  "imported_live = 1, pending_switch_json = NULL",
                  {record.app, record.id, *hash})
            // Nothing was written to the agent's files, so no live hash is known and the
            // first-time import of the live files has not happened either.
            : db.run(
                  "INSERT INTO provider_state(app, active_id) VALUES (?1, ?2) "
                  "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, pending_switch_json = NULL",
                  {record.app, record.id});
  if (!recorded) return fail(recorded.error());
  return {};
}

}  // namespace

Result<bool> settle_interrupted_switch(sqlite::Db& db, std::string_view app, const WriteContext& context,
                                       bool retry_failed) {
  auto pending = read_pending(db, app);
  if (!pending) return fail(pending.error());
  if (!*pending) return false;
  if ((*pending)->error ? !retry_failed : (*pending)->run == this_run()) return false;
  const PendingSwitch& p = **pending;
  ProviderWriter* writer = context.writers.find(app);
  if (p.id.empty() || !writer) {
    drop_pending(db, app);
    return false;
  }
  auto live = writer->read_live(context.home);
  if (live && live_files_consistent(db, app, p, live->hash)) {
    drop_pending(db, app);  // stopped before the agent's files changed, or they were put back
    return false;
  }
  auto record = load_provider(db, p.id);
  if (!record || record->app != app || !check_stored_provider(*record)) {
    drop_pending(db, app);
    return false;
  }
  auto hash = write_provider_to_app(db, *record, context);
  if (!hash) {
    (void)after_failed_write(db, app, *writer, p, context.home, hash.error());
    return false;
  }
  if (!record_switch(db, *record, *hash)) return false;
  return true;
}

Result<std::optional<std::string>> unfinished_switch(sqlite::Db& db, std::string_view app) {
  auto pending = read_pending(db, app);
  if (!pending) return fail(pending.error());
  if (!*pending || (*pending)->id.empty()) return std::optional<std::string>();
  return std::optional<std::string>((*pending)->error.value_or(""));
}

Result<ProviderView> activate_provider(sqlite::Db& db, std::string_view id, const WriteContext& context,
                                       EventSink& events) {
  auto first = load_provider(db, id);
  if (!first) return fail(first.error());
  const std::string app = first->app;
  if (auto settled = settle_interrupted_switch(db, app, context); !settled) return fail(settled.error());
  if (auto st = context.writers.bootstrap(db, app, context.home); !st) return fail(st.error());
  auto active = read_active_provider_id(db, app);
  if (!active) return fail(active.error());
  if (!*active || **active != first->id) {
    // A hand edit of the live files goes back into the provider that stops being live;
    // whether that works does not decide the switch.
    (void)context.writers.update(db, app, context.home);
  }
  auto record = load_provider(db, id);
  if (!record) return fail(record.error());
  if (auto st = check_stored_provider(*record); !st) return fail(st.error());
  // Recorded before the agent's files change: a kill after the write then cannot make the
  // new files look like an outside edit of the old provider's.
  ProviderWriter* writer = context.writers.find(app);
  PendingSwitch pending{record->id, std::nullopt, this_run(), std::nullopt};
  if (writer) {
    // A switch left half-done keeps the hash from before it: only there are the files whole.
    auto earlier = read_pending(db, app);
    if (!earlier) return fail(earlier.error());
    if (*earlier && (*earlier)->error) {
      pending.from_hash = (*earlier)->from_hash;
    } else if (auto before = writer->read_live(context.home)) {
      pending.from_hash = before->hash;
    }
    if (auto st = record_pending(db, app, record->id, pending.from_hash); !st) return fail(st.error());
  }
  auto hash = write_provider_to_app(db, *record, context);
  if (!hash) {
    if (!writer) return fail(hash.error());
    return fail(after_failed_write(db, app, *writer, pending, context.home, hash.error()));
  }
  if (auto st = record_switch(db, *record, *hash); !st) return fail(st.error());
  auto rows = list_provider_rows(db, record->app);
  if (!rows) return fail(rows.error());
  const ProviderView* row = find_provider_by_id(*rows, id);
  if (!row) return fail("启用后无法读取供应商状态。");
  events.emit(events::kProvidersChanged, nlohmann::ordered_json(record->app));
  return *row;
}

}  // namespace quillmoth::workbench::providers
