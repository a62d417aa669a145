#include "tasks/inbox_apply.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "base/util/json_nesting.h"
#include "base/util/log.h"
#include "store/sqlite.h"
#include "tasks/inbox_folders.h"
#include "tasks/inbox_read.h"
#include "tasks/normalizer.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kApplyLog = "event_collector";

// Deals with a store error of one file's event. A busy store and a full disk keep the
// file for a retry (the caller defers it); anything else sets it aside, under the store
// lock as the caller holds it.
InboxFileResult on_store_error(const InboxContext& app, const InboxEvent& file, const Error& error) {
  if (error.kind() == ErrorKind::busy) {
    // Another program holds the store (a repair, a second instance): the event is
    // fine and is tried again, not set aside.
    log::warn(kApplyLog, "store busy; inbox file kept for retry",
              {{"error", error}, {"event_id", file.event.event_id}, {"file", file.path.string()}});
    return InboxFileResult::store_busy;
  }
  if (error.kind() == ErrorKind::no_space) {
    // The event is fine and the space comes back: it waits in the inbox. One line per
    // episode, as the log may well sit on the same full disk.
    if (app.deferred->disk_full(std::chrono::steady_clock::now())) {
      log::warn(kApplyLog, "disk full; inbox files kept for retry",
                {{"error", error}, {"event_id", file.event.event_id}, {"file", file.path.string()}});
      // The log may sit on the same full disk: the user is told in the window as well.
      app.notices->set(std::string(kDiskFullNotice), disk_full_notice(app.cache_dir.string()));
    }
    return InboxFileResult::disk_full;
  }
  log::error(kApplyLog, "repository apply failed", {{"error", error}, {"event_id", file.event.event_id}});
  isolate_inbox_file(inbox_home_of(file.path), file.path, "repository error");
  return InboxFileResult::handled;
}

// After a commit, with the store lock released: the applied file goes.
void remove_applied_file(const InboxEvent& file, bool written) {
  std::error_code ec;
  fs::remove(file.path, ec);
  if (!written) log::debug(kApplyLog, "duplicate event ignored", {{"event_id", file.event.event_id}});
}

void note_space_back(const InboxContext& app) {
  if (!app.deferred->applied()) return;
  log::info(kApplyLog, "disk space back; inbox files applied again");
  app.notices->set(std::string(kDiskFullNotice), std::nullopt);
}

bool keeps_file(const Error& e) { return e.kind() == ErrorKind::busy || e.kind() == ErrorKind::no_space; }

}  // namespace

std::optional<TaskEvent> read_inbox_event(const InboxContext& app, const fs::path& path) {
  if (path.extension() != ".json") return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;

  const fs::path home = inbox_home_of(path);
  auto read = read_inbox_file(path);
  if (!read) {
    log::warn(kApplyLog, "failed to read inbox file", {{"error", read.error()}, {"file", path.string()}});
    return std::nullopt;
  }
  // A FIFO would hold the reader, a link would read some other file: neither is an event.
  if (read->not_a_file) {
    isolate_inbox_file(home, path, kNotRegularFileReason);
    return std::nullopt;
  }
  // Events come from the bridge, which runs as the user: another user's file is none.
  if (read->not_ours) {
    isolate_inbox_file(home, path, kOtherUsersFileReason);
    return std::nullopt;
  }
  // No event of the bridge is this big: it is set aside unread, not held in memory.
  if (read->too_large) {
    isolate_inbox_file(home, path, inbox_file_too_large_reason());
    return std::nullopt;
  }
  std::string text = std::move(read->text);
  if (text.empty()) return std::nullopt;

  // Too deep a document is refused before parsing: the normaliser copies parts of it.
  auto doc = json_nesting_within(text) ? nlohmann::json::parse(text, nullptr, false)
                                       : nlohmann::json(nlohmann::json::value_t::discarded);
  text = std::string();  // the parsed document is all that is needed from here on
  if (doc.is_discarded()) {
    isolate_inbox_file(home, path, "invalid json");
    return std::nullopt;
  }
  std::optional<TaskSource> hint;
  if (doc.is_object()) {
    if (auto it = doc.find("source"); it != doc.end() && it->is_string()) {
      hint = task_source_from_text(it->get_ref<const std::string&>());
    }
  }
  auto event = normalize_hook_payload_source(doc, hint);
  if (!event) {
    isolate_inbox_file(home, path, event.error().text());
    return std::nullopt;
  }
  if (event->source == TaskSource::cursor && app.cursor_title) {
    if (auto title = app.cursor_title(event->task_id)) {
      event->title = std::move(title);
    }
  }
  if (!adapter_enabled(app.settings, event->source)) {
    log::info(kApplyLog, "adapter disabled; dropping event", {{"source", std::string(task_source_text(event->source))}});
    fs::remove(path, ec);
    return std::nullopt;
  }
  return std::move(*event);
}

InboxFileResult store_inbox_event(const InboxContext& app, const InboxEvent& file, bool& written) {
  written = false;
  const auto& collector = app.store;
  if (!collector) return InboxFileResult::handled;
  // While a full disk's pause runs the file waits untried.
  if (app.deferred->pausing(std::chrono::steady_clock::now())) {
    app.deferred->add(file.path);
    return InboxFileResult::disk_full;
  }
  InboxFileResult kept = InboxFileResult::handled;
  bool failed = false;
  auto outcome = collector->with_store([&](TaskStore& store) {
    auto applied = apply_task_event(store, file.event);
    if (!applied) {
      kept = on_store_error(app, file, applied.error());  // still under the store lock
      failed = true;
    }
    return applied;
  });
  if (kept != InboxFileResult::handled) {
    app.deferred->add(file.path);
    return kept;
  }
  if (failed) return InboxFileResult::handled;
  note_space_back(app);
  written = outcome->has_value();
  remove_applied_file(file, written);
  return InboxFileResult::handled;
}

