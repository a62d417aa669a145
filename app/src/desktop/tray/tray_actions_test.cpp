#include "desktop/tray/tray_actions.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include "app_config/app_description.h"
#include "fake/shell_fake.h"
#include "fake/window_system_fake.h"
#include "base/timestamps.h"
#include "recording_event_sink.h"
#include "platform/known_folders.h"

namespace quillmoth::tray {
namespace {

using namespace std::chrono;

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : description(*app_config::generate_app_context({})), shell(description), tray{ctx, {}, std::nullopt} {
    ctx.shell = &shell;
    ctx.tray = &shell;
    ctx.panel = &window;
    ctx.events = &events;
    ctx.settings = &settings;
    ctx.show_delay = milliseconds(30);
    ctx.post_to_main = [this](std::function<void()> f) { shell.run_on_main(std::move(f)); };
    tray.hooks.now = [] { return system_clock::time_point(sys_days(std::chrono::year{2025} / 3 / 1) + hours(10)); };
    tray.hooks.quit = [this](int code) { quit_code = code; };
    tray.hooks.apply_voice_settings = [this] { voice_applied = true; };
    app_config::WindowSettings main;
    main.label = "main";
    main.visible = true;
    EXPECT_TRUE(shell.create_window(main));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
  void settle() {
    std::this_thread::sleep_for(milliseconds(80));
    shell.drain();
  }

  app_config::ApplicationDescription description;
  platform::FakeShell shell;
  platform::FakePanelWindow window;
  RecordingEventSink events;
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings{*settings_folders};
  windows::SurfaceContext ctx;
  TrayState tray;
  int quit_code = -1;
  bool voice_applied = false;
};

TEST_F(TrayTest, BuildShowsTheIconAndTakesTheChecksFromTheSettings) {
  settings.with_lock([](PersistedSettings& s) {
    s.app.focus_mode = true;
    s.app.muted_until = "2025-03-01T12:00:00.000Z";
  });
  ASSERT_TRUE(build_tray(tray));
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "main");
  EXPECT_EQ(shell.tray->tooltip, "Quillmoth");
  EXPECT_EQ(*tray.checks, (TrayChecks{true, true, false, true}));
}

TEST_F(TrayTest, SwitchActionsSaveSetTheirCheckAndAnnounceTheChange) {
  ASSERT_TRUE(build_tray(tray));
  handle_menu_action(tray, "focus");
  handle_menu_action(tray, "dynamic-island");
  handle_menu_action(tray, "voice");
  settings.flush_saves();  // the tray's changes are written off the main thread
  auto saved = load_settings(*settings_folders);
  EXPECT_TRUE(saved.app.focus_mode);
  EXPECT_TRUE(saved.app.dynamic_island_compatible);
  EXPECT_TRUE(saved.app.voice.enabled);
  EXPECT_TRUE(voice_applied);
  EXPECT_TRUE(tray.checks->focus && tray.checks->dynamic_island);
  EXPECT_EQ(names(), (std::vector<std::string>{"settings-changed", "settings-changed", "settings-changed"}));
  // Exact ids only.
  events.clear();
  handle_menu_action(tray, "Pin");
  handle_menu_action(tray, "pin ");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(TrayTest, PinActionPinsBeforeAnnouncingAndUnpinKeepsTheFlag) {
  settings.with_lock([](PersistedSettings& s) { s.app.always_on_top = false; });
  handle_menu_action(tray, "pin");  // no tray built yet: still saves and announces
  EXPECT_TRUE(ctx.pinned.load());
  EXPECT_TRUE(window.keep_above);
  settings.flush_saves();
  EXPECT_TRUE(load_settings(*settings_folders).app.always_on_top);
  handle_menu_action(tray, "pin");
  settings.flush_saves();
  EXPECT_FALSE(load_settings(*settings_folders).app.always_on_top);
  EXPECT_TRUE(ctx.pinned.load());  // until the front end unpins the panel itself
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(TrayTest, MuteTogglesAnHourAndReplacesAnUnreadableValue) {
  ASSERT_TRUE(build_tray(tray));
  settings.with_lock([](PersistedSettings& s) { s.app.muted_until = "2025-03-02T09:00:00.000Z"; });
  handle_menu_action(tray, "mute");  // a mute running until tomorrow ends
  EXPECT_FALSE(settings.copy().app.muted_until);
  EXPECT_FALSE(tray.checks->mute);
  settings.with_lock([](PersistedSettings& s) { s.app.muted_until = "not a time"; });
  handle_menu_action(tray, "mute");
  EXPECT_EQ(settings.copy().app.muted_until, "2025-03-01T11:00:00.000Z");
  EXPECT_TRUE(tray.checks->mute);
}

TEST_F(TrayTest, QuitSettingsAndTaskList) {
  handle_menu_action(tray, "quit");
  EXPECT_EQ(quit_code, 0);
  handle_menu_action(tray, "settings");
  ASSERT_TRUE(shell.window_state("settings"));
  EXPECT_FALSE(shell.window_state("settings")->visible);  // built hidden
  settle();
  EXPECT_TRUE(shell.window_state("settings")->visible);   // shown after the delay
  EXPECT_EQ(shell.window_state("settings")->url, "index.html?window=settings");
  bool broadcast = false;
  tray.hooks.broadcast_tasks = [&] { broadcast = true; };
  handle_menu_action(tray, "view-tasks");
  EXPECT_TRUE(broadcast);
  EXPECT_EQ(window.frame.width, 440);
  EXPECT_EQ(events.events().back().name, "panel-layout");
  EXPECT_EQ(events.events().back().payload, "\"expanded\"");
}

TEST_F(TrayTest, ClicksToggleThePanelAndOpenTheMenuBesideTheIcon) {
  on_tray_icon_event(tray, {TrayClick::Button::left, true, false, std::nullopt});
  EXPECT_FALSE(shell.window_state("main")->visible);
  on_tray_icon_event(tray, {TrayClick::Button::left, false, false, std::nullopt});  // press: nothing
  on_tray_icon_event(tray, {TrayClick::Button::left, true, false, std::nullopt});
  EXPECT_TRUE(shell.window_state("main")->visible);
  // Right click at a 16 x 16 icon at the bottom: above it, centred on 24 x 24.
  on_tray_icon_event(tray, {TrayClick::Button::right, true, false, windows::Rect{1500, 1016, 16, 16}});
  shell.drain();
  auto menu = shell.window_state("panel-menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->x, 1500 + (24 - 260) / 2.0);
  EXPECT_EQ(menu->y, 1016 - 401 - 8);
  EXPECT_TRUE(events.events().empty());  // a new menu starts open
}

TEST_F(TrayTest, TheIconsOwnEntriesToggleAndOpenTheMenuAtThePointer) {
  tray.hooks.pointer = [] { return std::optional<windows::Point>(windows::Point{900, 500}); };
  ASSERT_TRUE(build_tray(tray));
  // A tray that reports the left click runs the toggle entry directly.
  EXPECT_EQ(shell.tray->click_item, std::optional<std::string>("toggle"));
  shell.tray_handler("toggle");
  EXPECT_FALSE(shell.window_state("main")->visible);
  shell.tray_handler("menu");
  shell.drain();
  auto menu = shell.window_state("panel-menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->x, 900 + (24 - 260) / 2.0);
  EXPECT_EQ(menu->y, 500 - 401 - 8);
}

TEST_F(TrayTest, MenuCommandsHideFirstAndReopenAnnounces) {
  hide_panel_menu(tray);  // no menu yet: nothing happens
  shell.drain();
  EXPECT_FALSE(shell.window_state("panel-menu"));
  popup_panel_menu(tray);
  shell.drain();
  settle();
  ASSERT_TRUE(shell.window_state("panel-menu")->visible);
  panel_menu_action(tray, "no-such-action");
  shell.drain();
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);
  popup_panel_menu(tray);
  shell.drain();
  EXPECT_TRUE(shell.window_state("panel-menu")->visible);
  EXPECT_EQ(names(), std::vector<std::string>{"panel-menu-opened"});
}

// A menu built a moment before the click (the pointer just came to the panel) has yet to
// draw: shown then, it would show black. It opens, announced, once its page has drawn,
// and a hide meanwhile calls that opening off.
TEST_F(TrayTest, AMenuWhosePageHasYetToDrawOpensOnceItHasUnlessHiddenMeanwhile) {
  ASSERT_TRUE(windows::prepare_panel_menu(ctx));
  shell.set_drawn("panel-menu", false);
  popup_panel_menu(tray);
  shell.drain();
  settle();
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);
  shell.set_drawn("panel-menu", true);
  settle();
  settle();
  EXPECT_TRUE(shell.window_state("panel-menu")->visible);
  EXPECT_EQ(names(), std::vector<std::string>{"panel-menu-opened"});

  hide_panel_menu(tray);
  shell.drain();
  shell.set_drawn("panel-menu", false);
  popup_panel_menu(tray);
  shell.drain();
  settle();
  hide_panel_menu(tray);
  shell.drain();
  shell.set_drawn("panel-menu", true);
  settle();
  settle();
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);
  EXPECT_EQ(names(), std::vector<std::string>{"panel-menu-opened"});
}

// The start builds the menu ahead, hidden; a click that still finds none (the tray's,
// right at start) builds it and shows it as soon as its page has drawn, not after the
// other windows' show delay, unannounced, unless it was hidden meanwhile.
TEST_F(TrayTest, AMenuBuiltAtTheClickShowsOnceDrawnWithoutTheShowDelay) {
  ctx.show_delay = hours(1);
  popup_panel_menu(tray);
  shell.drain();
  shell.set_drawn("panel-menu", false);
  settle();
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);
  shell.set_drawn("panel-menu", true);
  settle();
  settle();
  EXPECT_TRUE(shell.window_state("panel-menu")->visible);
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(shell.close_window("panel-menu"));
  popup_panel_menu(tray);
  shell.drain();
  hide_panel_menu(tray);
  shell.drain();
  settle();
  settle();
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);

  ASSERT_TRUE(shell.close_window("panel-menu"));
  windows::prepare_panel_menu_after(ctx, milliseconds(10));
  settle();
  ASSERT_TRUE(shell.window_state("panel-menu"));
  EXPECT_FALSE(shell.window_state("panel-menu")->visible);
}

TEST_F(TrayTest, AccountConfirmationOpensSettingsFirstWhenNoLoginWindow) {
  auto label = windows::open_account_confirm_window(ctx);
  ASSERT_TRUE(label) << label.error();
  EXPECT_TRUE(shell.window_state("settings"));
  auto confirm = shell.window_state(*label);
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(confirm->visible);  // handed back hidden
  EXPECT_EQ(confirm->title, "Quillmoth 账号确认");
  // A second call replaces the first instead of failing on the taken label.
  EXPECT_TRUE(windows::open_account_confirm_window(ctx));
}

}  // namespace
}  // namespace quillmoth::tray
