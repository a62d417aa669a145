#include "voice/voice_wiring.h"

#include "account/account_state.h"
#include "app/app_handle.h"
#include "base/paths.h"
#include "base/util/log.h"
#include "platform/gtk/gtk_overlay_windows.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "settings/settings_store.h"
#include "voice/voice_hud.h"

namespace quillmoth::voice {

namespace {

inline constexpr std::string_view kWaylandHotkeys = "无法启动全局快捷键监听线程：Wayland 会话不支持全局快捷键";

// Stands in where the keyboard layer is not built into this program (or the desktop
// offers no global key observation): it reports no key, and its start says why.
class UnavailableHotkeys final : public HotkeyListener {
 public:
  explicit UnavailableHotkeys(std::string why) : why_(std::move(why)) {}
  Status start(HotkeyChannel&) override { return why_.empty() ? Status{} : Status(fail(why_)); }
  void stop() override {}
  void set_bindings(bool, const std::vector<VoiceHotkeySpec>&, VoiceTriggerMode) override {}
  void start_capture() override {}
  void stop_capture() override {}
  void set_recording_active(bool) override {}
  void send_guard_key() override {}

 private:
  std::string why_;
};

// Until the window-in-front check is joined: nothing is known, so results are offered
// for copying in the HUD.
class UnknownTarget final : public TargetCheck {
 public:
  VoiceTargetContext classify() override { return {}; }
  bool editable(const std::vector<std::uint64_t>&) override { return false; }
};

class NoClipboard final : public TextDeliverer {
 public:
  PasteOutcome deliver(const std::string&, const DeliveryOptions&) override {
    return {PasteOutcome::Kind::failed, "写入剪贴板失败：剪贴板不可用"};
  }
  Status copy_only(const std::string&) override { return fail(std::string("写入剪贴板失败：剪贴板不可用")); }
};

// Everything the running service is built over, kept as the application's shared state.
struct VoiceRuntime {
  std::unique_ptr<platform::AudioCapture> audio_port;
  std::unique_ptr<VoiceAudio> audio;
  std::unique_ptr<ThreadTimerQueue> timers;
  std::unique_ptr<HotkeyListener> hotkeys;
  std::unique_ptr<TargetCheck> target;
  std::unique_ptr<TextDeliverer> deliverer;
  std::unique_ptr<platform::OverlayWindows> overlay;
  std::unique_ptr<VoiceHud> hud;
  std::shared_ptr<VoiceService> service;

  ~VoiceRuntime() {
    if (service) service->stop();
    service.reset();
    if (timers) timers->stop();
  }
};

std::shared_ptr<VoiceCommandTargets> command_targets() {
  static const auto targets = std::make_shared<VoiceCommandTargets>();
  return targets;
}

bool wayland_session(const platform::KnownFolders& folders) {
  if (auto t = folders.env("XDG_SESSION_TYPE"); t && *t == "wayland") return true;
  return folders.env("WAYLAND_DISPLAY").has_value() && !folders.env("DISPLAY").has_value();
}

}  // namespace

void register_voice_commands(CommandRegistry& registry) { register_voice_commands(registry, command_targets()); }

Status start_voice_service(AppHandle& app, const platform::KnownFolders& folders) {
  if (app.states().get<VoiceRuntime>()) return {};
  auto settings_state = app.settings();
  if (!settings_state) return fail(std::string(kServiceNotReady));
  auto rt = std::make_shared<VoiceRuntime>();
  rt->audio_port = platform::pulse::make_pulse_audio_capture();
  rt->audio = std::make_unique<VoiceAudio>(*rt->audio_port);
  rt->timers = std::make_unique<ThreadTimerQueue>();
  std::string why;
  if (wayland_session(folders)) {
    why = std::string(kWaylandHotkeys);
    log::warn(kLogTarget, "global voice hotkeys are not available in a Wayland session", {});
  }
  rt->hotkeys = std::make_unique<UnavailableHotkeys>(why);
  rt->target = std::make_unique<UnknownTarget>();
  rt->deliverer = std::make_unique<NoClipboard>();

  std::weak_ptr<VoiceRuntime> weak = rt;
  if (auto* gtk = dynamic_cast<platform::gtk::GtkShell*>(app.shell())) {
    rt->overlay = platform::gtk::make_gtk_overlay_windows(*gtk);
    rt->hud = std::make_unique<VoiceHud>(*gtk, *rt->overlay, [weak]() -> std::optional<HudView> {
      auto r = weak.lock();
      if (!r || !r->service) return std::nullopt;
      return r->service->hud_view();
    });
  }

  const AppSettings initial = get_settings(*settings_state).app;
  auto history = VoiceHistoryStore::open(current_cache_dir(), initial.history_retention_days, &app.events());
  VoiceServiceDeps deps{app.events(), app.pool(), *rt->timers, *rt->audio, *rt->hotkeys, *rt->target, *rt->deliverer,
                        rt->hud.get()};
  std::weak_ptr<SettingsState> weak_settings = settings_state;
  deps.settings = [weak_settings] {
    auto s = weak_settings.lock();
    return s ? get_settings(*s).app : AppSettings{};
  };
  std::weak_ptr<account::AccountState> account = app.states().get<account::AccountState>();
  deps.transcribe = [account](std::string wav, const std::optional<std::string>& hint, std::stop_token cancel) {
    auto state = account.lock();
    return transcribe_recording(state.get(), std::move(wav), hint, std::move(cancel));
  };
  rt->service = VoiceService::create(std::move(deps), std::move(history));
  app.states().put(rt);
  command_targets()->set(rt->service);
  app.surfaces().apply_voice_settings = [weak] {
    if (auto r = weak.lock(); r && r->service) r->service->apply_voice_settings();
  };
  return rt->service->start();
}

void stop_voice_service(AppHandle& app) {
  if (auto rt = app.states().get<VoiceRuntime>()) {
    command_targets()->set(nullptr);
    if (rt->service) rt->service->stop();
  }
}

}  // namespace quillmoth::voice
