#include "desktop/windows/app_windows.h"
#include "settings/settings_store.h"

#include <functional>
#include <thread>

#include "base/util/log.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/native_surface.h"
#include "ipc/event_table.h"

namespace quillmoth::windows {

namespace {

constexpr app_config::Rgba kTransparent{0, 0, 0, 0};
// A window whose page has yet to draw is looked at again this often, and shown after the
// longest wait anyway (a page that draws nothing at all).
constexpr std::chrono::milliseconds kDrawnPoll{40};
constexpr std::chrono::milliseconds kLongestDrawnWait{4000};

// On the main thread after `after`: shows and focuses the window unless it is visible, or
// `wanted` says a later call took over. A transparent window whose page has yet to draw
// would show black, so it is looked at again every kDrawnPoll until it has drawn or
// `until` has come. `shown` follows the show.
void show_when_drawn(SurfaceContext& ctx, std::string label, std::chrono::milliseconds after,
                     std::chrono::steady_clock::time_point until, std::function<bool()> wanted = {},
                     std::function<void()> shown = {}) {
  ctx.later.run_after(after, [&ctx, label = std::move(label), until, wanted = std::move(wanted),
                              shown = std::move(shown)]() mutable {
    ctx.run_on_main([&ctx, label = std::move(label), until, wanted = std::move(wanted), shown = std::move(shown)]() mutable {
      if (!ctx.shell || (wanted && !wanted())) return;
      auto state = ctx.shell->window_state(label);
      if (!state || state->visible) return;
      if (!state->drawn && std::chrono::steady_clock::now() < until)
        return show_when_drawn(ctx, std::move(label), kDrawnPoll, until, std::move(wanted), std::move(shown));
      (void)ctx.shell->show_window(label);
      (void)ctx.shell->focus_window(label);
      if (shown) shown();
    });
  });
}

std::string page(std::string_view label) { return "index.html?window=" + std::string(label); }

std::string_view theme_word(SettingsTheme t) { return t == SettingsTheme::dark ? "dark" : "light"; }

SettingsTheme current_theme(SurfaceContext& ctx, SettingsTheme fallback) {
  if (!ctx.settings) return fallback;
  return ctx.settings->with_lock([](PersistedSettings& s) { return s.app.settings_theme; });
}

bool exists(SurfaceContext& ctx, std::string_view label) {
  return ctx.shell && ctx.shell->window_state(label).has_value();
}

// Un-minimize, show and focus; a failed un-minimize counts only when `strict`.
Status bring_back(SurfaceContext& ctx, std::string_view label, bool strict) {
  auto state = ctx.shell->window_state(label);
  if (state && state->minimized) {
    // The shell's show also de-iconifies; nothing else to ask for first.
  } else if (!state && strict) {
    return fail(state.error());
  }
  if (auto st = ctx.shell->show_window(label); !st) return st;
  return ctx.shell->focus_window(label);
}

app_config::WindowSettings base(std::string_view label, std::string title, double w, double h) {
  app_config::WindowSettings s;
  s.label = std::string(label);
  s.url = page(label);
  s.title = std::move(title);
  s.width = w;
  s.height = h;
  s.visible = false;
  return s;
}

}  // namespace

app_config::Rgba settings_background(SettingsTheme theme) {
  return theme == SettingsTheme::dark ? app_config::Rgba{25, 26, 27, 255} : app_config::Rgba{247, 247, 245, 255};
}

std::string window_start_script(std::string_view label, std::optional<SettingsTheme> theme) {
  std::string s = "window.__QUILLMOTH_WINDOW__='" + std::string(label) + "';";
  if (theme) s += "window.__QUILLMOTH_SETTINGS_THEME__='" + std::string(theme_word(*theme)) + "';";
  return s;
}

app_config::WindowSettings settings_window_settings(SettingsTheme theme) {
  auto s = base(kSettingsLabel, "Quillmoth 设置", 960, 700);
  s.center = true;
  s.min_width = 820;
  s.min_height = 620;
  s.background = settings_background(theme);
  s.theme = std::string(theme_word(theme));
  s.initialization_script = window_start_script(kSettingsLabel, theme);
  // The settings' sections (the usage view's months of rows, the workbench, the
  // interface font's many glyphs) leave tens of MB in a web process; in one of its own
  // they go when the window closes, and the panel's process stays small.
  s.own_page_process = true;
  return s;
}

app_config::WindowSettings login_window_settings(std::optional<std::string> opener) {
  auto s = base(kLoginLabel, "登录 Quillmoth", 680, 440);
  s.parent = std::move(opener);
  s.center = true;
  s.resizable = false;
  s.maximizable = false;
  s.decorations = false;
  s.transparent = true;
  s.shadow = false;
  s.background = kTransparent;
  s.initialization_script = window_start_script(kLoginLabel, std::nullopt);
  return s;
}

app_config::WindowSettings account_confirm_window_settings(const std::string& owner, SettingsTheme theme) {
  auto s = base(kAccountConfirmLabel, "Quillmoth 账号确认", 480, 480);
  s.center = true;
  s.resizable = false;
  s.maximizable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.focus = true;
  s.skip_taskbar = true;
  s.shadow = false;
  s.background = kTransparent;
  s.parent = owner;
  s.initialization_script = window_start_script(kAccountConfirmLabel, theme);
  return s;
}

app_config::WindowSettings panel_menu_window_settings(Point at) {
  auto s = base(kPanelMenuLabel, "Quillmoth", kMenuWidth, kMenuHeight);
  s.x = at.x;
  s.y = at.y;
  s.resizable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.focus = true;
  s.skip_taskbar = true;
  s.shadow = false;
  // A tool window, not a pop-up menu: window managers may not focus those, and the menu
  // closes on Escape and when it loses the focus.
  s.kind = app_config::WindowKind::utility;
  s.background = kTransparent;
  s.initialization_script = window_start_script(kPanelMenuLabel, std::nullopt);
  return s;
}

app_config::WindowSettings work_usage_window_settings(SettingsTheme theme, std::optional<std::string> opener) {
  auto s = base(kWorkUsageLabel, "Codex Work 用量", 720, 460);
  s.min_width = 520;
  s.min_height = 360;
  s.center = true;
  s.background = settings_background(theme);
  s.theme = std::string(theme_word(theme));
  s.initialization_script = window_start_script(kWorkUsageLabel, theme);
  s.parent = std::move(opener);
  return s;
}

void update_settings_window_background(SurfaceContext& ctx, bool dark) {
  if (!exists(ctx, kSettingsLabel)) return;
  if (auto st = ctx.shell->set_window_background(kSettingsLabel, settings_background(dark ? SettingsTheme::dark
                                                                                          : SettingsTheme::light));
      !st)
    log::debug("windows::app_windows", "could not update the settings window background", {{"error", st.error()}});
}

Status apply_settings_window_theme(SurfaceContext& ctx, SettingsTheme theme) {
  if (!exists(ctx, kSettingsLabel)) return {};
  Status st = ctx.shell->set_window_theme(kSettingsLabel, theme_word(theme));
  update_settings_window_background(ctx, theme == SettingsTheme::dark);
  return st;
}

Status open_settings_window(SurfaceContext& ctx) {
  if (!ctx.shell) return fail("no desktop shell");
  if (exists(ctx, kSettingsLabel)) return bring_back(ctx, kSettingsLabel, false);
  const SettingsTheme theme = current_theme(ctx, SettingsTheme::dark);
  if (auto st = ctx.shell->create_window(settings_window_settings(theme)); !st) return st;
  update_settings_window_background(ctx, theme == SettingsTheme::dark);
  show_window_later(ctx, std::string(kSettingsLabel));
  return {};
}

Status open_login_window(SurfaceContext& ctx, std::optional<std::string> opener) {
  if (!ctx.shell) return fail("no desktop shell");
  if (exists(ctx, kLoginLabel)) return bring_back(ctx, kLoginLabel, true);
  if (auto st = ctx.shell->create_window(login_window_settings(std::move(opener))); !st) return st;
  show_window_later(ctx, std::string(kLoginLabel));
  return {};
}

Status open_work_usage_window(SurfaceContext& ctx, std::optional<std::string> opener) {
  if (!ctx.shell) return fail("no desktop shell");
  if (exists(ctx, kWorkUsageLabel)) return bring_back(ctx, kWorkUsageLabel, true);
  if (auto st = ctx.shell->create_window(work_usage_window_settings(current_theme(ctx, SettingsTheme::dark),
                                                                    std::move(opener)));
      !st)
    return st;
  show_window_later(ctx, std::string(kWorkUsageLabel));
  return {};
}

Result<std::string> open_account_confirm_window(SurfaceContext& ctx) {
  if (!ctx.shell) return fail("no desktop shell");
  std::string owner(kLoginLabel);
  if (!exists(ctx, kLoginLabel)) {
    if (auto st = open_settings_window(ctx); !st) return fail(st.error());
    owner = std::string(kSettingsLabel);
    if (!exists(ctx, kSettingsLabel)) return fail("window not found");
  }
  if (auto st = bring_back(ctx, owner, true); !st) return fail(st.error());
  // Labels are unique in the shell: a confirmation left from an earlier call is replaced.
  if (exists(ctx, kAccountConfirmLabel)) (void)ctx.shell->close_window(kAccountConfirmLabel);
  if (auto st = ctx.shell->create_window(account_confirm_window_settings(owner, current_theme(ctx, SettingsTheme::dark)));
      !st)
    return fail(st.error());
  return std::string(kAccountConfirmLabel);
}

Status show_panel_menu(SurfaceContext& ctx, const PanelMenuAnchor& anchor) {
  if (!ctx.shell || !ctx.has_panel()) return {};
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return {};
  Point at;
  if (anchor.beside_panel) {
    auto rect = ctx.panel->outer_rect();
    if (!rect) return fail(rect.error());
    const double s = (*area)->scale;
    Rect panel{rect->x / s, rect->y / s, rect->width / s, rect->height / s};
    DockSide side = ctx.pinned.load()
                        ? DockSide::top
                        : nearest_dock_side(**area, {panel.x + panel.width / 2, panel.y + panel.height / 2});
    at = panel_menu_position(**area, panel, side);
  } else {
    auto scale = ctx.panel->scale_factor();
    if (!scale) return fail(scale.error());
    Rect r = anchor.rect;
    if (anchor.physical) r = {r.x / *scale, r.y / *scale, r.width / *scale, r.height / *scale};
    at = tray_menu_position(**area, r);
  }
  // Only a pointer on the panel as the menu opens has a leave the page will miss.
  ctx.menu_leave_owed = ctx.pointer_over_panel.load();
  const std::uint64_t opening = ++ctx.menu_openings;
  // Hidden or opened again before a menu whose page has yet to draw is shown: that call
  // decides.
  auto still_wanted = [&ctx, opening] { return ctx.menu_openings.load() == opening; };
  if (exists(ctx, kPanelMenuLabel)) {
    if (auto st = ctx.shell->set_window_position(kPanelMenuLabel, at.x, at.y); !st) return st;
    (void)ctx.shell->set_always_on_top(kPanelMenuLabel, true);
    auto state = ctx.shell->window_state(kPanelMenuLabel);
    if (!state) return fail(state.error());
    // Built a moment ago (the click came as the app started): shown once its page has drawn.
    if (!state->drawn) {
      show_when_drawn(ctx, std::string(kPanelMenuLabel), kDrawnPoll,
                      std::chrono::steady_clock::now() + kLongestDrawnWait, still_wanted,
                      [&ctx] { ctx.emit(events::kPanelMenuOpened, nullptr); });
      return {};
    }
    if (auto st = ctx.shell->show_window(kPanelMenuLabel); !st) return st;
    if (auto st = ctx.shell->focus_window(kPanelMenuLabel); !st) return st;
    ctx.emit(events::kPanelMenuOpened, nullptr);
    return {};
  }
  if (auto st = ctx.shell->create_window(panel_menu_window_settings(at)); !st) return st;
  // Not after the other windows' show delay: a menu answers its click as soon as its page
  // has drawn (what the delay waits for). Its new page starts open, unannounced.
  show_when_drawn(ctx, std::string(kPanelMenuLabel), kDrawnPoll, std::chrono::steady_clock::now() + kLongestDrawnWait,
                  still_wanted);
  return {};
}

Status prepare_panel_menu(SurfaceContext& ctx) {
  if (!ctx.shell) return fail("no desktop shell");
  if (exists(ctx, kPanelMenuLabel)) return {};
  // Placed where it opens, when it opens.
  return ctx.shell->create_window(panel_menu_window_settings({0, 0}));
}

void prepare_panel_menu_after(SurfaceContext& ctx, std::chrono::milliseconds delay) {
  ctx.later.run_after(delay, [&ctx] {
    ctx.run_on_main([&ctx] {
      if (!ctx.shell || !ctx.has_panel()) return;
      if (auto menu = prepare_panel_menu(ctx); !menu)
        log::warn("windows::app_windows", "the panel menu could not be prepared", {{"error", menu.error()}});
    });
  });
}

namespace {

void pass_owed_leave(SurfaceContext& ctx) {
  if (!ctx.menu_leave_owed.exchange(false)) return;
  ctx.emit(events::kPanelPointer, nlohmann::ordered_json{{"over", false}});
}

}  // namespace

bool panel_menu_visible(SurfaceContext& ctx) {
  if (!ctx.shell) return false;
  return ctx.shell->window_visible(kPanelMenuLabel);
}

void hide_panel_menu_window(SurfaceContext& ctx) {
  ++ctx.menu_openings;  // an opening still waiting for its page is called off
  if (!exists(ctx, kPanelMenuLabel)) return;
  (void)ctx.shell->hide_window(kPanelMenuLabel);
  if (!ctx.pointer_over_panel.load()) pass_owed_leave(ctx);
}

void on_panel_pointer(SurfaceContext& ctx, bool over) {
  ctx.pointer_over_panel = over;
  if (over) {
    ctx.emit(events::kPanelPointer, nlohmann::ordered_json{{"over", true}});
    // The menu missing only costs its first opening the wait for its page.
    if (!ctx.shell) return;
    if (auto menu = prepare_panel_menu(ctx); !menu)
      log::warn("windows::app_windows", "the panel menu could not be prepared", {{"error", menu.error()}});
    return;
  }
  if (panel_menu_visible(ctx)) {
    ctx.menu_leave_owed = true;
    return;
  }
  ctx.menu_leave_owed = false;
  ctx.emit(events::kPanelPointer, nlohmann::ordered_json{{"over", false}});
}

void show_window_later(SurfaceContext& ctx, std::string label) {
  show_when_drawn(ctx, std::move(label), ctx.show_delay, std::chrono::steady_clock::now() + kLongestDrawnWait);
}

}  // namespace quillmoth::windows
