#include "voice/voice_wiring.h"

#include "voice/clipboard_restore.h"
#include "voice/paste_target.h"
#include "voice/text_delivery.h"
#include "platform/network_info.h"

namespace quillmoth::voice {

namespace {

// The header quotes a longer message that ends in this text, so change the two together.
inline constexpr std::string_view kClipboardUnavailable = "剪贴板不可用";

// Passes the session's calls to a listener that others may hold too. Destroying the adapter gives
// up its share without calling stop(), so the session has to stop the hotkeys itself.
class ListenerHotkeys final : public HotkeyPort {
 public:
  explicit ListenerHotkeys(std::shared_ptr<HotkeyListener> listener) : listener_(std::move(listener)) {}
  Result<std::shared_ptr<HotkeyChannel>> start() override { return listener_->start(); }
  void stop() override { listener_->stop(); }
  void set_bindings(bool enabled, const std::vector<VoiceHotkeySpec>& bindings, VoiceTriggerMode mode) override {
    listener_->set_bindings(enabled, bindings, mode);
  }
  void start_capture() override { listener_->start_capture(); }
  void stop_capture() override { listener_->stop_capture(); }
  void set_recording_active(bool active) override { listener_->set_recording_active(active); }
  void send_guard_key() override {}

 private:
  std::shared_ptr<HotkeyListener> listener_;
};

class ProbeTarget final : public TargetCheck {
 public:
  explicit ProbeTarget(std::shared_ptr<platform::ForegroundProbe> probe) : probe_(std::move(probe)) {}
  // Nothing is cached here: each call asks the probe again, so the answer follows the window in
  // front at that moment.
  VoiceTargetContext classify() override { return voice_classify_target(*probe_); }
  bool editable(const std::vector<std::uint64_t>& own_windows) override {
    return voice_target_editable(*probe_, own_windows);
  }

 private:
  std::shared_ptr<platform::ForegroundProbe> probe_;
};

class PasteDeliverer final : public TextDeliverer {
 public:
  PasteDeliverer(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<platform::KeySynthesizer> keys,
                 std::shared_ptr<platform::ForegroundProbe> probe)
      : clipboard_(std::move(clipboard)), keys_(std::move(keys)), probe_(std::move(probe)), restorer_(*clipboard_) {}
  // Stops the restorer while the clipboard it was built over is still held.
  ~PasteDeliverer() override { restorer_.stop(); }

  PasteOutcome deliver(const std::string& text, const DeliveryOptions& options) override {
    PasteEnvironment env{*clipboard_, *keys_, *probe_, &restorer_};
    auto pasted = voice_paste_text(env, text, options.restore_clipboard, options.own_windows);
    // The result has two levels. An error becomes failed with its text; a success holding a string
    // becomes copied_fallback with that string; a success holding nothing means the text was
    // injected. Checking only the outer level would report a fallback as a paste.
    if (!pasted) return {PasteOutcome::Kind::failed, pasted.error().text()};
    if (*pasted) return {PasteOutcome::Kind::copied_fallback, **pasted};
    return {PasteOutcome::Kind::injected, ""};
  }
  Status copy_only(const std::string& text) override { return copy_text_to_clipboard(*clipboard_, text); }
  void prepare() override { keys_->prepare(); }

 private:
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<platform::KeySynthesizer> keys_;
  std::shared_ptr<platform::ForegroundProbe> probe_;
  // Must stay declared after clipboard_: it is constructed from *clipboard_, and members are built
  // in declaration order and destroyed in reverse.
  ClipboardRestorer restorer_;
};

class UnavailableHotkeys final : public HotkeyPort {
 public:
  explicit UnavailableHotkeys(std::string why) : why_(std::move(why)) {}
  Result<std::shared_ptr<HotkeyChannel>> start() override {
    // An empty `why` makes the start succeed with a channel on which this class never puts an
    // event, so a session can run without hotkeys. With a reason given, the start fails with that
    // text instead.
    if (!why_.empty()) return fail(why_);
    return channel_;
  }
  void stop() override { channel_->close(); }
  void set_bindings(bool, const std::vector<VoiceHotkeySpec>&, VoiceTriggerMode) override {}
  void start_capture() override {}
  void stop_capture() override {}
  void set_recording_active(bool) override {}
  void send_guard_key() override {}

 private:
  std::string why_;
  std::shared_ptr<HotkeyChannel> channel_ = std::make_shared<HotkeyChannel>();
};

// Answers without looking at a window: the context is default-constructed, and no target counts as
// editable, whatever windows are passed.
class UnknownTarget final : public TargetCheck {
 public:
  VoiceTargetContext classify() override { return {}; }
  bool editable(const std::vector<std::uint64_t>&) override { return false; }
};

class NoClipboard final : public platform::Clipboard {
 public:
  // No value rather than an empty string, so a reader can tell "nothing readable" from empty text.
  std::optional<std::string> read_text() override { return std::nullopt; }
  Status write_text(std::string_view) override { return fail(std::string(kClipboardUnavailable)); }
};

class NoClipboardDeliverer final : public TextDeliverer {
 public:
  PasteOutcome deliver(const std::string& text, const DeliveryOptions&) override {
    // The copy is attempted although NoClipboard refuses every write, because its error supplies
    // the message. The outcome is failed either way, and copy_only() reports the same error.
    auto copied = copy_text_to_clipboard(clipboard_, text);
    return {PasteOutcome::Kind::failed, copied ? std::string() : copied.error().text()};
  }
  Status copy_only(const std::string& text) override { return copy_text_to_clipboard(clipboard_, text); }

 private:
  NoClipboard clipboard_;
};

}  // namespace

std::unique_ptr<HotkeyPort> make_listener_hotkeys(std::shared_ptr<HotkeyListener> listener) {
  return std::make_unique<ListenerHotkeys>(std::move(listener));
}
std::unique_ptr<TargetCheck> make_probe_target(std::shared_ptr<platform::ForegroundProbe> probe) {
  return std::make_unique<ProbeTarget>(std::move(probe));
}
std::unique_ptr<TextDeliverer> make_paste_deliverer(std::shared_ptr<platform::Clipboard> clipboard,
                                                    std::shared_ptr<platform::KeySynthesizer> keys,
                                                    std::shared_ptr<platform::ForegroundProbe> probe) {
  return std::make_unique<PasteDeliverer>(std::move(clipboard), std::move(keys), std::move(probe));
}
std::unique_ptr<HotkeyPort> make_unavailable_hotkeys(std::string why) {
  return std::make_unique<UnavailableHotkeys>(std::move(why));
}
std::unique_ptr<TargetCheck> make_unknown_target() { return std::make_unique<UnknownTarget>(); }
std::unique_ptr<TextDeliverer> make_no_clipboard_deliverer() { return std::make_unique<NoClipboardDeliverer>(); }
std::shared_ptr<platform::Clipboard> make_no_clipboard() { return std::make_shared<NoClipboard>(); }

}  // namespace quillmoth::voice
