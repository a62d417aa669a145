// Hiding and showing the panel through the tray, as a user does it under a real window
// manager: the panel comes back where it was and nothing is saved.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_run.h"
#include "desktop/desktop_surfaces.h"
#include "desktop/tray/tray_actions.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "display_test_support.h"
#include "base/paths.h"
#include "platform/gtk/gtk_shell.h"
#include "settings/settings_store.h"
#include "test_env.h"
#include "platform/known_folders.h"
#include "requirements.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::WindowManager;

// One dock position to try: whether the panel is pinned, and how far along the top edge it sits,
// which the test expects to read back as the window's x.
struct Case {
  bool pinned;
  double along;
};

class TrayToggle : public ::testing::TestWithParam<Case> {};

// Seeds the settings file, starts the real application on it, then sends the same left click twice
// and compares the panel's position and the settings file with what they were before the first
// click.
TEST_P(TrayToggle, HideAndShowPutThePanelBackAndSaveNothing) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  WindowManager wm;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm.running());
  PersistedSettings start = default_persisted_settings();
  start.app.always_on_top = GetParam().pinned;
  start.app.dock_side = DockSide::top;
  start.monitor_docks["screen"] = MonitorDock{DockSide::top, GetParam().along};
  const auto folders = platform::make_system_known_folders();
  // Has to be on disk before the application is created, so that it starts from this dock.
  ASSERT_TRUE(save_settings_checked(*folders, start));

  auto created = Application::create(
      RunOptions{{"quillmoth_ai"}, testing::page_assets("<!doctype html><p>panel</p>"), /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  Application& app = *created->release();  // monitors run for the life of the process
  ASSERT_TRUE(app.setup());
  GtkWindow* panel = app.shell().native_window("main");
  auto position = [&] {
    int x = 0, y = 0;
    gtk_window_get_position(panel, &x, &y);
    return std::pair{x, y};
  };
  // Being mapped is not enough, since the window may still have to move to its dock, so the wait
  // also asks for the expected x. Both parameters are whole numbers, which makes comparing int
  // with double exact.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel)) && position().first == GetParam().along; },
                         5s))
      << position().first;
  pump_for(600ms);  // the window manager's own placement and the re-anchor settle
  const auto before = position();
  // Read after start-up has settled, so writes made while starting do not count.
  const std::string saved = testing::read_file(settings_file_path(*folders));

  auto surfaces = app.handle().states().surfaces.get();
  ASSERT_TRUE(surfaces);
  const tray::TrayClick left{tray::TrayClick::Button::left, true, false, std::nullopt};
  tray::on_tray_icon_event(*surfaces->tray, left);
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(panel)); }, 3s));
  pump_for(400ms);
  tray::on_tray_icon_event(*surfaces->tray, left);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel)); }, 3s));
  pump_for(1200ms);  // longer than the re-anchor delay

  EXPECT_EQ(position(), before);
  EXPECT_EQ(testing::read_file(settings_file_path(*folders)), saved);
  // The text comparison begins with the file as it was after start-up; this one goes back to the
  // seeded value, so it also catches a start that moved the dock.
  EXPECT_EQ(load_settings(*folders).monitor_docks.at("screen").along, GetParam().along);
}

INSTANTIATE_TEST_SUITE_P(Docks, TrayToggle, ::testing::Values(Case{false, 700}, Case{true, 936}),
                         [](const auto& info) { return info.param.pinned ? "Pinned" : "DockedAtTheTop"; });

}  // namespace
}  // namespace quillmoth
