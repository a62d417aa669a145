#include "desktop/windows/app_windows.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include "app_config/app_description.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/pin_guard.h"
#include "fake/shell_fake.h"
#include "fake/window_system_fake.h"
#include "platform/known_folders.h"
#include "recording_event_sink.h"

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

// Some window managers focus a raised window, and the open menu closes when it loses the
// focus: while it is open the panel is not raised, and a leave of the panel (the pointer
// on its way into the menu) waits for the menu's closing.
TEST(AppWindows, WhileThePanelMenuIsOpenNoRaiseRunsAndTheLeaveWaitsForItsClosing) {
  WindowsFixture f;
  platform::FakePanelWindow panel;
  RecordingEventSink events;
  f.ctx.panel = &panel;
  f.ctx.events = &events;
  app_config::WindowSettings main;
  main.label = "main";
  main.visible = true;
  ASSERT_TRUE(f.shell.create_window(main));
  auto started = start_topmost_guard(f.ctx);  // pinned: the default
  ASSERT_TRUE(started) << started.error();
  auto pointer_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == "panel-pointer") out.push_back(e.payload);
    events.clear();
    return out;
  };
  auto raised_frame = [&] {
    panel.calls.clear();
    EXPECT_TRUE(place_main_window_for_mode(f.ctx, PanelLayout::pinned_peek, std::nullopt, std::nullopt));
    for (const auto& c : panel.calls)
      if (c.starts_with("frame")) return c.ends_with(" top");
    ADD_FAILURE() << "no frame was set";
    return false;
  };

  on_panel_pointer(f.ctx, true);
  EXPECT_EQ(pointer_events(), std::vector<std::string>{R"({"over":true})"});
  ASSERT_TRUE(f.shell.window_state(kPanelMenuLabel)) << "the first coming builds the menu";
  ASSERT_TRUE(f.shell.show_window(kPanelMenuLabel));
  on_panel_pointer(f.ctx, false);
  EXPECT_TRUE(pointer_events().empty());
  EXPECT_FALSE(raised_frame());
  panel.other_window_raised_over();
  EXPECT_EQ(panel.topmost_asserts, 0);

  hide_panel_menu_window(f.ctx);
  EXPECT_EQ(pointer_events(), std::vector<std::string>{R"({"over":false})"});
  EXPECT_TRUE(raised_frame());
  panel.other_window_raised_over();
  EXPECT_EQ(panel.topmost_asserts, 1);

  // With the menu closed every settled leave reaches the page.
  on_panel_pointer(f.ctx, true);
  on_panel_pointer(f.ctx, false);
  EXPECT_EQ(pointer_events(), (std::vector<std::string>{R"({"over":true})", R"({"over":false})"}));
}

}  // namespace
}  // namespace quillmoth::windows
