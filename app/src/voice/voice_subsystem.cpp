#include "voice/voice_subsystem.h"

#include "account/account_state.h"
#include "base/util/log.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_overlay_windows.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/injected_keys.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_input_ports.h"
#include "settings/settings_store.h"
#include "voice/hotkey_commands.h"
#include "voice/voice_commands.h"
#include "voice/voice_service.h"
#include "voice/voice_hud.h"
#include "voice/voice_wiring.h"

namespace quillmoth::voice {

namespace {

// The hotkey listener with the keyboard it observes, kept together: the commands share
// the listener and may hold it past the subsystem.
struct KeyboardListener {
  explicit KeyboardListener(std::unique_ptr<platform::GlobalKeyboard> kb, std::optional<std::string> unavailable)
      : keyboard(std::move(kb)), listener(keyboard.get(), std::move(unavailable)) {}
  std::unique_ptr<platform::GlobalKeyboard> keyboard;
  HotkeyListener listener;
};

class VoiceSubsystem final : public Subsystem {
 public:
  // Runs on the main thread, before the event loop: the GTK clipboard is made here.
  explicit VoiceSubsystem(Services& services) {
    std::unique_ptr<platform::GlobalKeyboard> keyboard;
    std::optional<std::string> unavailable;
    if (services.shell) {
      auto made = platform::make_x11_global_keyboard(own_keys_);
      if (made) {
        keyboard = std::move(*made);
      } else {
        unavailable = made.error();
      }
      platform::Shell* shell = services.shell;
      clipboard_ = platform::gtk::make_gtk_clipboard([shell](std::function<void()> task) {
        shell->run_on_main(std::move(task));
      });
    } else {
      unavailable = "没有图形桌面，全局快捷键不可用";
      clipboard_ = make_no_clipboard();
    }
    auto both = std::make_shared<KeyboardListener>(std::move(keyboard), std::move(unavailable));
    listener_ = std::shared_ptr<HotkeyListener>(both, &both->listener);
  }
  ~VoiceSubsystem() override { stop(); }

  void register_commands(CommandRegistry& registry) override {
    register_voice_commands(registry, targets_, clipboard_);
    register_voice_input_commands(registry, listener_, clipboard_);
  }

  Status start(Services& services) override {
    if (service_) return {};
    auto settings_state = services.states.settings.get();
    if (!settings_state) return fail(std::string(kServiceNotReady));
    audio_port_ = platform::pulse::make_pulse_audio_capture();
    audio_ = std::make_unique<VoiceAudio>(*audio_port_);
    timers_ = std::make_unique<ThreadTimerQueue>();
    if (services.shell) {
      auto probe = std::shared_ptr<platform::ForegroundProbe>(platform::make_x11_foreground_probe());
      auto keys = platform::make_x11_key_synthesizer(own_keys_);
      hotkeys_ = make_listener_hotkeys(listener_);
      if (probe && keys) {
        target_ = make_probe_target(probe);
        deliverer_ = make_paste_deliverer(clipboard_, std::move(keys), probe);
      }
    } else {
      hotkeys_ = make_unavailable_hotkeys("");
    }
    if (!target_) target_ = make_unknown_target();
    if (!deliverer_) deliverer_ = make_no_clipboard_deliverer();

    if (auto* gtk = dynamic_cast<platform::gtk::GtkShell*>(services.shell)) {
      overlay_ = platform::gtk::make_gtk_overlay_windows(*gtk);
      hud_ = std::make_unique<VoiceHud>(*gtk, *overlay_, [this]() -> std::optional<HudView> {
        auto s = targets_->service();
        if (!s) return std::nullopt;
        return s->hud_view();
      });
    }

    const AppSettings initial = get_settings(*settings_state).app;
    auto history =
        VoiceHistoryStore::open(services.cache_dir.get(), initial.history_retention_days, &services.events);
    VoiceServiceDeps deps{services.events, services.pool, *timers_, *audio_, *hotkeys_, *target_, *deliverer_,
                          hud_.get()};
    std::weak_ptr<SettingsState> weak_settings = settings_state;
    deps.settings = [weak_settings] {
      auto s = weak_settings.lock();
      return s ? get_settings(*s).app : AppSettings{};
    };
    Services* svc = &services;
    deps.transcribe = [svc](std::string wav, const std::optional<std::string>& hint, std::stop_token cancel) {
      auto account = svc->states.account.get();
      return transcribe_recording(account.get(), std::move(wav), hint, std::move(cancel));
    };
    service_ = VoiceService::create(std::move(deps), std::move(history));
    targets_->set(service_);
    std::weak_ptr<VoiceCommandTargets> weak_targets = targets_;
    services.hooks.apply_voice_settings = [weak_targets] {
      if (auto t = weak_targets.lock()) {
        if (auto s = t->service()) s->apply_voice_settings();
      }
    };
    return service_->start();
  }

  void stop() override {
    targets_->set(nullptr);
    if (service_) service_->stop();
    service_.reset();
    if (timers_) timers_->stop();
    hud_.reset();
    overlay_.reset();
    deliverer_.reset();
    target_.reset();
    hotkeys_.reset();
    audio_.reset();
    audio_port_.reset();
  }

 private:
  std::shared_ptr<platform::InjectedKeys> own_keys_ = std::make_shared<platform::InjectedKeys>();
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<HotkeyListener> listener_;
  std::shared_ptr<VoiceCommandTargets> targets_ = std::make_shared<VoiceCommandTargets>();
  std::unique_ptr<platform::AudioCapture> audio_port_;
  std::unique_ptr<VoiceAudio> audio_;
  std::unique_ptr<ThreadTimerQueue> timers_;
  std::unique_ptr<HotkeyPort> hotkeys_;
  std::unique_ptr<TargetCheck> target_;
  std::unique_ptr<TextDeliverer> deliverer_;
  std::unique_ptr<platform::OverlayWindows> overlay_;
  std::unique_ptr<VoiceHud> hud_;
  std::shared_ptr<VoiceService> service_;
};

}  // namespace

std::unique_ptr<Subsystem> make_voice_subsystem(Services& services) {
  return make_subsystem<VoiceSubsystem>(services);
}

}  // namespace quillmoth::voice
