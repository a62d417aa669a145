// The back end without a display, set up with the real steps and taken down in the
// application's order, twice in one process: each time every thread it started is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "seams/app_handle.h"
#include "app/setup.h"
#include "app/setup_wiring.h"
#include "app/subsystem_list.h"
#include "test_services.h"
#include "ipc/command_table.h"
#include "seams/subsystem.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Threads of services the set-up starts without a display, sorted.
const std::vector<std::string> kServiceThreads = {"quillmoth-inbox", "quillmoth-price"};

// This process's threads: id to name.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    out[task.path().filename().string()] = name;
  }
  return out;
}

// The names of the threads not in `before`, sorted.
std::vector<std::string> added_since(const std::map<std::string, std::string>& before) {
  std::vector<std::string> out;
  for (const auto& [id, name] : threads_now())
    if (!before.contains(id)) out.push_back(name);
  std::ranges::sort(out);
  return out;
}

// Builds the back end, runs the set-up and takes it down again the way the application
// does: the stops newest first, then the subsystems, the pool's tasks, the command
// layer, the handle and last the services with their states. Gives the names of the
// threads that ran once it was up.
std::vector<std::string> run_back_end_once(const std::map<std::string, std::string>& before) {
  testing::TestServices t;
  auto app = std::make_unique<AppHandle>(t.services, std::vector<std::string>{"quillmoth_ai"});
  auto dispatcher = std::make_unique<CommandDispatcher>(app.get(), app->states(), t.pool);
  auto registry = std::make_unique<CommandRegistry>(*dispatcher);
  auto subsystems = std::make_unique<Subsystems>(subsystem_list(), t.services);
  subsystems->register_commands(*registry);
  // Every body is registered by the subsystem its row of the command table names.
  EXPECT_TRUE(registry->problems().empty()) << registry->problems().front();
  std::ostringstream err;
  auto st = setup_application(real_setup_steps(*app, *subsystems), err);
  EXPECT_TRUE(st) << (st ? "" : st.error().error) << err.str();
  // A thread names itself once it runs, which on a busy machine can take a moment.
  std::vector<std::string> running;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    running = added_since(before);
  } while (!std::ranges::includes(running, kServiceThreads) && std::chrono::steady_clock::now() < deadline);

  t.services.stops.stop_all();
  subsystems.reset();
  t.pool.wait_idle();
  registry.reset();
  dispatcher.reset();
  app.reset();
  return running;
}

TEST(AppTeardown, EveryThreadOfTheBackEndEndsWithItTwiceInOneProcess) {
  const auto before = threads_now();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> running = run_back_end_once(before);
    // The background services did start: the test takes down what the run has.
    EXPECT_TRUE(std::ranges::includes(running, kServiceThreads)) << ::testing::PrintToString(running);
    EXPECT_EQ(added_since(before), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillmoth
