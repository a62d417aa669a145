// The real application started in a display test with the built-in front end: its panel is
// docked at the top of the screen, 300 px from the left, and is not kept above other
// windows, so the window manager places and stacks it as it would any other window; or,
// pinned, at the top centre and kept above them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_run.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"
#include "seams/app_handle.h"

namespace quillmoth::testing {

// Saves those settings (the dock for the monitor of that name; `pinned`: always on top),
// creates and sets up the application and waits until the panel's page has loaded. The
// application is never destroyed: its monitors run for the life of the test program. Fails
// the running test, fatally, when a step fails (wrap the call in ASSERT_NO_FATAL_FAILURE).
inline void start_docked_app(Application*& app, const std::string& monitor = "screen", bool pinned = false) {
  PersistedSettings start = default_persisted_settings();
  start.app.always_on_top = pinned;
  start.monitor_docks[monitor] = MonitorDock{DockSide::top, 300};
  ASSERT_TRUE(save_settings_checked(*platform::make_system_known_folders(), start));
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  app = created->release();
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(wait_loaded(app->shell().native_webview("main")));
}

}  // namespace quillmoth::testing
