// The bind test of the settings view: one test event of a finished turn for an agent,
// through the bridge as a real hook would send it, or straight into the inbox; then the
// inbox is processed and the panel brought forward so the user sees the test task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_surface_port.h"
#include "base/task_source.h"
#include "base/util/result.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace quillmoth {
struct InboxContext;  // tasks/inbox_drain.h
}  // namespace quillmoth

namespace quillmoth::adapters {

struct AdapterTestResult {
  bool ok = false;
  bool via_bridge = false;
  std::string message;
  bool operator==(const AdapterTestResult&) const = default;
};
// {"ok","viaBridge","message"}
nlohmann::ordered_json adapter_test_result_json(const AdapterTestResult& result);

struct AdapterBindInfo {
  std::string inbox_dir;
  std::string bridge_path;
  bool bridge_found = false;
  bool operator==(const AdapterBindInfo&) const = default;
};
// The inbox of `cache_dir` (the one in use) and the bridge that would run (the installed
// path of `folders` when none is found).
AdapterBindInfo adapter_bind_info(const platform::KnownFolders& folders, const std::filesystem::path& cache_dir);
// {"inboxDir","bridgePath","bridgeFound"}
nlohmann::ordered_json adapter_bind_info_json(const AdapterBindInfo& info);

// The test payload for an agent and test id (members in key order).
nlohmann::json build_bind_test_payload(TaskSource source, std::string_view test_id);

// How long the test waits for the bridge before it ends it and writes the file itself.
// A hook bridge that takes longer is broken anyway: the hooks allow it 5 seconds.
inline constexpr std::chrono::milliseconds kBridgeWaitLimit{5000};

// Where the test's two effects happen when it runs on the task pool.
struct AdapterTestRoute {
  // Runs the panel's part (show the main window, lay it out) on the main thread; none:
  // right here (tests, and a caller on the main thread).
  std::function<void(std::function<void()>)> on_main;
  // The inbox thread runs and takes up the test file as it takes any other; a drain
  // beside it would race it for the same file. Without it the test drains the inbox
  // itself (one such drain at a time).
  bool inbox_thread_running = false;
};

// Runs the test for the agent named `source` (exact text), through `inbox`; the bridge is
// started with `launcher`. Fails with "unknown source"
// for any other name, or with the system's reason when the test file cannot be written.
// A switched-off adapter gives ok = false and touches nothing.
Result<AdapterTestResult> emit_adapter_test(const InboxContext& inbox, DesktopSurfacePort& desktop,
                                            platform::ProcessLauncher& launcher, std::string_view source,
                                            std::chrono::milliseconds bridge_wait = kBridgeWaitLimit,
                                            const AdapterTestRoute& route = {});

}  // namespace quillmoth::adapters
