/*
 * Checks the hashes, the keys, the trust verdict and the config.toml reader. The first test
 * compares with fixed hash strings, so a change to the hashed fields or their JSON form shows up
 * there. The verdict test builds its keys and hashes with the functions under test, so it covers
 * the matching and the ranking of verdicts but not the hash format. The reader tests put different
 * things at one path in turn and check that only a missing target passes for an empty record.
 */
#include "adapters/codex_hook_trust.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/util/regular_file_read.h"
#include "crafted_files.h"
#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;

// Hashes that Codex CLI 0.177.3 itself reported for these entries (app-server hooks/list).
TEST(CodexHookTrust, HashesAreThoseCodexRecords) {
  const std::string done = "/bin/true emit --source codex --event task.completed";
  const std::string progress = "'/x/quillmoth-bridge' emit --source codex --event task.progress";
  const SortedJson entry = {{"type", "command"}, {"command", done}, {"timeout", 5}};
  // A group without a matcher: the hashed JSON then has no "matcher" key at all.
  const SortedJson no_group = SortedJson::object();
  // Works on a copy of `entry`: a key already there is overwritten, as timeout 5 by 6, and a new
  // one is added.
  auto with = [&](SortedJson more) {
    SortedJson out = entry;
    out.update(more);
    return out;
  };
  struct Case {
    std::string_view hook;
    SortedJson group;
    SortedJson handler;
    std::string_view hash;
  };
  // The first two rows share one hash although their handlers differ. The same handler under
  // another event, or with another timeout or a status message, gives a different one.
  const Case cases[] = {
      {"Stop", no_group, entry, "sha256:2326fa7e97b36b8d102e1d39db437efa9f3beed8c1d2fcaab9c0a55ee8f81672"},
      // "async": false is the default, and the Windows command line is not part of it.
      {"Stop", no_group, with({{"async", false}, {"commandWindows", done}}),
       "sha256:2326fa7e97b36b8d102e1d39db437efa9f3beed8c1d2fcaab9c0a55ee8f81672"},
      {"UserPromptSubmit", no_group, entry, "sha256:f725dbc570b30af2c49d07383e60433d57508b2236a22d5ee9a92face327d743"},
      {"Stop", no_group, with({{"timeout", 6}}),
       "sha256:6e7effb2d1b34caed8ffdf58479470b0742e482809446c755f2da412d071d603"},
      {"Stop", no_group, with({{"statusMessage", "x"}}),
       "sha256:a813a6a88df83023a52b8770e29647e0b9099387e5da1d23d9caecfb018103e2"},
      {"PostToolUse", no_group,
       {{"type", "command"}, {"command", progress}, {"timeout", 5}, {"async", true}, {"commandWindows", progress}},
       "sha256:4edf11a382256729cb28bf9a4f751fdd0abf2f1140560efc2c645370b15389de"},
      {"PostToolUse", {{"matcher", "Bash"}}, {{"type", "command"}, {"command", progress}, {"timeout", 5}, {"async", true}},
       "sha256:b0ae97e1fffce993a58b8ac64354a0984c9a779729229c48099424ca6e4ca0fb"},
  };
  // The handler is printed as well, since several rows have the same hook name.
  for (const auto& c : cases) EXPECT_EQ(codex_hook_hash(c.hook, c.group, c.handler), c.hash) << c.hook << c.handler;
  // Only the event name is rewritten; the file's path goes into the key as it is.
  EXPECT_EQ(codex_hook_key("/h/.codex/hooks.json", "PostToolUse", 2, 0), "/h/.codex/hooks.json:post_tool_use:2:0");
}

