// The reply records of the application, its settings, the tasks, the panel and the
// desktop, usage and pricing, and voice input; each names the function that writes it.
#include "ipc/reply_shapes.h"

namespace quillmoth::reply_shape_tables {
namespace {

// app_meta_json.
constexpr ReplyField kShapeAppMeta[] = {
    {"name", "text"}, {"displayName", "text"}, {"version", "text"}, {"dataDirName", "text"},
    {"fixedOverlaySurface", "bool"}, {"widgetPanelSupported", "bool"},
};

// file_watching_json.
constexpr ReplyField kShapeFileWatching[] = {{"live", "bool"}, {"notice", "text | null"}};

// task_action_json, task_record_json.
constexpr ReplyField kShapeTaskAction[] = {{"label", "text"}, {"deepLink?", "text"}};
// The four keys marked "?" are left out, not sent as null. A task with no summary, start,
// completion or action therefore arrives with six keys: id, source, title, status, updatedAt and
// unread.
constexpr ReplyField kShapeTaskRecord[] = {
    {"id", "text"},          {"source", "text"},     {"title", "text"},         {"summary?", "text"},
    {"status", "text"},      {"startedAt?", "text"}, {"updatedAt", "text"},     {"completedAt?", "text"},
    {"unread", "bool"},      {"action?", "TaskAction"},
};

// surface_state_json: idle, a task at work, waiting or failed, or the unread completed ones.
constexpr ReplyField kShapeSurfaceIdle[] = {{"kind", "'idle'"}};
// The kind words of the three surface records do not overlap, so kind alone tells which
// alternative of SurfaceState arrived: 'idle' has no task, while 'waiting' means this record with
// its task. A word used in two of them would break that test.
constexpr ReplyField kShapeSurfaceTask[] = {{"kind", "'working' | 'waiting' | 'failed'"}, {"task", "TaskRecord"}};
// merged_count is spelled with an underscore, unlike the other keys of this file; the key has to
// match what the writer sends, so it cannot be renamed here alone. When it is missing, the record
// stands for the one task it carries.
constexpr ReplyField kShapeSurfaceCompleted[] = {
    {"kind", "'completed'"}, {"task", "TaskRecord"}, {"unread", "bool"}, {"merged_count?", "number"}};

// dock_change_json.
constexpr ReplyField kShapeDockChange[] = {
    {"side", "DockSide"}, {"along", "number"}, {"preview", "bool"}, {"x", "number"}, {"y", "number"}};

// serialize_adapter_toggles, serialize_voice_hotkey, serialize_voice_settings,
// serialize_monitor_dock, persisted_settings_json.
constexpr ReplyField kShapeAdapterToggles[] = {
    {"codex", "bool"},     {"cursor", "bool"}, {"grokCli", "bool"}, {"geminiCli", "bool"},   {"workBuddy", "bool"},
    {"marvis", "bool"},    {"dshDesktop", "bool"}, {"zcode", "bool"}, {"antigravity", "bool"},
};
// A hotkey without triggerMode follows the one in VoiceSettings: with the settings at 'toggle', a
// hotkey that carries 'hold' records while held and one without the key toggles. modifiers is a
// list that is written even when it has no entries.
constexpr ReplyField kShapeVoiceHotkeySpec[] = {
    {"key", "text"}, {"modifiers", "text[]"}, {"vkCode", "number"}, {"triggerMode?", "VoiceTriggerMode"}};
// Both hotkey, a single spec, and hotkeys, a list of them, are written each time. Unlike in a
// single hotkey, triggerMode is required here, which gives the hotkeys without their own mode
// something to fall back on. inputDevice is the one key that may be missing.
constexpr ReplyField kShapeVoiceSettings[] = {
    {"enabled", "bool"},          {"hotkey", "VoiceHotkeySpec"},  {"hotkeys", "VoiceHotkeySpec[]"},
    {"triggerMode", "VoiceTriggerMode"}, {"inputDevice?", "text"}, {"restoreClipboard", "bool"},
    {"playSoundCues", "bool"},    {"maxDurationSecs", "number"},  {"saveHistory", "bool"},
};
// The two keys also open DockChange, without its preview flag and x and y. This record appears as
// the value type of monitorDocks in PersistedSettings.
constexpr ReplyField kShapeMonitorDock[] = {{"side", "DockSide"}, {"along", "number"}};
// "MonitorDock{}" is an object, not a list: its keys are free text and each value is a
// MonitorDock, as in {"A": {"side": "left", "along": 0}}. mutedUntil, cacheDirectory and
// browserPath are the keys that may be absent. doubleClickAction is plain text, so the contract
// does not limit its words, whereas settingsTheme accepts just 'light' or 'dark'.
constexpr ReplyField kShapePersistedSettings[] = {
    {"settingsTheme", "'light' | 'dark'"},
    {"dockSide", "DockSide"},
    {"dynamicIslandCompatible", "bool"},
    {"alwaysOnTop", "bool"},
    {"autoPinWhileRunning", "bool"},
    {"autostart", "bool"},
    {"mutedUntil?", "text"},
    {"focusMode", "bool"},
    {"historyRetentionDays", "number"},
    {"cacheDirectory?", "text"},
    {"browserPath?", "text"},
    {"adapters", "AdapterToggles"},
    {"voice", "VoiceSettings"},
    {"monitorDocks", "MonitorDock{}"},
    {"doubleClickAction", "text"},
};

// serialize_storage_info.
constexpr ReplyField kShapeStorageInfo[] = {
    {"defaultDirectory", "text"}, {"activeDirectory", "text"}, {"configuredDirectory", "text | null"},
    {"restartRequired", "bool"},  {"settingsRefused?", "text"}, {"cacheDirRefused?", "text"},
    {"inboxProblems?", "text[]"},
};

// cache_move_progress_json ("cache-move-progress").
constexpr ReplyField kShapeCacheMoveProgress[] = {
    {"done", "number"}, {"total", "number"}, {"unit", "'bytes' | 'rows'"}, {"finished", "bool"}};

// adapter_status_json, adapter_test_result_json, adapter_bind_info_json.
constexpr ReplyField kShapeAdapterStatus[] = {
    {"source", "text"},  {"installed", "bool"}, {"configPath", "text"}, {"bridgeInstalled", "bool"},
    {"requiresTrust", "bool"}, {"message", "text"},
    {"trust", "'trusted' | 'untrusted' | 'modified' | 'disabled' | null"},
    {"hooksWritten", "bool"}, {"folderRefused", "bool"},
};
// ok and viaBridge are separate answers, so a reader must not infer one from the other. message is
// written as text on success as well as on failure.
constexpr ReplyField kShapeAdapterTestResult[] = {{"ok", "bool"}, {"viaBridge", "bool"}, {"message", "text"}};
// bridgePath is text in either case; whether the program is there is told by bridgeFound, not by
// an empty or missing path.
constexpr ReplyField kShapeAdapterBindInfo[] = {{"inboxDir", "text"}, {"bridgePath", "text"}, {"bridgeFound", "bool"}};

// windows::picked_bundle_json.
constexpr ReplyField kShapeBundleFile[] = {{"path", "text"}, {"name", "text"}, {"text", "text"}};

// windows::panel_placement_json.
constexpr ReplyField kShapePanelPlacement[] = {{"atEdge", "bool"}, {"reason", "text | null"}, {"notes", "text[]"}};
// windows::on_panel_pointer ("panel-pointer").
constexpr ReplyField kShapePanelPointer[] = {{"over", "bool"}};

// today_usage_json, network_status_json.
constexpr ReplyField kShapeWidgetTodayUsage[] = {
    {"date", "text"}, {"inputTokens", "number"}, {"outputTokens", "number"}, {"totalTokens", "number"}};
// latencyMs is written for a probe without a measured time too, then as null; a reader must not
// take that for 0 ms.
constexpr ReplyField kShapeServiceProbe[] = {{"service", "text"}, {"reachable", "bool"}, {"latencyMs", "number | null"}};
// reachableService and latencyMs at this level may each be null, while probes is a list that may
// be empty but is not null. connectionType and status are plain text, so their words are not fixed
// by the contract.
constexpr ReplyField kShapeWidgetNetworkStatus[] = {
    {"connectionType", "text"}, {"status", "text"},           {"foreignReachable", "bool"},
    {"reachableService", "text | null"}, {"latencyMs", "number | null"}, {"probes", "ServiceProbe[]"},
    {"checkedAt", "text"},
};

// browser_info_json.
constexpr ReplyField kShapeBrowserEntry[] = {{"name", "text"}, {"path", "text"}};
// The default browser's path can be null though its name is still text, so a view can show the
// name without having a path to start. The entries of browsers carry both.
constexpr ReplyField kShapeBrowserInfo[] = {
    {"systemDefaultName", "text"}, {"systemDefaultPath", "text | null"}, {"browsers", "BrowserEntry[]"}};

// serialize_usage_cost, serialize_daily_usage, serialize_usage_status_item.
constexpr ReplyField kShapeUsageCost[] = {
    {"usd", "number"}, {"cny", "number"}, {"pricedTokens", "number"}, {"currentReferenceTokens", "number"}};
// cost is a whole UsageCost record or null, so a reader tests it once before reading usd or cny;
// null means not priced, which differs from a cost of 0. model may be null too, so it cannot serve
// as a grouping key without a case for that.
constexpr ReplyField kShapeDailyUsageRow[] = {
    {"date", "text"},        {"source", "text"},          {"model", "text | null"},   {"contextTier", "text"},
    {"inputTokens", "number"}, {"cachedInputTokens", "number"}, {"outputTokens", "number"},
    {"reasoningTokens", "number"}, {"totalTokens", "number"}, {"cost", "UsageCost | null"},
};
// The four keys are required texts, so a source with nothing to report still sends a message.
// state is not limited to a set of quoted words.
constexpr ReplyField kShapeUsageStatusItem[] = {
    {"source", "text"}, {"state", "text"}, {"message", "text"}, {"checkedAt", "text"}};

// serialize_pricing_status; the priced months pair it with their rows.
constexpr ReplyField kShapePricingStatus[] = {
    {"version", "number | null"}, {"updatedAt", "text | null"}, {"lastCheckedAt", "text | null"},
    {"nextCheckAt", "text | null"}, {"stale", "bool"},         {"error", "text | null"},
    {"usdCny", "number | null"},  {"fxAsOf", "text | null"},
};
// Rows and catalogue state travel in one reply, so a view can show costs next to the rate and the
// staleness that go with them. A catalogue error arrives inside pricing as text and does not
// replace the rows.
constexpr ReplyField kShapePricedUsageMonths[] = {{"rows", "DailyUsageRow[]"}, {"pricing", "PricingStatus"}};

// monitors::work_usage_json.
constexpr ReplyField kShapeWorkDay[] = {{"date", "text"}, {"value", "number"}};
// state is declared as plain text, so the words listed in its row of kAppShapes are not enforced
// by the contract; a new word needs that line changed by hand. units and syncedAt can be null
// while days is still a list, empty when there are no figures.
constexpr ReplyField kShapeWorkUsage[] = {
    {"state", "text"}, {"message", "text"}, {"units", "text | null"}, {"days", "WorkDay[]"}, {"syncedAt", "text | null"}};

// voice::write_snapshot, voice::write_level ("voice-level"), hotkey_preview_json.
constexpr ReplyField kShapeVoiceStateSnapshot[] = {
    {"sessionId", "number"}, {"phase", "text"},          {"subStage", "text | null"}, {"startedAtMs", "number | null"},
    {"message", "text | null"}, {"text", "text | null"}, {"durationMs", "number | null"},
};
// The form says only "number"; the range is told in the about line, since the notation has no way
// to express limits.
constexpr ReplyField kShapeVoiceLevel[] = {{"level", "number"}, {"peak", "number"}};
// key may be null, as when only modifiers are held, but vkCode has no null form and is sent as a
// number anyway. A reader should therefore test key or complete, not vkCode, to learn whether a
// main key is there.
constexpr ReplyField kShapeHotkeyPreview[] = {
    {"modifiers", "text[]"}, {"key", "text | null"}, {"vkCode", "number"}, {"complete", "bool"}};

// write_input_devices, write_history_entry.
constexpr ReplyField kShapeInputDevice[] = {{"name", "text"}, {"isDefault", "bool"}};
// No key here is optional: an entry carries all thirteen, and seven of them may be null, namely
// the two models, rawText, targetApp, errorMessage and the two step times. finalText is text in
// each entry, so an input without a result cannot be told by a null there; status and errorMessage
// are the keys to read.
constexpr ReplyField kShapeVoiceHistoryEntry[] = {
    {"id", "text"},          {"createdAt", "text"},        {"durationMs", "number"},  {"pipelineMode", "text"},
    {"asrModel", "text | null"}, {"polishModel", "text | null"}, {"rawText", "text | null"}, {"finalText", "text"},
    {"targetApp", "text | null"}, {"status", "text"},         {"errorMessage", "text | null"},
    {"asrMs", "number | null"}, {"polishMs", "number | null"},
};

// Rows follow their dependencies: DockSide before DockChange and MonitorDock, VoiceTriggerMode
// before VoiceHotkeySpec before VoiceSettings, and those before PersistedSettings. SurfaceState, a
// union, comes after its three alternatives. A new row goes below whatever its forms name. Forms
// refer to other rows by text alone, so the compiler does not notice a misspelt or renamed record;
// the name must be changed in each form that uses it. Names must also stay unique across the part
// tables, because find_reply_shape returns the first match and a second row of the same name would
// not be reached.
constexpr ReplyShape kAppShapes[] = {
    {"AppMeta", "The program's names and version, and what its panel can do.", kShapeAppMeta},
    {"FileWatching", "Whether every folder watch is live, and the line about the fallback to periodic scans (null when live).",
     kShapeFileWatching},
    {"TaskAction", "The button a task offers, and the link it opens.", kShapeTaskAction},
    {"TaskRecord", "One task of an agent as the panel lists it; source and status are the back end's words.",
     kShapeTaskRecord},
    {"SurfaceIdle", "The panel with nothing to show.", kShapeSurfaceIdle},
    {"SurfaceTask", "The panel showing a task at work, waiting or failed.", kShapeSurfaceTask},
    {"SurfaceCompleted", "The panel showing the latest unread completed task, and how many there are when more than one.",
     kShapeSurfaceCompleted},
    {"SurfaceState", "What the panel shows (also \"surface-updated\").", {}, "SurfaceIdle | SurfaceTask | SurfaceCompleted"},
    {"DockSide", "The screen edge the panel sits at.", {}, "'top' | 'left' | 'right'"},
    {"DockChange", "Where the panel docks after a drag or a resize, and whether it is only a preview.", kShapeDockChange},
    {"AdapterToggles", "Which agents' hooks and monitors are switched on.", kShapeAdapterToggles},
    {"VoiceTriggerMode", "How the voice hotkey records: while held, or from one press to the next.", {}, "'hold' | 'toggle'"},
    {"VoiceHotkeySpec", "One voice hotkey; its own trigger mode only where it differs.", kShapeVoiceHotkeySpec},
    {"VoiceSettings", "The voice input settings.", kShapeVoiceSettings},
    {"MonitorDock", "The panel's remembered place on one monitor.", kShapeMonitorDock},
    {"PersistedSettings", "The settings as saved; absent members are unset.", kShapePersistedSettings},
    {"StorageInfo", "Where the data lives and what the running program has to tell about it.", kShapeStorageInfo},
    {"CacheMoveProgress", "How far the move of the cache directory's stores is, in bytes or rows; finished once at the end.",
     kShapeCacheMoveProgress},
    {"AdapterStatus",
     "One agent's hook install state. hooksWritten: our hooks are in the agent's file (with the bridge missing, a repair "
     "writes it again); folderRefused: the agent's folder is not safe to write in.",
     kShapeAdapterStatus},
    {"AdapterTestResult", "The outcome of a test event sent for an agent.", kShapeAdapterTestResult},
    {"AdapterBindInfo", "The inbox folder and the bridge program the hooks send through.", kShapeAdapterBindInfo},
    {"PanelPlacement", "Whether the panel can sit at a screen edge in this session, and why not (null when it can); "
     "what else the settings' general section tells of the panel and the tray.",
     kShapePanelPlacement},
    {"BundleFile", "A bundle file the user picked in the native chooser, read by the back end.", kShapeBundleFile},
    {"PanelPointer", "Whether the pointer is over the panel or its menu.", kShapePanelPointer},
    {"WidgetTodayUsage", "Today's tokens for the panel's widget.", kShapeWidgetTodayUsage},
    {"ServiceProbe", "One service the network widget tried, and how fast it answered.", kShapeServiceProbe},
    {"WidgetNetworkStatus", "The network widget: the connection, and the first service that answered.",
     kShapeWidgetNetworkStatus},
    {"BrowserEntry", "An installed browser.", kShapeBrowserEntry},
    {"BrowserInfo", "The desktop's default browser and the others installed.", kShapeBrowserInfo},
    {"UsageCost",
     "The cost of usage rows: usd and cny summed; pricedTokens had a price, currentReferenceTokens a fallback rate.",
     kShapeUsageCost},
    {"DailyUsageRow", "One day, source and model of usage; cost is null in unpriced lists.", kShapeDailyUsageRow},
    {"UsageStatusItem", "How the usage collection of one source is doing.", kShapeUsageStatusItem},
    {"PricingStatus", "What is known about the price catalogue; times are RFC 3339 texts.", kShapePricingStatus},
    {"PricedUsageMonths", "Usage rows with their cost, and the catalogue that priced them.", kShapePricedUsageMonths},
    {"WorkDay", "One day of the Codex work usage: \"YYYY-MM-DD\" and the day's figure.", kShapeWorkDay},
    {"WorkUsage", "A month of Codex work usage; state is ready, cached, error, disabled or auth-required.",
     kShapeWorkUsage},
    {"VoiceStateSnapshot", "The voice session as the HUD is told it (also \"voice-state-changed\").",
     kShapeVoiceStateSnapshot},
    {"VoiceLevel", "The microphone's level and peak while recording, each 0 to 1.", kShapeVoiceLevel},
    {"HotkeyPreview", "The keys held so far while a voice hotkey is captured.", kShapeHotkeyPreview},
    {"InputDevice", "A microphone, and whether it is the system's default.", kShapeInputDevice},
    {"VoiceHistoryEntry", "One saved voice input, with the models and the times it took.", kShapeVoiceHistoryEntry},
};

}  // namespace

// The array converts to a span without a copy, its length taken from the array type, so a row
// added above is included with no count to update. reply_shapes() puts these rows first in the
// joined list, which lets the account and workbench tables name records from here and still come
// after them. A record here that used one of theirs would break that order.
std::span<const ReplyShape> app_shapes() { return kAppShapes; }

}  // namespace quillmoth::reply_shape_tables
