// What the user is told when a file of the cache directory that went away while open was
// made again in the application folder, its own folder being refused: the panel's
// notices (which the settings window lists too) and the settings window's notice of a
// cache directory not in use, as after a start that refused it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoth {

// The keys of the notices of the voice history, the price cache and the log brought to
// the application folder (the task store's is kStoreRelinkedNotice).
inline constexpr std::string_view kVoiceHistoryRelinkedNotice = "voice-history-relinked";
inline constexpr std::string_view kPricingCacheRelinkedNotice = "pricing-cache-relinked";
inline constexpr std::string_view kLogRelinkedNotice = "log-relinked";

class InboxNotices;
class SettingsState;
struct SharedStates;

// Sets notice `key` to `text` (none clears it) in `notices` and, with `refused` (why the
// folder was not used) and a cache directory configured in `settings`, records that
// folder as not in use. Either may be null (not running yet): it is left out.
void tell_relinked(InboxNotices* notices, SettingsState* settings, const std::string& key,
                   const std::optional<std::string>& text, const std::optional<std::string>& refused);

// The same through the running application's states: the inbox's notices and the
// settings record, where registered.
void tell_relinked(SharedStates& states, const std::string& key, const std::optional<std::string>& text,
                   const std::optional<std::string>& refused);

}  // namespace quillmoth
