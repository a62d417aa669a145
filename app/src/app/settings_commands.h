// The settings commands: the partial update of the settings window in its three phases
// (cache-directory change, apply and save, effects on the running application), the
// focus switch, the one-hour mute and the storage information.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/util/json_types.h"
#include "base/util/result.h"

namespace quillmoth {

class AppHandle;
class CommandRegistry;
class Subsystem;
struct Services;
struct SettingsPatch;

// The text a command answers when the settings changed in memory but "settings.json"
// could not be written: "无法保存设置：" and the system's reason.
std::string settings_not_saved_text(std::string_view reason);

// Registers or removes the log-on autostart entry; a failure is logged as the warning
// "autostart update failed" and not reported. Without a shell nothing happens.
void apply_autostart(AppHandle& app, bool enabled);

// Applies `patch`; runs on the task pool. A cache-directory change is checked and
// prepared first (folders made; the task store, voice history, price cache and work-usage
// cache copied into the new folder when it differs from the one in use, while the store
// stays in use; see cache_move.h); any failure there changes no setting, and a second
// change while one is under way is refused with kMoveRunningText. Then, under the
// settings lock, the keys are applied, normalised (always-on-top forces the top dock)
// and saved; a changed cache directory is told to the inbox, which from then on reads
// the new folder's inbox as well, where the bridge now writes
// (InboxWatcher::follow_settings); then the effects are queued for the main thread (run at once when there is
// no event loop) and "settings-changed" is sent. Gives the saved record. When
// "settings.json" cannot be written the in-memory settings keep the new values, the
// effects still run, and the answer is settings_not_saved_text.
Result<OrderedJson> update_settings(AppHandle& app, const SettingsPatch& patch);

// The refusal of a cache-directory change while a refused settings file waits for the
// user's choice.
inline constexpr std::string_view kChooseFirstText =
    "设置文件未能读取，当前是默认设置。请先在页面顶部选择“重新读取”或“从默认设置开始”，再更改缓存目录。";

// The choices after a refused settings file: read it again (the user mended it), then
// every setting's effect runs; or keep the defaults (with the changes made since) and
// write them over it. Both send "settings-changed" and give the settings; a file that
// still does not read answers the new refusal notice.
Result<OrderedJson> reload_settings_file(AppHandle& app);
Result<OrderedJson> use_default_settings(AppHandle& app);

// Sets focus mode and saves, syncs the tray, gives get_settings; a failed save answers
// settings_not_saved_text (the value stays in memory). No event.
Result<OrderedJson> set_focus(AppHandle& app, bool enabled);

// A "mutedUntil" still in the future is cleared, otherwise it becomes `now` plus one
// hour; then saved. Gives the save's outcome (the mute command answers
// settings_not_saved_text when it failed, like the other settings commands).
Status toggle_mute_hour(AppHandle& app, std::chrono::system_clock::time_point now);

// Registers get_settings, update_settings, set_focus, mute_hour, storage_info,
// reload_settings_file and use_default_settings.
void register_settings_commands(CommandRegistry& registry);

// The settings commands as a subsystem of the list (subsystem_list.h); it starts nothing.
std::unique_ptr<Subsystem> make_settings_subsystem(Services& services);

}  // namespace quillmoth
