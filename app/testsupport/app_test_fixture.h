// A running back end without a display for command tests: the handle with a recording
// event sink, the settings record, a real task store in the test's cache directory and
// every command registered.
#pragma once

#include <future>
#include <memory>

#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "app/app_commands.h"
#include "seams/app_handle.h"
#include "app/subsystem_list.h"
#include "test_services.h"
#include "ipc/command_table.h"
#include "tasks/inbox_drain.h"
#include "seams/app_folder.h"
#include "store/task_store.h"
#include "tasks/tasks.h"
#include "settings/settings_store.h"
#include "tasks/task_reads.h"
#include "base/timestamps.h"
#include "usage/usage_time.h"
#include "failure_text.h"
#include "recording_event_sink.h"

namespace quillmoth::testing {

// Runs commands by name through the real dispatcher and turns their callback replies into plain
// return values. The constructor prepares the directories, loads the settings, opens the task
// store if asked and then registers the commands. A call builds a request, hands it to the
// dispatcher and blocks until the reply callback fulfils a promise. Commands and tests share the
// same settings and store objects, so a task added directly is there for the next command.
struct CommandReply {
  bool ok = false;
  OrderedJson value;
  bool found = false;
};

class AppFixture {
 public:
  // With `with_store` off, or when the store fails to open, `collector` stays null and no store is
  // put into the app's states.
  explicit AppFixture(bool with_store = true) {
    (void)ensure_app_directories(folders, default_app_data_dir(folders));
    settings = std::make_shared<SettingsState>(folders, load_settings(folders));
    app.states().settings.put(settings);
    if (with_store) {
      auto store = open_task_store(default_app_data_dir(folders) / "tasks.sqlite");
      if (store) {
        collector = std::make_shared<CollectorState>(std::move(*store));
        app.states().store.put(collector);
      }
    }
    subsystems.register_commands(registry);
  }
  // Members are destroyed after this body, so work still running in the pool must end first or it
  // would use a dead app or store.
  ~AppFixture() {
    pool.wait_idle();
  }

  CommandReply call(const std::string& name, OrderedJson payload = OrderedJson::object()) {
    // Shared with the callback, so the promise outlives this call even if get() returns while
    // set_value is still finishing on another thread.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto fut = done->get_future();
    InvokeRequest req{name, std::move(payload), "main", [done](bool ok, OrderedJson v) {
                        // A reply written as text reads as its value here.
                        done->set_value(CommandReply{ok, ok ? reply_value(v) : value_or_failure_text(ok, std::move(v)), true});
                      }};
    // An unknown command returns at once with `found` false. Waiting on the future would be wrong
    // here, as no handler runs to answer it.
    if (!dispatcher.dispatch(std::move(req))) return CommandReply{false, OrderedJson(command_not_found_text(name)), false};
    return fut.get();
  }

  // Applies one event "e<n>" of a task to the store.
  void add_task(const std::string& id, TaskEventKind kind = TaskEventKind::completed) {
    TaskEvent e;
    // Built from task and kind, so adding the same pair twice repeats the event id, while another
    // kind for that task gets its own.
    e.event_id = "ev-" + id + "-" + std::to_string(static_cast<int>(kind));
    e.task_id = id;
    e.occurred_at = now_rfc3339_ms();
    e.kind = kind;
    e.source = TaskSource::codex;
    e.title = "T " + id;
    // Needs an open store, as `collector` is dereferenced unchecked. The outcome of the apply is
    // dropped, so a test sees a failure only by reading the task back.
    collector->with_store([&](TaskStore& s) { (void)apply_task_event(s, e); });
  }

  // Must stay first: the references below bind into it, and the app, dispatcher and subsystems are
  // built from them in declaration order and destroyed in reverse.
  TestServices test_services;
  RecordingEventSink& events = test_services.events;
  TaskPool& pool = test_services.pool;
  Services& services = test_services.services;
  const platform::KnownFolders& folders = services.folders;
  AppHandle app{services};
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<CollectorState> collector;
  CommandDispatcher dispatcher{&app, app.states(), pool};
  CommandRegistry registry{dispatcher};
  Subsystems subsystems{subsystem_list(), services};
};

}  // namespace quillmoth::testing
