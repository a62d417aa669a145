// The real bridge killed with SIGKILL at random moments, as agents end their async hook
// processes when they exit: whatever it leaves, the inbox either applies as an event or
// sets aside, and nothing stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tasks/inbox_drain.h"
#include "seams/app_folder.h"
#include "test_env.h"
#include "base/util/atomic_file.h"

extern char** environ;

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NullSink : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Starts the bridge with `payload` on a pipe, waits `delay`, kills it; false when it
// had already ended by itself.
bool run_and_kill(const std::string& bridge, const std::string& payload, std::chrono::microseconds delay) {
  int in[2];
  if (::pipe(in) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {bridge.c_str(), "emit", "--source", "codex", "--event", "task.completed", nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, bridge.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(in[1]);
    ADD_FAILURE() << "cannot start " << bridge;
    return false;
  }
  (void)!::write(in[1], payload.data(), payload.size());
  ::close(in[1]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

bool parses_whole(const fs::path& path) {
  auto text = read_whole_file(path);
  return text && !nlohmann::json::parse(*text, nullptr, false).is_discarded();
}

TEST(KilledBridge, LeavesOnlyEventsOrFilesTheInboxSetsAside) {
  const std::string bridge = testing::built_program("QUILLMOTH_BRIDGE_BIN").string();
  ASSERT_FALSE(bridge.empty());
  const auto folders = platform::make_system_known_folders();
  const fs::path app_dir = default_app_data_dir(*folders);
  ASSERT_TRUE(ensure_app_directories(*folders, app_dir));
  const fs::path inbox = app_dir / "inbox";
  const fs::path failed = app_dir / "inbox-failed";

  // Delays from "before it starts" to "after it is done", so every phase gets hit:
  // start-up, reading, writing the temporary file, the rename and the flush after it.
  constexpr int kRuns = 150;
  std::mt19937 random(20250101);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  int killed = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string payload =
        fmt::format(R"({{"hook_event_name":"Stop","session_id":"s-{0}","timestamp":"2025-01-01T00:00:{1:02}.{2:03}Z",)"
                    R"("cwd":"/work/app","prompt":"Run {0}"}})",
                    i, i / 1000, i % 1000);
    killed += run_and_kill(bridge, payload, std::chrono::microseconds(delay_us(random))) ? 1 : 0;
  }
  EXPECT_GT(killed, 0);

  // The final name never holds a partial event; everything else is a temporary file.
  std::size_t finals = 0, temps = 0;
  for (const auto& e : fs::directory_iterator(inbox)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".json")) {
      ++finals;
      EXPECT_TRUE(parses_whole(e.path())) << name;
    } else {
      ++temps;
      EXPECT_TRUE(name.ends_with(".json.tmp")) << name;
      // As found a while after the kill.
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - kStaleInboxTempAge - 1s);
    }
  }

  NullSink sink;
  SettingsState settings(*folders);
  auto store = open_task_store(app_dir / "tasks.sqlite");
  ASSERT_TRUE(store) << store.error();
  InboxContext app{*folders, app_dir, settings, std::make_shared<CollectorState>(std::move(*store)), sink};
  drain_inbox(app);

  EXPECT_TRUE(fs::is_empty(inbox)) << "a file stayed in the inbox";
  std::size_t set_aside = 0;
  for (const auto& e : fs::directory_iterator(failed)) {
    ++set_aside;
    EXPECT_FALSE(parses_whole(e.path())) << "a whole event was set aside: " << e.path();
  }
  const auto tasks = app.store->with_store([](TaskStore& s) {
    auto st = s.db().prepare("SELECT COUNT(*) FROM tasks");
    (void)st->step();
    return static_cast<std::size_t>(*st->integer(0));
  });
  EXPECT_GE(tasks, finals);
  EXPECT_EQ(tasks + set_aside, finals + temps);
  RecordProperty("killed", killed);
  RecordProperty("final_files", static_cast<int>(finals));
  RecordProperty("temp_files", static_cast<int>(temps));
  RecordProperty("set_aside", static_cast<int>(set_aside));
}

}  // namespace
}  // namespace quillmoth