TEST(CodexHookTrust, OwnEntriesAgainstTheRecordedHashes) {
  // The test makes no file here: the path serves only as the first part of the keys.
  const fs::path file = "/h/.codex/hooks.json";
  const std::string line = "'/h/bin/quillmoth-bridge' emit --source codex --event task.completed";
  const SortedJson ours = {{"type", "command"}, {"command", line}, {"timeout", 5}};
  // An entry that is_own_hook_entry must not take for ours. No row but one gives it a state, and
  // the verdict must not suffer from that.
  const SortedJson theirs = {{"type", "command"}, {"command", "notify-send done"}};
  // The user's own group first: ours is the second group of Stop.
  const SortedJson doc = {{"hooks", {{"Stop", {{{"hooks", {theirs}}}, {{"hooks", {ours}}}}}}}};
  // Group 1, handler 0, which makes the key "/h/.codex/hooks.json:stop:1:0".
  const std::string key = codex_hook_key(file, "Stop", 1, 0);
  // An empty group gives the same hash as the real one in `doc`, because a matcher is the only
  // group field hashed and that group has none.
  const std::string hash = codex_hook_hash("Stop", SortedJson::object(), ours);
  using States = std::map<std::string, CodexHookState>;
  // A state written as {hash} keeps the default enabled = true; the rows with a second value turn
  // the entry off.
  struct Case {
    SortedJson doc;
    States states;
    CodexHookTrust trust;
  } cases[] = {
      {doc, {}, CodexHookTrust::untrusted},
      {doc, {{key, {hash}}}, CodexHookTrust::trusted},
      {doc, {{key, {"sha256:00"}}}, CodexHookTrust::modified},
      // Turned off in Codex (/hooks, Space): Codex runs none of it, trusted or not.
      {doc, {{key, {hash, false}}}, CodexHookTrust::disabled},
      {doc, {{key, {"sha256:00", false}}}, CodexHookTrust::disabled},
      {doc, {{key, {"", false}}}, CodexHookTrust::disabled},
      // Another entry turned off is not ours.
      {doc, {{key, {hash}}, {codex_hook_key(file, "Stop", 0, 0), {"", false}}}, CodexHookTrust::trusted},
      // A state without a hash is not trust.
      {doc, {{key, {""}}}, CodexHookTrust::untrusted},
      // Trust filed under another place is not ours.
      {doc, {{codex_hook_key(file, "Stop", 0, 0), {hash}}}, CodexHookTrust::untrusted},
      {SortedJson::object(), {{key, {hash}}}, CodexHookTrust::untrusted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_hook_trust(file, c.doc, c.states), c.trust) << codex_hook_trust_text(c.trust) << " " << c.doc;
  }
}

TEST(CodexHookTrust, ReadsTheStateTablesOfConfigToml) {
  const fs::path config = testing::test_root() / "config.toml";
  // Must come before the first write, while the file is still missing: that is a success with an
  // empty map.
  EXPECT_TRUE(read_codex_hook_states(config)->empty());
  // The tables cover a hash alone, a hash with the switch, and the switch alone; the "model" line
  // stands for settings the reader has to pass over.
  testing::write_file(config, "model = \"gpt-5\"\n"
                              "[hooks.state.\"/h/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:ab\"\n"
                              "[hooks.state.\"/h/.codex/hooks.json:pre_tool_use:0:0\"]\ntrusted_hash = \"sha256:cd\"\nenabled = false\n"
                              "[hooks.state.\"/h/.codex/hooks.json:user_prompt_submit:0:0\"]\nenabled = false\n");
  auto states = read_codex_hook_states(config);
  ASSERT_TRUE(states) << states.error();
  // The map orders by key, so the tables' order in the file does not matter. The missing fields
  // come back as true for enabled and "" for the hash.
  EXPECT_EQ(*states, (std::map<std::string, CodexHookState>{{"/h/.codex/hooks.json:pre_tool_use:0:0", {"sha256:cd", false}},
                                                            {"/h/.codex/hooks.json:stop:0:0", {"sha256:ab", true}},
                                                            {"/h/.codex/hooks.json:user_prompt_submit:0:0", {"", false}}}));
  // The unclosed table header makes the parser throw, which has to arrive as a failed result and
  // not as an exception.
  testing::write_file(config, "[hooks\n");
  auto broken = read_codex_hook_states(config);
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because the rest is the TOML parser's own description.
  EXPECT_TRUE(broken.error().text().starts_with("Codex 配置 config.toml 无法解析：")) << broken.error();
}

// Only a missing config.toml reads as no states; whatever else stands there is said in
// the reader's words, at once.
TEST(CodexHookTrust, ConfigTomlThatIsNoRegularFileIsSaidNotReadAsEmpty) {
  using testing::Crafted;
  // The size is shown rounded, so a file just over the 8 MB limit reads as 8.0 MB. The folder's
  // reason is the system's error text.
  const std::pair<Crafted, std::string> cases[] = {
      {Crafted::fifo, "不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "不是普通文件（字符设备），已拒绝读取"},
      {Crafted::over_limit, "文件大小为 8.0 MB，超过配置文件的上限 8 MB；请缩减该文件后重试。"},
      {Crafted::socket, "不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, "Is a directory"},
  };
  const fs::path config = testing::test_root() / "codex" / "config.toml";
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(std::string(testing::crafted_name(kind)));
    // Every kind is put at the same path, so each one has to take the place of the one before.
    testing::craft_file(config, kind, kMaxAgentConfigBytes);
    const auto started = std::chrono::steady_clock::now();
    auto states = read_codex_hook_states(config);
    // Opening a named pipe without a writer can block, and /dev/zero never reaches an end, so a
    // quick answer shows that neither was read like a normal file.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error(), "Codex 配置 config.toml 无法读取：" + reason);
  }
  // The link itself exists but its target does not. Following it finds no file, so this counts as
  // missing and gives no states.
  testing::craft_file(config, Crafted::dangling_link, kMaxAgentConfigBytes);
  EXPECT_TRUE(read_codex_hook_states(config)->empty());
}

}  // namespace
}  // namespace quillmoth::adapters
