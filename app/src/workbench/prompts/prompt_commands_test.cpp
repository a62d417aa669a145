/*
 * Calls the prompt commands by name with JSON arguments and checks the replies together with the
 * file they leave on disk. The fixture registers the commands over fake folders and a test home,
 * so a call passes through argument reading, the runner and the preset store. The long test
 * depends on its order: each step builds on the rows and file left by the one before. The last
 * test takes the home folder away to separate commands that need it from deletion, which does not.
 */
#include "workbench/prompts/prompt_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "recording_event_sink.h"

#include "seams/app_handle.h"
#include "test_services.h"
#include "fake/known_folders_fake.h"
#include "workbench_command_harness.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::prompts {
namespace {
namespace fs = std::filesystem;

using Reply = workbench::testing::CommandReply;

struct PromptCommands : ::testing::Test, workbench::testing::CommandHarness {

  PromptCommands() {
    // Points away from the default `.codex` folder, so finding the file under `codex-home` proves
    // that the variable is honoured.
    folders.vars["CODEX_HOME"] = (dirs.home / "codex-home").string();
    register_prompt_commands(registry, {folders, dirs.app_dir, t.events, dirs.clock});
  }
};

TEST_F(PromptCommands, RegistrationsMatchTheTable) {
  EXPECT_TRUE(registry.problems().empty()) << registry.problems().front();
  EXPECT_EQ(dispatcher.size(), 7u);
}

TEST_F(PromptCommands, SaveActivateStatusAndDeactivateThroughTheCodexHome) {
  auto saved = call("upsert_prompt", {{"input", {{"app", "codex"}, {"name", "Mine"}, {"content", "rules"}, {"activate", true}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["enabled"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.value.items()) keys.push_back(k);
  // The reply keeps insertion order, so this fixes the key order the front end receives as well as
  // the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "app", "name", "content", "description", "enabled", "createdAt",
                                            "updatedAt"}));
  const fs::path agents = dirs.home / "codex-home" / "AGENTS.md";
  std::ifstream in(agents);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "rules\n");

  auto status = call("prompt_live_status", {{"app", "codex"}});
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value.dump(), OrderedJson({{"app", "codex"}, {"filePath", agents.string()}, {"exists", true},
                                              {"drifted", false}, {"activeId", saved.value["id"]}})
                                     .dump());
  EXPECT_EQ(call("delete_prompt", {{"id", saved.value["id"]}}).value, "正在使用的提示词不能直接删除，请先切换或停用。");
  auto off = call("deactivate_prompt", {{"app", "codex"}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value, nullptr);
  EXPECT_EQ(fs::file_size(agents), 0u);
  auto list = call("sync_live_prompt", {{"app", "codex"}});
  ASSERT_TRUE(list.ok);
  // The file was emptied just before, and blank text is not taken in, so the one row is still the
  // saved preset, now disabled.
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["enabled"], false);
  EXPECT_TRUE(call("activate_prompt", {{"id", saved.value["id"]}}).ok);
  EXPECT_TRUE(call("delete_prompt", {{"id", "nope"}}).value == "提示词预设不存在或已被删除。");
}

TEST_F(PromptCommands, ArgumentsAndAMissingHomeAreRefused) {
  EXPECT_EQ(call("upsert_prompt", {{"input", {{"app", "codex"}, {"name", "n"}}}}).value,
            "invalid args `input` for command `upsert_prompt`: missing field `content`");
  // Saved while the home folder still exists, because saving needs it; the id is used again once
  // the folder is gone.
  auto spare = call("upsert_prompt", {{"input", {{"app", "codex"}, {"name", "spare"}, {"content", "x"}}}});
  ASSERT_TRUE(spare.ok) << spare.value;
  folders.home.reset();
  auto r = call("list_prompts", {{"app", "codex"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "无法定位用户主目录。");
  // Deleting a preset touches no file, so it goes ahead without a home folder.
  auto deleted = call("delete_prompt", {{"id", spare.value["id"]}});
  EXPECT_TRUE(deleted.ok) << deleted.value;
}

}  // namespace
}  // namespace quillmoth::workbench::prompts