namespace {

// What became of each file the batch transaction reached, in input order.
enum class InboxFate { applied, written, set_aside };

struct InboxBatch {
  std::vector<InboxFate> fates;
  std::optional<Error> fault;  // the transaction as a whole failed
  std::size_t fault_at = 0;    // the file it failed at
};

// Applies one file's event inside its own savepoint. Gives false when the whole
// transaction must go (`batch.fault` says why), true when the file has its fate.
bool apply_inbox_file_in_savepoint(const InboxContext& app, TaskStore& store, const InboxEvent& file, std::size_t at,
                        InboxBatch& batch) {
  sqlite::Db& db = store.db();
  auto fail_at = [&](Error e) {
    batch.fault = std::move(e);
    batch.fault_at = at;
    return false;
  };
  if (auto st = db.exec("SAVEPOINT inbox_file"); !st) return fail_at(st.error());
  auto outcome = apply_event_to_task(store, file.event);
  if (outcome) {
    if (auto st = db.exec("RELEASE inbox_file"); !st) return fail_at(st.error());
    batch.fates.push_back(outcome->has_value() ? InboxFate::written : InboxFate::applied);
    return true;
  }
  // A fault of the connection or the disk, or one that ended the transaction, would
  // meet every later event as well: the whole transaction goes.
  if (sqlite::is_connection_fault(outcome.error()) || sqlite3_get_autocommit(db.handle())) {
    return fail_at(outcome.error());
  }
  if (auto st = db.exec("ROLLBACK TO inbox_file; RELEASE inbox_file"); !st) return fail_at(st.error());
  (void)on_store_error(app, file, outcome.error());
  batch.fates.push_back(InboxFate::set_aside);
  return true;
}

// The one transaction of a run: as many files as the lock time and `max_written` allow.
InboxBatch apply_inbox_batch(const InboxContext& app, std::span<const InboxEvent> files, std::size_t max_written) {
  InboxBatch batch;
  batch.fates.reserve(files.size());
  app.store->with_store([&](TaskStore& store) {
    auto tx = sqlite::Transaction::begin(store.db());
    if (!tx) {
      batch.fault = tx.error();
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    std::size_t written = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0 && (written >= max_written || std::chrono::steady_clock::now() - began >= kInboxBatchLockTime)) break;
      if (!apply_inbox_file_in_savepoint(app, store, files[i], i, batch)) return;
      if (batch.fates.back() == InboxFate::written) ++written;
    }
    if (auto st = tx->commit(); !st) {
      batch.fault = st.error();
      batch.fault_at = 0;
    }
  });
  return batch;
}

// After a failed transaction other than a busy store or a full disk: each file it
// reached once more in a transaction of its own, as if one by one.
InboxStoreRun store_one_by_one(const InboxContext& app, std::span<const InboxEvent> files, const InboxBatch& batch) {
  InboxStoreRun run;
  const std::size_t tried = std::max(batch.fates.size(), batch.fault_at + 1);
  for (std::size_t i = 0; i < tried && i < files.size(); ++i) {
    if (i < batch.fates.size() && batch.fates[i] == InboxFate::set_aside) {
      ++run.done;  // set aside already
      continue;
    }
    bool written = false;
    const InboxFileResult r = store_inbox_event(app, files[i], written);
    if (r != InboxFileResult::handled) {
      run.result = r;
      return run;
    }
    ++run.done;
    if (written) ++run.written;
  }
  return run;
}

// After the commit, with the store lock released: the applied files go.
InboxStoreRun finish_inbox_batch(const InboxContext& app, std::span<const InboxEvent> files, const InboxBatch& batch) {
  InboxStoreRun run;
  const auto& fates = batch.fates;
  if (std::any_of(fates.begin(), fates.end(), [](InboxFate f) { return f != InboxFate::set_aside; })) {
    note_space_back(app);
  }
  for (std::size_t i = 0; i < fates.size(); ++i) {
    if (fates[i] == InboxFate::set_aside) continue;
    remove_applied_file(files[i], fates[i] == InboxFate::written);
    if (fates[i] == InboxFate::written) ++run.written;
  }
  run.done = fates.size();
  return run;
}

}  // namespace

InboxStoreRun store_inbox_events(const InboxContext& app, std::span<const InboxEvent> files, std::size_t max_written) {
  InboxStoreRun run;
  if (files.empty()) return run;
  if (!app.store) {
    run.done = files.size();  // the files wait for a store
    return run;
  }
  if (app.deferred->pausing(std::chrono::steady_clock::now())) {
    run.result = InboxFileResult::disk_full;
    return run;
  }
  const InboxBatch batch = apply_inbox_batch(app, files, max_written);
  if (!batch.fault) return finish_inbox_batch(app, files, batch);
  if (keeps_file(*batch.fault)) {
    // Nothing of the transaction stayed; the files wait in the inbox.
    run.result = on_store_error(app, files[std::min(batch.fault_at, files.size() - 1)], *batch.fault);
    return run;
  }
  return store_one_by_one(app, files, batch);
}

void prune_inbox_history(const InboxContext& app) {
  if (!app.store) return;
  const std::uint32_t days = app.settings.with_lock([](PersistedSettings& s) { return s.app.history_retention_days; });
  app.store->with_store([&](TaskStore& store) { (void)prune_task_history(store, days); });
}

}  // namespace quillmoth
