// The real writers' output for the application's reply records, each with its optional
// keys filled and left out.
#include <gtest/gtest.h>

#include "adapters/adapter_status.h"
#include "adapters/adapter_test_event.h"
#include "app/app_commands.h"
#include "app/cache_move.h"
#include "base/util/json_writer.h"
#include "desktop/openers/browsers.h"
#include "desktop/openers/bundle_files.h"
#include "desktop/widgets/widgets.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/panel_geometry.h"
#include "desktop/windows/surface_commands.h"
#include "desktop/windows/surface_context.h"
#include "ipc/event_sink.h"
#include "reply_check/reply_shape_check.h"
#include "monitors/codex_work/codex_work_usage.h"
#include "fake/directory_watcher_fake.h"
#include "pricing/priced_usage.h"
#include "pricing/pricing_test_support.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "tasks/surface_state.h"
#include "tasks/task_record.h"
#include "test_env.h"
#include "usage/usage_calendar.h"
#include "usage/usage_records.h"
#include "usage/usage_status.h"
#include "voice/audio_capture.h"
#include "voice/hotkey_events.h"
#include "voice/voice_history.h"
#include "voice/voice_types.h"

namespace quillmoth::reply_check {
namespace {

// Gives ten values by position, ending in an action with both of its parts. A field added in the
// middle of TaskRecord shifts the values after it, so this list must change along with the type.
TaskRecord full_task() {
  TaskRecord t{"t1", TaskSource::codex, "标题", "s", TaskStatus::completed, "2026-03-01T10:00:00Z",
               "2026-03-01T10:05:00Z", "2026-03-01T10:05:00Z", true, TaskAction{"打开", "codex://x"}};
  return t;
}

// Everything but these three fields keeps TaskRecord's own defaults. No action is set here: the
// caller adds one without its second part for the TaskRecord entry, and writes the record as it
// stands only inside a SurfaceState.
TaskRecord bare_task() {
  TaskRecord t;
  t.id = "t2";
  t.title = "x";
  t.updated_at = "2026-03-01T10:00:00Z";
  return t;
}

// What the panel's windows push, kept by event name.
struct KeptEvents final : EventSink {
  // Both halves are copies, so an entry stays readable after the emitter's name and payload are
  // gone. Entries stand in the order they were emitted.
  std::vector<std::pair<std::string, OrderedJson>> kept;
  void emit(std::string_view name, const OrderedJson& payload) override { kept.emplace_back(std::string(name), payload); }
};

std::vector<Written> task_and_panel_written() {
  // The third value is the optional one. Completed is written both with it (3) and without it, so
  // a key that goes missing can be told apart from one that depends on the kind.
  SurfaceState completed{SurfaceKind::completed, full_task(), 3};
  SurfaceState failed{SurfaceKind::failed, bare_task(), std::nullopt};
  TaskAction bare_action{"打开", std::nullopt};
  TaskRecord with_bare_action = bare_task();
  with_bare_action.action = bare_action;
  // The two contexts differ only in the reason text: at_edge keeps the default, not_at_edge has
  // one, and the placement writer is run on both.
  windows::SurfaceContext at_edge, not_at_edge;
  not_at_edge.edge_placement_unavailable = "此 Wayland 会话没有 Xwayland";
  platform::FakeDirectoryWatchers live, scanning;
  scanning.fallback_reason = "inotify 已用尽";
  KeptEvents events;
  windows::SurfaceContext pointed;
  // The pointer record has no writer to call directly; it exists only as the payload of an event.
  // The sink must therefore be in place before on_panel_pointer runs, and it is declared before
  // the context that points to it so that it outlives it.
  pointed.events = &events;
  windows::on_panel_pointer(pointed, true);
  EXPECT_EQ(events.kept.size(), 1u);
  // The EXPECT above records a failure but does not stop the function, so an empty list can still
  // arrive here. The test for empty keeps front() from being called on it; a default value then
  // stands in the PanelPointer entry.
  OrderedJson pointer = events.kept.empty() ? OrderedJson() : events.kept.front().second;
  return {
      {"PanelPointer", pointer},
      {"AppMeta", app_meta_json()},
      {"FileWatching", file_watching_json(live)},
      {"FileWatching", file_watching_json(scanning)},
      {"TaskRecord", task_record_json(full_task())},
      {"TaskRecord", task_record_json(with_bare_action)},
      {"SurfaceState", surface_state_json(SurfaceState{})},
      {"SurfaceState", surface_state_json(completed)},
      {"SurfaceState", surface_state_json(failed)},
      {"SurfaceState", surface_state_json(SurfaceState{SurfaceKind::completed, bare_task(), std::nullopt})},
      {"DockChange", windows::dock_change_json(windows::DockChange{DockSide::left, 0.4, true, 10, 20})},
      {"PanelPlacement", windows::panel_placement_json(at_edge)},
      {"PanelPlacement", windows::panel_placement_json(not_at_edge)},
      {"BundleFile", windows::picked_bundle_json(openers::PickedFile{"/home/u/b.json", "b.json", "{}"})},
  };
}

// Each record with optional parts is built twice, once sparse and once filled, and both go out
// under the same name. The storage writer gives text rather than a JSON value, so its output is
// parsed before it joins the list.
std::vector<Written> settings_and_adapters_written() {
  PersistedSettings plain;
  PersistedSettings full;
  full.app.muted_until = "2026-03-01T11:00:00Z";
  full.app.cache_directory = "/data/cache";
  full.app.browser_path = "/usr/bin/firefox";
  full.app.voice.input_device = "USB";
  full.app.voice.hotkey.trigger_mode = VoiceTriggerMode::toggle;
  // The list receives a copy of the hotkey as it is now, so this has to follow the trigger mode
  // above for the entry to carry toggle as well.
  full.app.voice.hotkeys.push_back(full.app.voice.hotkey);
  full.monitor_docks["DP-1"] = MonitorDock{DockSide::right, 0.5};
  StorageInfo storage{"/a", "/a", std::nullopt, false, {}, {}, {}};
  StorageInfo storage_full{"/a", "/b", "/b", true, "设置文件无法读取", "文件夹不可写", {"收件箱已满"}};
  // The braces give the first seven values by position, and the flag that matters is then set by
  // name. Each of the two records sets a flag the other leaves at its default: folder_refused
  // here, hooks_written in the next.
  adapters::AdapterStatus refused{"codex", false, "/h/.codex/hooks.json", true, true, "不安全的文件夹", {}};
  refused.folder_refused = true;
  adapters::AdapterStatus written{"codex", true, "/h/.codex/hooks.json", true, true, "m", "untrusted"};
  written.hooks_written = true;
  return {
      {"PersistedSettings", persisted_settings_json(plain)},
      {"PersistedSettings", persisted_settings_json(full)},
      {"StorageInfo", OrderedJson::parse(serialize_storage_info(storage))},
      {"StorageInfo", OrderedJson::parse(serialize_storage_info(storage_full))},
      {"CacheMoveProgress", cache_move_progress_json({16384, 32768, true}, false)},
      {"CacheMoveProgress", cache_move_progress_json({4096, 4096, false}, true)},
      {"AdapterStatus", adapters::adapter_status_json(refused)},
      {"AdapterStatus", adapters::adapter_status_json(written)},
      {"AdapterTestResult", adapters::adapter_test_result_json({true, true, "已发送"})},
      {"AdapterBindInfo", adapters::adapter_bind_info_json({"/c/inbox", "/b/bridge", false})},
  };
}

std::vector<Written> widgets_and_usage_written() {
  widgets::WidgetNetworkStatus offline;
  // One record covers both forms of a named entry: "a" is false with no number, "b" is true with
  // 42.
  widgets::WidgetNetworkStatus online{{"wifi", "internet"},
                             {{"a", {false, std::nullopt}}, {"b", {true, 42}}},
                             "2026-03-01T10:00:00+08:00"};
  openers::BrowserInfo browsers{"Firefox", "/usr/bin/firefox", {{"Firefox", "/usr/bin/firefox"}}};
  // The counts agree with each other: 13 is 10 + 3, and the cost given to the priced copy repeats
  // 13. Change them together.
  DailyUsageRow unpriced{"2026-03-01", TaskSource::codex, std::nullopt, "short", 10, 2, 3, 1, 13, std::nullopt};
  DailyUsageRow priced = unpriced;
  priced.model = "gpt-x";
  priced.cost = UsageCost{0.1, 0.7, 13, 0};
  // The priced row goes through two writers, write_daily_usage into this string and
  // serialize_daily_usage in the list below. Both results are filed as DailyUsageRow, so both are
  // held to one shape. The string is declared first because the writer is built on it.
  std::string fast;
  JsonWriter out(fast);
  write_daily_usage(out, priced);
  pricing::PricingStatus known{3, "2026-03-01T00:00:00Z", "t", "t", false, "e", 7.1, "2026-03-01"};
  return {
      {"WidgetTodayUsage", widgets::today_usage_json({"2026-03-01", 1, 2, 3})},
      {"WidgetNetworkStatus", widgets::network_status_json(offline)},
      {"WidgetNetworkStatus", widgets::network_status_json(online)},
      {"BrowserInfo", openers::browser_info_json(openers::BrowserInfo{})},
      {"BrowserInfo", openers::browser_info_json(browsers)},
      {"DailyUsageRow", serialize_daily_usage(unpriced)},
      {"DailyUsageRow", serialize_daily_usage(priced)},
      {"DailyUsageRow", OrderedJson::parse(fast)},
      {"UsageStatusItem", serialize_usage_status_item({"codex", "watching", "m", "2026-03-01T10:00:00.000Z"})},
      {"PricingStatus", pricing::serialize_pricing_status(pricing::PricingStatus{})},
      {"PricingStatus", pricing::serialize_pricing_status(known)},
      {"WorkUsage", monitors::work_usage_json({"ready", "m", "credits", {{"2026-03-01", 2.5}}, "2026-03-02T10:00:00Z"})},
      {"WorkUsage", monitors::work_usage_json({"disabled", "Codex 采集已关闭", {}, {}, {}})},
  };
}

// The priced months as the command writes them, from a store with one record.
std::vector<Written> priced_months_written() {
  namespace fs = std::filesystem;
  // The folder is created before the task store and the pricing cache are given paths inside it.
  const fs::path root = testing::test_root() / "reply-shapes-pricing";
  fs::create_directories(root);
  auto store = open_task_store(root / "tasks.sqlite");
  // The message, and with it error(), is evaluated only when the check fails. The return below is
  // still needed, because EXPECT lets the function go on and the store is dereferenced later.
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  // The day 2025-01-05 lies in 2025-01, the one month asked for below. Moving the record to
  // another month means changing that request too.
  UsageRecord r{"codex:s:a", TaskSource::codex, "codex:s:a", "s", "gpt-x", "2025-01-05T00:00:00Z", "2025-01-05",
                1000, 0, 0, 0, 1000, "codex-rollout", "exact"};
  EXPECT_TRUE(insert_usage_record(*store, r));
  pricing::PricingState state(pricing::PricingSettings{"https://p.example", root / "pricing-cache.sqlite", {}, {}});
  // Runs the callback at once on the calling thread and reports success. It holds the store by
  // reference, so it must not be kept beyond this function.
  StoreRunner with_store = [&](const std::function<void(TaskStore&)>& fn) {
    fn(*store);
    return true;
  };
  auto text = pricing::priced_usage_months_text(state, with_store, {"2025-01"});
  EXPECT_TRUE(text) << text.error();
  if (!text) return {};
  return {{"PricedUsageMonths", OrderedJson::parse(*text)}};
}

std::vector<Written> voice_written() {
  voice::VoiceStateSnapshot full{7, "recording", "正在听", 1'700'000'000'000, "m", "t", 1200};
  // Only the id is set, so the other fields are written from their defaults; the filled entry
  // gives thirteen values by position.
  voice::VoiceHistoryEntry bare;
  bare.id = "vh-1";
  voice::VoiceHistoryEntry filled{"vh-2", "2026-03-01T10:00:00.000Z", 1200, "managed", "asr", "polish", "raw", "final",
                                  "code", "injected", "e", 100, 200};
  // The two hotkey previews are opposites: modifiers alone, with no key and false, against
  // modifiers with a key and true. The device list is a single entry whose value is the whole
  // array, which is why its name ends in [].
  return {
      {"VoiceStateSnapshot", voice::write_snapshot(full)},
      {"VoiceStateSnapshot", voice::write_snapshot(voice::idle_snapshot(3))},
      {"VoiceLevel", voice::write_level(0.25f, 0.75f)},
      {"HotkeyPreview", voice::hotkey_preview_json({{"Ctrl"}, std::nullopt, 0, false})},
      {"HotkeyPreview", voice::hotkey_preview_json({{"Ctrl"}, "K", 75, true})},
      {"InputDevice[]", voice::write_input_devices({{"USB", true}, {"内置", false}})},
      {"VoiceHistoryEntry", voice::write_history_entry(bare)},
      {"VoiceHistoryEntry", voice::write_history_entry(filled)},
  };
}

}  // namespace

std::vector<Written> app_written() {
  std::vector<Written> all;
  // Elements of a braced list are const, so part is a copy of each group, and it is the copy's
  // elements that are moved out. The groups give 14, 10, 13, 1 and 8 entries, 46 in all; if the
  // priced months fail they add none and 45 remain.
  for (auto part : {task_and_panel_written(), settings_and_adapters_written(), widgets_and_usage_written(),
                    priced_months_written(), voice_written()})
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return all;
}

}  // namespace quillmoth::reply_check
