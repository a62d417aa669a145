// The real tray on a display where no status-notifier host runs (plain Xvfb): building it
// must succeed quietly and the program must go on running its loop.
#include <gtest/gtest.h>

#include <chrono>

#include "app_config/app_description.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "settings/settings_store.h"
#include "test_env.h"
#include "desktop/tray/tray_actions.h"
#include "platform/known_folders.h"
#include "requirements.h"

namespace quillmoth::tray {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;

TEST(RealTray, StartsWithoutATrayHostAndKeepsItsChecks) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto description = app_config::generate_app_context(testing::page_assets("<!doctype html><html><body>t</body></html>"));
  ASSERT_TRUE(description) << description.error();
  platform::gtk::GtkShellOptions options;
  options.data_dir = testing::test_root() / "webview";
  options.program = "/opt/quillmoth/quillmoth_ai";
  auto shell = platform::gtk::GtkShell::create(*description, options);
  ASSERT_TRUE(shell) << shell.error();

  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings{*settings_folders};
  settings.with_lock([](PersistedSettings& s) { s.app.always_on_top = true; });
  windows::SurfaceContext ctx;
  ctx.shell = shell->get();
  ctx.tray = shell->get();
  ctx.settings = &settings;
  TrayState tray{ctx, {}, std::nullopt};
  auto built = build_tray(tray);
  ASSERT_TRUE(built) << built.error();
  pump_for(300ms);  // the indicator looks for a host on the session bus meanwhile
  ASSERT_TRUE(tray.checks);
  EXPECT_TRUE(tray.checks->pin);
  EXPECT_FALSE(tray.checks->mute);
  EXPECT_TRUE(ctx.tray->set_tray_tooltip("Quillmoth"));
  EXPECT_TRUE(ctx.tray->remove_tray());
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::tray
