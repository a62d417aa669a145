#include "desktop/desktop_surfaces.h"
#include "desktop/desktop_surface_port.h"
#include "desktop/tray/tray_actions.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"

#include <gtest/gtest.h>

#include <future>

#include "base/util/json_types.h"
#include "app/app_commands.h"
#include "app/subsystem_list.h"
#include "test_services.h"
#include "app_config/app_description.h"
#include "app/app_run.h"
#include "ipc/command_table.h"
#include "seams/app_folder.h"
#include "fake/shell_fake.h"
#include "fake/window_system_fake.h"
#include "settings/settings_store.h"
#include "app/setup_wiring.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {

// The running application's surfaces over a fake shell and a fake panel window: the
// set-up steps of the guard and the tray, and the settings and launch effects that
// reach the windows through the handle's hooks.
class DesktopSurfacesTest : public ::testing::Test {
 protected:
  DesktopSurfacesTest() : description(*app_config::generate_app_context({})), shell(description) {
    const platform::KnownFolders& folders = test_services.services.folders;
    (void)ensure_app_directories(folders, default_app_data_dir(folders));
    app_config::WindowSettings main;
    main.label = "main";
    main.visible = true;
    EXPECT_TRUE(shell.create_window(main));
    auto owned = std::make_unique<platform::FakePanelWindow>();
    window = owned.get();
    window->monitors = {{"DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
    window->frame = {900, 500, 48, 48};
    surfaces = install_desktop_surfaces(app, std::move(owned));
    surfaces->ctx.show_delay = std::chrono::milliseconds(1);
    subsystems.register_commands(registry);
    EXPECT_TRUE(registry.problems().empty()) << registry.problems().front();
  }
  ~DesktopSurfacesTest() override {
    window->present = false;
    pool.wait_idle();
    close_desktop_surfaces(std::move(surfaces));
  }

  OrderedJson call(const std::string& name, OrderedJson payload) {
    std::promise<std::pair<bool, OrderedJson>> done;
    auto fut = done.get_future();
    EXPECT_TRUE(dispatcher.dispatch(InvokeRequest{name, std::move(payload), "main",
                                                  [&done](bool ok, OrderedJson v) { done.set_value({ok, std::move(v)}); }}));
    auto [ok, value] = fut.get();
    shell.drain();  // what a command left for the main thread, as the main loop would run it
    EXPECT_TRUE(ok) << name << ": " << value;
    return value;
  }

  app_config::ApplicationDescription description;
  platform::FakeShell shell;
  platform::FakePanelWindow* window = nullptr;
  testing::TestServices test_services{&shell};
  RecordingEventSink& events = test_services.events;
  TaskPool& pool = test_services.pool;
  AppHandle app{test_services.services, {"quillmoth_ai"}};
  CommandDispatcher dispatcher{&app, app.states(), pool};
  CommandRegistry registry{dispatcher};
  Subsystems subsystems{subsystem_list(), test_services.services};
  std::shared_ptr<DesktopSurfaces> surfaces;
};

TEST_F(DesktopSurfacesTest, SetupGuardsThePanelBuildsTheTrayAndHooksReachTheWindows) {
  EXPECT_EQ(app.states().surfaces.get(), surfaces);
  SetupSteps steps = real_setup_steps(app, subsystems);
  ASSERT_TRUE(steps.start_topmost_guard && steps.build_tray);
  PersistedSettings loaded = default_persisted_settings();
  loaded.app.always_on_top = false;
  ASSERT_TRUE(steps.open_task_store());
  steps.register_states(loaded);
  ASSERT_NE(app.settings(), nullptr);
  EXPECT_EQ(surfaces->ctx.settings, app.settings().get());

  ASSERT_TRUE(steps.start_topmost_guard());
  EXPECT_TRUE(window->keep_above);
  EXPECT_LT(window->frame.y, 10);  // docked on the top edge of the work area
  EXPECT_GT(window->frame.x, 10);
  ASSERT_TRUE(steps.build_tray());
  ASSERT_TRUE(shell.tray.has_value());
  ASSERT_TRUE(surfaces->tray->checks.has_value());
  EXPECT_FALSE(surfaces->tray->checks->focus);

  // Settings commands move the panel and keep the tray's checks in step.
  call("update_settings", OrderedJson{{"patch", {{"dockSide", "left"}}}});
  EXPECT_LT(window->frame.x, 10);  // now on the left edge
  call("set_focus", OrderedJson{{"enabled", true}});
  EXPECT_TRUE(surfaces->tray->checks->focus);
  call("update_settings", OrderedJson{{"patch", {{"alwaysOnTop", true}}}});
  EXPECT_TRUE(surfaces->ctx.pinned.load());

  // The panel commands act on the same surfaces.
  call("set_panel_pinned", OrderedJson{{"pinned", false}});
  EXPECT_FALSE(surfaces->ctx.pinned.load());
  call("set_panel_pinned", OrderedJson{{"pinned", true}});

  // The bind test reaches the panel through the port.
  ASSERT_NE(app.surfaces().desktop, nullptr);
  EXPECT_TRUE(app.surfaces().desktop->main_window_pinned());

  // A later launch with "--settings" opens the settings window.
  EXPECT_FALSE(shell.window_state("settings").has_value());
  on_second_instance(app, {"quillmoth_ai", "--settings"});
  shell.drain();
  EXPECT_TRUE(shell.window_state("settings").has_value());
}

TEST_F(DesktopSurfacesTest, TrayActionsReachTheApplication) {
  int quit_code = -1;
  app.process().quit = [&quit_code](int code) { quit_code = code; };
  SetupSteps steps = real_setup_steps(app, subsystems);
  ASSERT_TRUE(steps.open_task_store());
  steps.register_states(default_persisted_settings());
  ASSERT_TRUE(steps.build_tray());
  tray::handle_menu_action(*surfaces->tray, "quit");
  shell.drain();
  EXPECT_EQ(quit_code, 0);
}

}  // namespace
}  // namespace quillmoth
