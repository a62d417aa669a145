// The voice HUD window "voice-hud": created once and kept, shown, sized and placed at
// the bottom of the monitor the user works on after every announced session change,
// click-through except while it offers cancel or copy, never focused.
#pragma once

#include <functional>
#include <memory>

#include "platform/overlay_window.h"
#include "platform/event_loop.h"
#include "platform/screens.h"
#include "platform/window_host.h"
#include "voice/voice_ports.h"

namespace quillmoth::voice {

inline constexpr std::string_view kHudLabel = "voice-hud";

// The window settings the HUD is built with.
app_config::WindowSettings voice_hud_window_settings();

// Over the shell's windows, screens and loop and the overlay port (all outlive it); `view` reads the session (the
// service, once it exists).
class VoiceHud final : public HudSurface {
 public:
  VoiceHud(platform::WindowHost& windows, platform::Screens& screens, platform::EventLoop& loop,
           platform::OverlayWindows& overlay, std::function<std::optional<HudView>()> view);

  void sync() override;
  void prewarm() override;
  // Asks the main thread and waits up to 1 s (none when it does not answer in time).
  std::vector<std::uint64_t> own_window_ids() override;

  // The main-thread work of sync() and prewarm() (tests call them directly).
  void sync_window();
  Status create_window();

 private:
  platform::WindowHost& windows_;
  platform::Screens& screens_;
  platform::EventLoop& loop_;
  platform::OverlayWindows& overlay_;
  std::function<std::optional<HudView>()> view_;
  // What the HUD last showed (main thread); none before it was first shown.
  std::optional<std::pair<VoicePhase, std::optional<std::string>>> shown_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmoth::voice
