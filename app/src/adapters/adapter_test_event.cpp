/*
 * Sends one made-up "turn finished" event through the same channels a real agent event takes and
 * reports which channel carried it. Hook agents try the bridge process first; a read-only monitor,
 * or a bridge that is absent, fails or hangs, leads to a file written straight into the inbox. The
 * inbox is then drained here or left to its own thread, and only afterwards is the panel brought
 * forward. Refusals come before the first side effect, so an unknown or switched-off agent leaves
 * no trace.
 */
#include "adapters/adapter_test_event.h"
#include "tasks/inbox_drain.h"

#include <fmt/format.h>

#include <mutex>

#include "adapters/hook_catalogue.h"
#include "tasks/task_text.h"
#include "seams/app_folder.h"
#include "platform/process.h"
#include "base/util/atomic_file.h"
#include "base/util/uuid.h"
#include "ipc/event_table.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTestText = "如果你在桌面圆球上看到这条，说明已经接通。";

// Gives true only when the bridge took the payload and exited with status 0. A bridge
// that does not finish in time is ended, so a hung bridge cannot freeze the caller.
bool send_through_bridge(platform::ProcessLauncher& launcher, const fs::path& bridge, TaskSource source,
                         const std::string& payload, std::chrono::milliseconds wait) {
  auto child = launcher.start(
      {bridge, {"emit", "--source", std::string(task_source_text(source)), "--event", "task.completed"}, true});
  if (!child) return false;
  if (!(*child)->write_stdin(payload)) return false;  // let go: the handle closes, the child runs on
  (*child)->close_stdin();
  // Standard input is closed before the wait, since a bridge that reads to end of input would
  // otherwise never finish. The result has two layers: an error means the wait itself failed, an
  // empty optional means the time ran out and the child must be killed.
  auto status = (*child)->wait_for(wait);
  if (!status) return false;
  if (!status->has_value()) {
    (*child)->kill();
    return false;
  }
  return **status == 0;
}

// Meant for read-only monitors only; any source other than the first two comes out as "DSH".
std::string monitor_display_name(TaskSource s) {
  switch (s) {
    case TaskSource::workbuddy: return "WorkBuddy";
    case TaskSource::marvis: return "Marvis";
    default: return "DSH";
  }
}

}  // namespace

nlohmann::ordered_json adapter_test_result_json(const AdapterTestResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["viaBridge"] = r.via_bridge;
  j["message"] = r.message;
  return j;
}

AdapterBindInfo adapter_bind_info(const platform::KnownFolders& folders, const fs::path& cache_dir) {
  auto found = find_bridge_executable(folders);
  // With no bridge found, the path shown is where an installed one would be, and bridge_found
  // tells the two cases apart.
  return {path_display_text(cache_dir / "inbox"),
          path_display_text(found.value_or(installed_bridge_path(folders))), found.has_value()};
}

nlohmann::ordered_json adapter_bind_info_json(const AdapterBindInfo& info) {
  nlohmann::ordered_json j;
  j["inboxDir"] = info.inbox_dir;
  j["bridgePath"] = info.bridge_path;
  j["bridgeFound"] = info.bridge_found;
  return j;
}

nlohmann::json build_bind_test_payload(TaskSource source, std::string_view test_id) {
  // One id serves as event, task and thread id, so each test id makes its own task: "42" gives
  // "bind-test-42" in all three members.
  std::string id = "bind-test-" + std::string(test_id);
  return {{"eventId", id},   {"last-assistant-message", kTestText},
          {"schemaVersion", 1}, {"source", task_source_text(source)},
          {"summary", kTestText}, {"taskId", id},
          {"thread_id", id},  {"title", "Quillmoth 绑定测试"},
          {"type", "agent-turn-complete"}};
}

Result<AdapterTestResult> emit_adapter_test(const InboxContext& app, DesktopSurfacePort& desktop,
                                            platform::ProcessLauncher& launcher, std::string_view name,
                                            std::chrono::milliseconds bridge_wait, const AdapterTestRoute& route) {
  auto source = parse_adapter_source(name);
  if (!source) return fail(source.error());
  if (!adapter_enabled(app.settings, *source)) return AdapterTestResult{false, false, "这个适配器已关闭，请先打开开关。"};

  // Built once, before the route is chosen, so the fallback file carries the same ids as the
  // payload the bridge was given.
  nlohmann::json payload = build_bind_test_payload(*source, new_uuid_v4());
  bool via_bridge = false;
  if (is_hook_adapter(*source)) {
    if (auto bridge = find_bridge_executable(app.folders)) {
      via_bridge = send_through_bridge(launcher, *bridge, *source, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                       bridge_wait);
    }
  }
  if (!via_bridge) {
    // The write below does not create parent folders, so the inbox must exist by now.
    if (auto made = ensure_app_directories(app.folders, app.cache_dir); !made) return fail(made.error());
    std::string file = new_uuid_v4() + "-bind-test.json";
    AtomicWriteOptions options;
    // The temporary file ends in ".json.tmp"; only the finished one has the ".json" ending.
    options.temp_name = file + ".tmp";
    options.create_parents = false;
    auto written = write_file_atomically(app.cache_dir / "inbox" / file,
                                         payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), options);
    if (!written) return fail(written.error());
  }
  if (!route.inbox_thread_running) {
    static std::mutex one_drain;
    // The mutex is static, so it is shared by all calls in the process: two tests at once drain
    // one after the other. By now the event has been delivered by either route.
    std::lock_guard lock(one_drain);
    drain_inbox(app);
  }

  std::string message;
  if (is_read_only_monitor(*source)) {
    message = fmt::format("已生成 {} 测试完成提醒，请查看桌面圆球。", monitor_display_name(*source));
  } else if (via_bridge) {
    message = "已通过 quillmoth-bridge 发出测试任务。请看桌面圆球。";
  } else {
    message = "已写入 inbox 测试任务（未找到 quillmoth-bridge）。面板通路正常，但工具 hook 还需要按指令完成绑定。";
  }

  // Captures the desktop and the event sink by reference. With on_main set, this may run after the
  // function has returned, so both must outlive the posted work.
  auto bring_forward = [&desktop, &sink = app.events] {
    (void)desktop.show_main_window();
    // Pinning changes only the window placement; the event sent below names the peek layout in
    // both cases.
    SurfaceLayout layout(desktop.main_window_pinned() ? kPinnedPeekLayout : kPeekLayout);
    (void)desktop.place_main_window_for_mode(layout, std::nullopt, std::nullopt);
    sink.emit(events::kPanelLayout, kPeekLayout);
  };
  if (route.on_main) route.on_main(bring_forward);
  else bring_forward();
  return AdapterTestResult{true, via_bridge, std::move(message)};
}

}  // namespace quillmoth::adapters
