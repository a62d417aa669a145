// The names of the events the back end pushes to every front-end window. A null payload
// only says that something changed; the page reads the new state with a command.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quillmoth::events {

inline constexpr std::string_view kTasksUpdated = "tasks-updated";        // list of tasks
inline constexpr std::string_view kSurfaceUpdated = "surface-updated";    // surface state
inline constexpr std::string_view kSettingsChanged = "settings-changed";  // null
inline constexpr std::string_view kCacheMoveProgress = "cache-move-progress";  // move progress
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

// An event and its payload's JSON form, in the command table's reply notation ("null",
// "text", a record name, a "[]" suffix, alternatives joined by " | "). The front end's
// contract types each listener from it.
struct EventSpec {
  std::string_view name;
  std::string_view payload;
};

inline constexpr std::array<EventSpec, 20> kEventSpecs = {{
    {kTasksUpdated, "TaskRecord[]"},
    {kSurfaceUpdated, "SurfaceState"},
    {kSettingsChanged, "null"},
    {kCacheMoveProgress, "CacheMoveProgress"},
    {kDockChanged, "DockChange"},
    {kPinnedReanchor, "DockChange"},
    {kPanelLayout, "text"},
    {kPanelMenuOpened, "null"},
    {kPanelPointer, "PanelPointer"},
    {kProvidersChanged, "text"},
    {kPricingUpdated, "null"},
    {kUsageUpdated, "null"},
    {kUsageStatusUpdated, "null"},
    {kVoiceStateChanged, "VoiceStateSnapshot"},
    {kVoiceLevel, "VoiceLevel"},
    {kVoiceHotkeyPreview, "HotkeyPreview"},
    {kVoiceHotkeyCancelled, "null"},
    {kVoiceHistoryUpdated, "null"},
    {kVoiceQuotaChanged, "VoiceQuotaChange"},
    {kAccountChanged, "AccountProfile | null"},
}};

inline constexpr std::array<std::string_view, kEventSpecs.size()> kAllEvents = [] {
  std::array<std::string_view, kEventSpecs.size()> names{};
  for (std::size_t i = 0; i < kEventSpecs.size(); ++i) names[i] = kEventSpecs[i].name;
  return names;
}();

}  // namespace quillmoth::events
