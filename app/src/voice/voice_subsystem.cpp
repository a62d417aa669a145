#include "voice/voice_subsystem.h"

#include <cstdlib>
#include <thread>

#include "account/account_state.h"
#include "base/paths.h"
#include "base/service_thread.h"
#include "base/util/log.h"
#include "seams/app_folder.h"
#include "settings/settings_store.h"
#include "tasks/relink_notice.h"
#include "voice/hotkey_commands.h"
#include "voice/voice_commands.h"
#include "voice/voice_service.h"
#include "voice/voice_hud.h"
#include "voice/voice_wiring.h"
#include "voice/speech_request.h"
#include "voice/voice_timers.h"

namespace quillmoth::voice {

namespace {

// The hotkey listener with the keyboard it observes, kept together: the commands share
// the listener and may hold it past the subsystem.
struct KeyboardListener {
  KeyboardListener(std::shared_ptr<platform::GlobalKeyboard> kb, std::optional<std::string> unavailable)
      : keyboard(std::move(kb)), listener(keyboard.get(), std::move(unavailable)) {}
  std::shared_ptr<platform::GlobalKeyboard> keyboard;
  HotkeyListener listener;
};

// Over the voice ports of the services and the shell's windows, screens and loop; without a
// display the stand-ins of voice_wiring.h take the places of the missing ports.
class VoiceSubsystem final : public Subsystem {
 public:
  explicit VoiceSubsystem(Services& services) : ports_(services.ports.voice) {
    std::optional<std::string> unavailable;
    if (!ports_.keyboard) unavailable = ports_.keyboard_unavailable;
    clipboard_ = ports_.clipboard ? ports_.clipboard : make_no_clipboard();
    auto both = std::make_shared<KeyboardListener>(ports_.keyboard, std::move(unavailable));
    listener_ = std::shared_ptr<HotkeyListener>(both, &both->listener);
    if (auto program = running_program_path()) {
      const char* path = ::getenv("PATH");
      listener_->set_voice_command(voice_command_for(*program, path ? std::optional<std::string>(path) : std::nullopt));
    }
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
    if (!ports_.microphone) return fail(std::string("no audio capture"));
    audio_ = std::make_unique<VoiceAudio>(*ports_.microphone);
    timers_ = std::make_unique<ThreadTimerQueue>();
    const ShellParts& shell = services.ports.shell;
    if (shell) {
      hotkeys_ = make_listener_hotkeys(listener_);
      if (ports_.foreground && ports_.keys) {
        target_ = make_probe_target(ports_.foreground);
        deliverer_ = make_paste_deliverer(clipboard_, ports_.keys, ports_.foreground);
      }
    } else {
      hotkeys_ = make_unavailable_hotkeys("");
    }
    if (!target_) target_ = make_unknown_target();
    if (!deliverer_) deliverer_ = make_no_clipboard_deliverer();

    if (shell && ports_.overlays) {
      hud_ = std::make_unique<VoiceHud>(*shell.windows, *shell.screens, *shell.loop, *ports_.overlays,
                                        [this]() -> std::optional<HudView> {
                                          auto s = targets_->service();
                                          if (!s) return std::nullopt;
                                          return s->hud_view();
                                        });
    }

    const AppSettings initial = get_settings(*settings_state).app;
    VoiceHistoryStore history;  // opened on a thread of its own, below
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
    services.hooks.toggle_voice_recording = [weak_targets] {
      if (auto t = weak_targets.lock()) {
        if (auto s = t->service()) s->toggle_recording();
      }
    };
    open_history_in_background(services, initial.history_retention_days);
    return service_->start();
  }

  // The history's database, opened (and on a first start created) on a thread of its own,
  // given to the service when it is open: the start must not wait on its synced writes,
  // nor the pages' first commands on the pool behind them.
  void open_history_in_background(Services& services, std::uint32_t retention_days) {
    if (history_opener_.joinable()) history_opener_.join();
    // A history whose folder is refused after its file went away goes where a start
    // would keep it, and the panel and the settings window say so.
    HistoryRelink relink{default_app_data_dir(services.folders),
                         [svc = &services](const std::string& notice, const std::string& refused) {
                           tell_relinked(svc->states, std::string(kVoiceHistoryRelinkedNotice), notice, refused);
                         }};
    history_opener_ = std::jthread([service = service_, dir = services.cache_dir.get(), retention_days,
                                   events = &services.events, relink = std::move(relink)]() mutable {
      name_this_thread("qm-voice-history");
      service->history().adopt(VoiceHistoryStore::open(dir, retention_days, events, {}, std::move(relink)));
    });
  }

  void stop() override {
    if (history_opener_.joinable()) history_opener_.join();
    targets_->set(nullptr);
    if (service_) service_->stop();
    service_.reset();
    if (timers_) timers_->stop();
    hud_.reset();
    deliverer_.reset();
    target_.reset();
    hotkeys_.reset();
    audio_.reset();
  }

 private:
  VoicePorts ports_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<HotkeyListener> listener_;
  std::shared_ptr<VoiceCommandTargets> targets_ = std::make_shared<VoiceCommandTargets>();
  std::unique_ptr<VoiceAudio> audio_;
  std::unique_ptr<ThreadTimerQueue> timers_;
  std::unique_ptr<HotkeyPort> hotkeys_;
  std::unique_ptr<TargetCheck> target_;
  std::unique_ptr<TextDeliverer> deliverer_;
  std::unique_ptr<VoiceHud> hud_;
  std::shared_ptr<VoiceService> service_;
  std::jthread history_opener_;  // joined at the stop, or at the latest when it goes
};

}  // namespace

std::unique_ptr<Subsystem> make_voice_subsystem(Services& services) {
  return make_subsystem<VoiceSubsystem>(services);
}

}  // namespace quillmoth::voice
