// The names of the events the back end pushes to every front-end window. A null payload
// only says that something changed; the page reads the new state with a command.
#pragma once

#include <array>
#include <string_view>

namespace quillmoth::events {

inline constexpr std::string_view kTasksUpdated = "tasks-updated";        // list of tasks
inline constexpr std::string_view kSurfaceUpdated = "surface-updated";    // surface state
inline constexpr std::string_view kSettingsChanged = "settings-changed";  // null
inline constexpr std::string_view kDockChanged = "dock-changed";          // dock change
inline constexpr std::string_view kPinnedReanchor = "pinned-reanchor";    // dock change
inline constexpr std::string_view kPanelLayout = "panel-layout";          // layout text
inline constexpr std::string_view kPanelMenuOpened = "panel-menu-opened"; // null
inline constexpr std::string_view kPanelPointer = "panel-pointer";        // {over}
inline constexpr std::string_view kProvidersChanged = "providers-changed";  // agent app text
inline constexpr std::string_view kPricingUpdated = "pricing-updated";    // null
inline constexpr std::string_view kUsageUpdated = "usage-updated";        // null
inline constexpr std::string_view kUsageStatusUpdated = "usage-status-updated";  // null
inline constexpr std::string_view kVoiceStateChanged = "voice-state-changed";    // voice state
inline constexpr std::string_view kVoiceLevel = "voice-level";                   // {level, peak}
inline constexpr std::string_view kVoiceHotkeyPreview = "voice-hotkey-preview";  // hotkey preview
inline constexpr std::string_view kVoiceHotkeyCancelled = "voice-hotkey-cancelled";  // null
inline constexpr std::string_view kVoiceHistoryUpdated = "voice-history-updated";    // null
inline constexpr std::string_view kVoiceQuotaChanged = "quillmoth-voice-quota-changed";  // {userId, quota}
inline constexpr std::string_view kAccountChanged = "quillmoth-account-changed";  // profile or null

inline constexpr std::array<std::string_view, 19> kAllEvents = {
    kTasksUpdated,        kSurfaceUpdated,      kSettingsChanged,     kDockChanged,          kPinnedReanchor,
    kPanelLayout,         kPanelMenuOpened,     kPanelPointer,        kProvidersChanged,     kPricingUpdated,
    kUsageUpdated,        kUsageStatusUpdated,  kVoiceStateChanged,   kVoiceLevel,           kVoiceHotkeyPreview,
    kVoiceHotkeyCancelled, kVoiceHistoryUpdated, kVoiceQuotaChanged,  kAccountChanged,
};

}  // namespace quillmoth::events
