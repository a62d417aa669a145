// The command tests' dispatcher: test services, a workbench under the test's own folder
// (workbench_test_fixture.h) with the home folder as the known Profile folder, and calls
// that answer with the command's reply.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "seams/app_handle.h"
#include "test_services.h"
#include "base/util/json_types.h"
#include "ipc/command_table.h"
#include "fake/known_folders_fake.h"
#include "workbench/workbench_commands.h"
#include "failure_text.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::testing {

struct CommandReply {
  bool ok = false;
  OrderedJson value;
};

struct CommandHarness {
  WorkbenchDirs dirs;
  platform::FakeKnownFolders folders;
  quillmoth::testing::TestServices t;
  AppHandle app{t.services};
  CommandDispatcher dispatcher{&app, app.states(), t.pool};
  CommandRegistry registry{dispatcher};

  CommandHarness() { folders.home = dirs.home; }

  // The ports the workbench's registrations take, over this harness.
  WorkbenchPorts ports() { return {folders, dirs.app_dir, t.events, dirs.clock}; }

  // Dispatches `name` and gives its reply; an asynchronous command answers from the pool,
  // so the call waits for the pool to settle.
  CommandReply call(const std::string& name, OrderedJson payload = OrderedJson::object()) {
    CommandReply reply;
    InvokeRequest req{name, std::move(payload), "settings", [&](bool ok, OrderedJson v) { reply = {ok, quillmoth::testing::value_or_failure_text(ok, std::move(v))}; }};
    EXPECT_TRUE(dispatcher.dispatch(std::move(req))) << name;
    t.pool.wait_idle();
    return reply;
  }
};

}  // namespace quillmoth::workbench::testing
