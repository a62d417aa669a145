/*
 * Checks the three agent paths first with their defaults, then with the environment variables set.
 */
#include "tasks/agent_homes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tasks/inbox_drain.h"
#include "base/paths.h"
#include "tasks/task_reads.h"
#include "test_env.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;

TEST(AgentHomes, EnvironmentOverridesAndDefaults) {
  fs::path home = testing::test_home();
  // The same object serves both halves, so the later expectations also need the environment to be
  // read at each call and not once at creation.
  const auto folders = platform::make_system_known_folders();
  EXPECT_EQ(*workbuddy_projects_dir(*folders), home / ".workbuddy" / "projects");
  EXPECT_EQ(*marvis_database_path(*folders), home / ".marvis" / "database" / "data.db");
  EXPECT_EQ(*dsh_session_cache_path(*folders),
            testing::test_config_home() / "dsh-desktop" / "harness" / "storages" / "session_projcache.json");
  ::setenv("WORKBUDDY_HOME", "", 1);
  ::setenv("MARVIS_HOME", "/m", 1);
  ::setenv("DSH_HOME", "/d", 1);
  EXPECT_EQ(*workbuddy_projects_dir(*folders), fs::path("projects"));
  // The variable replaces the default folder name too: no ".marvis" appears below "/m".
  EXPECT_EQ(*marvis_database_path(*folders), fs::path("/m/database/data.db"));
  EXPECT_EQ(*dsh_session_cache_path(*folders), fs::path("/d/storages/session_projcache.json"));
}

}  // namespace
}  // namespace quillmoth
