/*
 * Turns the voice session's current state into one small overlay window. sync, prewarm and
 * own_window_ids post their work to the main loop; there create_window makes the window if its
 * label is missing, and sync_window reads the view, then either hides the window or sizes, places
 * and shows it. The view is read when the task runs, so a late sync draws the state of that moment
 * and not the one it was posted for. shown_ keeps the last drawn state, to tell when the drawing
 * must be renewed.
 */
#include "voice/voice_hud.h"

#include <algorithm>
#include <future>

#include "base/util/log.h"
#include "voice/hud_geometry.h"

namespace quillmoth::voice {

app_config::WindowSettings voice_hud_window_settings() {
  app_config::WindowSettings s;
  s.label = std::string(kHudLabel);
  s.url = "index.html?window=voice-hud";
  s.title = "Quillmoth Voice";
  s.width = 296;
  s.height = 72;
  s.resizable = false;
  // Built hidden, as sync_window shows it only after setting its size and place.
  s.visible = false;
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  // The paste keys go to the window in front, so the HUD must not take the focus from it.
  s.focus = false;
  s.focusable = false;
  s.shadow = false;
  s.kind = app_config::WindowKind::notification;
  s.skip_taskbar = true;
  s.background = app_config::Rgba{0, 0, 0, 0};
  s.initialization_script = "window.__QUILLMOTH_WINDOW__='voice-hud';";
  return s;
}

VoiceHud::VoiceHud(platform::WindowHost& windows, platform::Screens& screens, platform::EventLoop& loop,
                   platform::OverlayWindows& overlay,
                   std::function<std::optional<HudView>()> view)
    : windows_(windows), screens_(screens), loop_(loop), overlay_(overlay), view_(std::move(view)) {}

void VoiceHud::sync() {
  // The task may run after the HUD is gone; the weak pointer then fails to lock and this is not
  // touched.
  std::weak_ptr<bool> alive = alive_;
  loop_.run_on_main([this, alive] {
    if (alive.lock()) sync_window();
  });
}

void VoiceHud::prewarm() {
  std::weak_ptr<bool> alive = alive_;
  loop_.run_on_main([this, alive] {
    if (!alive.lock()) return;
    if (auto st = create_window(); !st) log::warn(kLogTarget, "voice-hud prewarm failed", {{"error", st.error()}});
  });
}

Status VoiceHud::create_window() {
  const auto labels = windows_.window_labels();
  if (std::find(labels.begin(), labels.end(), kHudLabel) != labels.end()) return {};
  if (auto st = windows_.create_window(voice_hud_window_settings()); !st) return st;
  (void)windows_.set_window_background(kHudLabel, {0, 0, 0, 0});
  (void)overlay_.set_click_through(kHudLabel, true);
  return {};
}

void VoiceHud::sync_window() {
  const std::optional<HudView> view = view_();
  const VoicePhase phase = view ? view->phase : VoicePhase::idle;
  const auto size = voice_hud_size(phase, view && view->text ? *view->text : std::string());
  if (!size) {
    if (windows_.window_state(kHudLabel)) {
      (void)overlay_.set_click_through(kHudLabel, true);
      (void)windows_.hide_window(kHudLabel);
    }
    // shown_ is kept while hidden: after an error, idle and then recording, the recording is
    // compared with the error and drawn afresh.
    return;
  }
  auto failed = [](const Error& e) { log::warn(kLogTarget, "show voice-hud failed", {{"error", e}}); };
  if (auto st = create_window(); !st) return failed(st.error());
  (void)overlay_.set_click_through(kHudLabel, !voice_hud_interactive(phase));
  auto monitor = screens_.window_monitor(kHudLabel);
  if (!monitor) return failed(monitor.error());
  std::optional<WorkArea> own;
  if (*monitor) {
    const auto& w = (*monitor)->work_area;
    // From a corner and a size to four edges: x 1920 with width 1920 gives a right edge of 3840.
    own = WorkArea{w.x, w.y, w.x + w.width, w.y + w.height};
  }
  const WorkArea area = voice_hud_area(view ? view->target : VoiceTargetContext{}, own);
  auto state = windows_.window_state(kHudLabel);
  // Falls back to 1 when the state or a positive scale is missing, which also keeps the divisions
  // below from dividing by zero.
  const double scale = state && state->scale_factor > 0 ? double(state->scale_factor) : 1.0;
  const HudFrame f = voice_hud_frame(*size, area, scale);
  // The shell places in logical pixels; X11's scale is a whole number, so this is exact.
  (void)windows_.set_window_size(kHudLabel, f.width / scale, f.height / scale);
  (void)windows_.set_window_position(kHudLabel, f.x / scale, f.y / scale);
  (void)windows_.set_always_on_top(kHudLabel, true);
  (void)windows_.show_window(kHudLabel);
  // A new state drawn over the one before (shown then, or before the HUD was last hidden)
  // keeps traces of it, its text and its button, under its translucent card; so does the
  // first, drawn as the page reads it and again as it is announced.
  auto now = std::pair{phase, view ? view->text : std::nullopt};
  if (!shown_ || *shown_ != now) overlay_.renew_drawing(kHudLabel);
  shown_ = std::move(now);
}

std::vector<std::uint64_t> VoiceHud::own_window_ids() {
  // Shared with the task, which may still set the answer after the wait below has given up and
  // this call has returned.
  auto answer = std::make_shared<std::promise<std::vector<std::uint64_t>>>();
  auto result = answer->get_future();
  std::weak_ptr<bool> alive = alive_;
  loop_.run_on_main([this, alive, answer] {
    std::vector<std::uint64_t> ids;
    if (alive.lock()) {
      for (std::string_view label : {"main", "panel-menu", "voice-hud"})
        if (auto id = overlay_.native_id(label)) ids.push_back(*id);
    }
    answer->set_value(std::move(ids));
  });
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return {};
  return result.get();
}

}  // namespace quillmoth::voice
