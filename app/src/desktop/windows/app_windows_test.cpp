#include "desktop/windows/app_windows.h"

#include <gtest/gtest.h>

#include "app_config/app_description.h"
#include "platform/fake/shell_fake.h"
#include "platform/known_folders.h"

namespace quillmoth::windows {
namespace {

struct WindowsFixture {
  app_config::ApplicationDescription description = *app_config::generate_app_context({});
  platform::FakeShell shell{description};
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings{*settings_folders};
  SurfaceContext ctx;
  WindowsFixture() {
    ctx.shell = &shell;
    ctx.settings = &settings;
    ctx.show_delay = std::chrono::hours(1);  // the delayed shows never come back to a gone fixture
  }
};

TEST(AppWindows, EachWindowGetsItsPageAndTheStartScriptThatNamesItsView) {
  WindowsFixture f;
  f.settings.with_lock([](PersistedSettings& s) { s.app.settings_theme = SettingsTheme::light; });
  // No login window: the confirmation opens the settings window first and is owned by it.
  auto confirm = open_account_confirm_window(f.ctx);
  ASSERT_TRUE(confirm) << confirm.error();
  ASSERT_TRUE(open_login_window(f.ctx));
  ASSERT_TRUE(show_panel_menu(f.ctx, PanelMenuAnchor::panel()));  // no panel: nothing to open beside

  EXPECT_EQ(f.shell.start_scripts.at("settings"),
            "window.__QUILLMOTH_WINDOW__='settings';window.__QUILLMOTH_SETTINGS_THEME__='light';");
  EXPECT_EQ(f.shell.start_scripts.at("account-confirm"),
            "window.__QUILLMOTH_WINDOW__='account-confirm';window.__QUILLMOTH_SETTINGS_THEME__='light';");
  EXPECT_EQ(f.shell.start_scripts.at("login"), "window.__QUILLMOTH_WINDOW__='login';");
  EXPECT_EQ(panel_menu_window_settings({0, 0}).initialization_script, "window.__QUILLMOTH_WINDOW__='panel-menu';");
  for (const char* label : {"settings", "account-confirm", "login"})
    EXPECT_EQ(f.shell.window_state(label)->url, std::string("index.html?window=") + label);
  auto settings = f.shell.window_state("settings");
  EXPECT_EQ(settings->min_width, 820);
  EXPECT_EQ(settings->min_height, 620);
  EXPECT_EQ(settings->theme, "light");
}

TEST(AppWindows, ThemeChangeReachesTheOpenSettingsWindowOnly) {
  WindowsFixture f;
  // Without the window nothing is asked of the shell.
  EXPECT_TRUE(apply_settings_window_theme(f.ctx, SettingsTheme::light));
  EXPECT_TRUE(f.shell.calls.empty());
  ASSERT_TRUE(open_settings_window(f.ctx));
  f.shell.calls.clear();
  ASSERT_TRUE(apply_settings_window_theme(f.ctx, SettingsTheme::light));
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"set_window_theme settings light",
                                                     "set_window_background settings 247,247,245,255"}));
}

}  // namespace
}  // namespace quillmoth::windows
