/*
 * Binds command names to lambdas that forward to the voice service or, for quota, to the account
 * state. Each lambda shares ownership of the targets and asks them for the service on every call,
 * so a service set or cleared later is noticed without registering again. The local shared pointer
 * keeps the service alive until that call is done. The descriptors after a lambda stand in the
 * same order as its parameters.
 */
#include "voice/voice_commands.h"

#include "account/account_commands.h"
#include "seams/app_handle.h"
#include "base/util/utf8.h"
#include "ipc/command_table.h"
#include "platform/clipboard.h"
#include "voice/text_delivery.h"
#include "voice/voice_service.h"

namespace quillmoth::voice {

namespace {
const std::string kNoClipboard = "写入剪贴板失败：剪贴板不可用";
const std::string kNoAudio = "无法枚举麦克风设备：语音服务尚未初始化。";
}  // namespace

void register_voice_commands(CommandRegistry& r, std::shared_ptr<VoiceCommandTargets> t,
                             std::shared_ptr<platform::Clipboard> clipboard) {
  using args::App;
  using args::Optional;
  using args::Required;
  using args::State;

  // With no service the front end still gets a complete snapshot, idle with session id 0, rather
  // than an error.
  r.add("voice_get_state", [t](AppHandle&) -> Result<OrderedJson> {
    auto s = t->service();
    return write_snapshot(s ? s->get_state() : idle_snapshot(0));
  }, App{});
  r.add("voice_dismiss_hud", [t](AppHandle&) {
    if (auto s = t->service()) s->dismiss_hud();
  }, App{});
  r.add("voice_cancel", [t](AppHandle&, std::optional<std::uint64_t> id) {
    if (auto s = t->service()) s->cancel(id);
  }, App{}, Optional<std::uint64_t>{"sessionId"});
  // A blank text succeeds before the clipboard is looked at, so it passes even when the clipboard
  // is null. The trimming serves that check alone: the text is copied with its white space.
  r.add("voice_copy_and_dismiss", [t, clipboard](AppHandle&, std::optional<std::string> text) -> Status {
    if (auto s = t->service()) return s->copy_and_dismiss(text);
    // Without the service (before set-up reaches it, after shutdown) a given text is still
    // copied; there is no HUD to dismiss.
    if (!text || utf8::trim_white_space(*text).empty()) return {};
    if (!clipboard) return fail(kNoClipboard);
    return copy_text_to_clipboard(*clipboard, *text);
  }, App{}, Optional<std::string>{"text"});
  // An absent service reads as an empty history, not as a failure. The limit goes on as given, and
  // the store puts it in range.
  r.add("voice_list_history", [t](AppHandle&, std::optional<std::uint64_t> limit,
                                  std::optional<std::string> query) -> Result<OrderedJson> {
    auto s = t->service();
    if (!s) return OrderedJson::array();
    auto rows = s->history().list(limit, query);
    if (!rows) return fail(rows.error());
    return write_history_entries(*rows);
  }, App{}, Optional<std::uint64_t>{"limit"}, Optional<std::string>{"query"});
  r.add("voice_clear_history", [t](AppHandle&) -> Status {
    if (auto s = t->service()) return s->history().clear();
    return {};
  }, App{});
  r.add("voice_delete_history", [t](AppHandle&, std::string id) -> Status {
    if (auto s = t->service()) return s->history().remove(id);
    return {};
  }, App{}, Required<std::string>{"id"});
  // Unlike the history list, this fails without the service, so the user does not take a missing
  // service for a machine with no microphone.
  r.add("voice_list_devices", [t]() -> Result<OrderedJson> {
    auto s = t->service();
    if (!s) return fail(kNoAudio);
    auto devices = s->audio().list_input_devices();
    if (!devices) return fail(devices.error());
    return write_input_devices(*devices);
  });
  r.add("voice_start_mic_test", [t](AppHandle&, std::optional<std::string> device) -> Status {
    auto s = t->service();
    if (!s) return fail(std::string(kServiceNotReady));
    return s->start_mic_test(device);
  }, App{}, Optional<std::string>{"deviceName"});
  r.add("voice_stop_mic_test", [t](AppHandle&) {
    if (auto s = t->service()) s->stop_mic_test();
  }, App{});
  // The two quota commands use the account state and do not consult the voice targets. They differ
  // in the flag alone: false to get, true to claim.
  r.add("voice_get_quota", [](std::shared_ptr<account::AccountState> state, AppHandle&) -> Result<OrderedJson> {
    return account::voice_quota_command(*state, false);
  }, State<account::AccountState>{"state", &SharedStates::account}, App{});
  r.add("voice_claim_quota", [](std::shared_ptr<account::AccountState> state, AppHandle&) -> Result<OrderedJson> {
    return account::voice_quota_command(*state, true);
  }, State<account::AccountState>{"state", &SharedStates::account}, App{});
}

}  // namespace quillmoth::voice
