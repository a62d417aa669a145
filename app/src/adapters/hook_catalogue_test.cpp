/*
 * Checks the command lines and JSON entries that make an agent call the bridge, and the edits that
 * put such entries into a hook configuration or take them out. The builders are compared as exact
 * text, which works because SortedJson writes its keys in a fixed order. Their results then serve
 * as input for the ownership, strip and append checks, so a changed command line can fail several
 * tests at once. One test hands the line to a real /bin/sh and reads back what arrived.
 */
#include "adapters/hook_catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/util/json_types.h"
#include "platform/known_folders.h"
#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;

// A round trip through the shell: the script logs the path and arguments it was started with, and
// the log must show them unchanged. Comparing text alone would not prove that the shell reads the
// quoting the same way.
TEST(HookCommandLine, PosixQuotingKeepsEveryPathIntactAndRunsNothingElse) {
  // A stand-in bridge that records its arguments, at paths a shell would misread.
  const std::vector<std::string> names = {"plain", "with space", "it's", "dollar$HOME", "back`id`tick",
                                          "quote\"d", "semi;rm -rf x", "back\\slash"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The name becomes a folder, so its special characters sit in the middle of the bridge's path.
    fs::path dir = testing::test_root() / name;
    fs::path bridge = dir / "quillmoth-bridge";
    fs::path log = testing::test_root() / "args.txt";
    // Without this, a script that never ran would leave the previous name's log to be read.
    fs::remove(log);
    // printf reuses its format for each operand, so a bar follows the path and each argument. An
    // argument split by wrong quoting would show as one more bar. The log path stands in plain
    // single quotes, so the test root itself must contain none.
    testing::write_file(bridge, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + log.string() + "'\n");
    ::chmod(bridge.c_str(), 0755);

    std::string line = hook_command_line(bridge, TaskSource::codex, "task.started");
    // Run the line exactly as an agent's POSIX hook runner would: sh -c '<line>'.
    std::string quoted_for_outer;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes it'\''s.
    for (char c : line) quoted_for_outer += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    // std::system starts a shell of its own, which takes off this outer quoting; the inner sh then
    // gets the line exactly as it was built.
    ASSERT_EQ(std::system(("/bin/sh -c '" + quoted_for_outer + "'").c_str()), 0);
    EXPECT_EQ(testing::read_file(log), bridge.string() + "|emit|--source|codex|--event|task.started|");
  }
}

TEST(HookCommandLine, ExactForms) {
  // The path is quoted even when it holds no special character.
  EXPECT_EQ(hook_command_line("/opt/q/quillmoth-bridge", TaskSource::grok_cli, "task.progress"),
            "'/opt/q/quillmoth-bridge' emit --source grok-cli --event task.progress");
  // Without an event the --event option is left out altogether, not written with an empty value.
  EXPECT_EQ(hook_command_line("/a'b/quillmoth-bridge", TaskSource::cursor, std::nullopt),
            "'/a'\\''b/quillmoth-bridge' emit --source cursor");
  // The Windows form uses double quotes and puts a backslash before an inner quote; the path's own
  // backslashes stay single.
  EXPECT_EQ(hook_command_line("C:\\Q \"x\"\\quillmoth-bridge.exe", TaskSource::codex, "task.started", HookShell::windows),
            "\"C:\\Q \\\"x\\\"\\quillmoth-bridge.exe\" emit --source codex --event task.started");
  // Bytes that are no UTF-8 become the replacement character, so the JSON stays valid.
  EXPECT_EQ(hook_command_line("/x\xff/quillmoth-bridge", TaskSource::zcode, std::nullopt),
            "'/x\xEF\xBF\xBD/quillmoth-bridge' emit --source zcode");
}

TEST(HookEntries, ExactShapes) {
  fs::path b = "/b/quillmoth-bridge";
  // Only the event differs between this call and the next, yet "async" appears for task.started
  // and is absent for task.completed.
  EXPECT_EQ(build_hook_entry(b, TaskSource::codex, "task.started", true).dump(),
            R"({"async":true,"command":"'/b/quillmoth-bridge' emit --source codex --event task.started",)"
            R"("commandWindows":"'/b/quillmoth-bridge' emit --source codex --event task.started","timeout":5,"type":"command"})");
  EXPECT_EQ(build_hook_entry(b, TaskSource::codex, "task.completed", true).dump(),
            R"({"command":"'/b/quillmoth-bridge' emit --source codex --event task.completed",)"
            R"("commandWindows":"'/b/quillmoth-bridge' emit --source codex --event task.completed","timeout":5,"type":"command"})");
  EXPECT_EQ(build_gemini_hook_entry(b, "task.completed").dump(),
            R"({"command":"'/b/quillmoth-bridge' emit --source gemini-cli --event task.completed",)"
            R"("name":"Quillmoth lifecycle","timeout":5000,"type":"command"})");
  // Here the path is unquoted and each argument is an element of its own, unlike the single
  // command line of the other shapes.
  EXPECT_EQ(build_process_hook_entry(b, "task.progress").dump(),
            R"({"args":["emit","--source","zcode","--event","task.progress"],"command":"/b/quillmoth-bridge",)"
            R"("timeoutMs":5000,"type":"process"})");
  // The two events are shaped differently: PostToolUse holds a group with a matcher, while Stop
  // holds the command entry directly.
  SortedJson set = build_antigravity_hook_set(b);
  EXPECT_EQ(set["PostToolUse"][0]["matcher"], "*");
  EXPECT_EQ(set["Stop"][0]["command"], "'/b/quillmoth-bridge' emit --source antigravity --event task.completed");
}

TEST(HookEntries, CommandTextAndOwnership) {
  fs::path b = "/b/quillmoth-bridge";
  SortedJson codex = build_hook_entry(b, TaskSource::codex, "task.started", true);
  std::string line = codex["command"];
  // Both command fields count towards the text, joined by a space; they are equal here, so the
  // line appears twice.
  EXPECT_EQ(hook_command_text(codex), line + " " + line);
  SortedJson process = build_process_hook_entry(b, "task.started");
  EXPECT_EQ(hook_command_text(process), "/b/quillmoth-bridge emit --source zcode --event task.started");

  // Ownership needs both the bridge's name, in its exact case, and this adapter's source. The
  // entry with the number 7 as its command still matches through the strings in its args.
  struct Case {
    SortedJson entry;
    TaskSource source;
    bool own;
  } cases[] = {
      {codex, TaskSource::codex, true},
      {process, TaskSource::zcode, true},
      {{{"command", "quillmoth-bridge emit --source cursor"}}, TaskSource::codex, false},
      {{{"command", "/other/bridge emit --source codex"}}, TaskSource::codex, false},
      {{{"command", "QUILLMOTH-BRIDGE --source codex"}}, TaskSource::codex, false},
      {{{"command", 7}, {"args", {"quillmoth-bridge", 3, "--source codex"}}}, TaskSource::codex, true},
      {"quillmoth-bridge --source codex", TaskSource::codex, false},  // not an object
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_hook_entry(c.entry, c.source), c.own) << c.entry.dump();

  EXPECT_TRUE(own_entry_has_event(codex, TaskSource::codex, "task.started"));
  EXPECT_FALSE(own_entry_has_event(codex, TaskSource::codex, "task.completed"));
  // With no event given, being an own entry is enough.
  EXPECT_TRUE(own_entry_has_event(codex, TaskSource::codex, std::nullopt));
}

TEST(HookLists, StripKeepsForeignItemsInOrder) {
  fs::path b = "/b/quillmoth-bridge";
  SortedJson own = build_hook_entry(b, TaskSource::codex, "task.completed", true);
  SortedJson foreign = {{"type", "command"}, {"command", "notify-send done"}};
  // Calls the same bridge for another source, so stripping codex must not touch it.
  SortedJson other_adapter = build_hook_entry(b, TaskSource::cursor, "task.completed", false);
  SortedJson list = SortedJson::array({
      {{"hooks", {foreign}}},
      {{"hooks", {own, foreign}}},  // keeps the foreign entry
      {{"hooks", {own}}},           // disappears
      {{"hooks", SortedJson::array()}},   // already empty: stays
      own,                          // a bare own entry: removed
      other_adapter,                // another adapter's entry: stays
      {{"matcher", "*"}},
  });
  strip_own_groups(list, TaskSource::codex);
  // Five of the seven items remain. A group goes only when the stripping itself emptied it, so the
  // one that was empty before stays.
  SortedJson expected = SortedJson::array({{{"hooks", {foreign}}}, {{"hooks", {foreign}}}, {{"hooks", SortedJson::array()}},
                                           other_adapter, {{"matcher", "*"}}});
  EXPECT_EQ(list, expected);

  // strip_own_entries looks at the top level only: the bare own entry goes, the one inside a group
  // stays.
  SortedJson flat = SortedJson::array({foreign, own, {{"hooks", {own}}}});
  strip_own_entries(flat, TaskSource::codex);
  EXPECT_EQ(flat, SortedJson::array({foreign, {{"hooks", {own}}}}));
}

TEST(HookLists, AppendAndHooksObjectErrors) {
  SortedJson doc = {{"hooks", {{"Stop", {{{"x", 1}}}}, {"Bad", "text"}}}};
  // The result points into doc, so what is appended through it shows up in doc below.
  auto hooks = require_hooks_object(doc);
  ASSERT_TRUE(hooks);
  // A group append wraps the entry in an object with its own "hooks" array; the entry append below
  // adds it bare and creates the missing "New" array.
  ASSERT_TRUE(append_hook_group(**hooks, "Stop", {{"command", "c"}}));
  EXPECT_EQ(doc["hooks"]["Stop"], SortedJson::parse(R"([{"x":1},{"hooks":[{"command":"c"}]}])"));
  ASSERT_TRUE(append_hook_entry(**hooks, "New", {{"command", "c"}}));
  EXPECT_EQ(doc["hooks"]["New"], SortedJson::parse(R"([{"command":"c"}])"));
  // A value that is no array is refused and left as it was, so a user's odd setting is not
  // overwritten.
  auto bad = append_hook_entry(**hooks, "Bad", {{"command", "c"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "hooks.Bad 必须是 JSON 数组");
  EXPECT_EQ(doc["hooks"]["Bad"], "text");

  // Only a missing key is filled in. One that is present with another type, null included, is an
  // error.
  SortedJson no_hooks = SortedJson::object();
  ASSERT_TRUE(require_hooks_object(no_hooks));
  EXPECT_EQ(no_hooks, SortedJson::parse(R"({"hooks":{}})"));
  SortedJson wrong = {{"hooks", SortedJson::array()}};
  EXPECT_EQ(require_hooks_object(wrong).error(), "hooks 字段必须是 JSON 对象");
  SortedJson null_hooks = {{"hooks", nullptr}};
  EXPECT_EQ(require_hooks_object(null_hooks).error(), "hooks 字段必须是 JSON 对象");
  SortedJson top = SortedJson::array();
  EXPECT_EQ(require_hooks_object(top).error(), "hooks 配置顶层必须是 JSON 对象");
}

TEST(HookCatalogue, ConfigPathsAndHookSets) {
  fs::path home = testing::test_home();
  const auto folders = platform::make_system_known_folders();
  EXPECT_EQ(*adapter_config_path(*folders, TaskSource::grok_cli), home / ".grok" / "hooks" / "quillmoth.json");
  EXPECT_EQ(*adapter_config_path(*folders, TaskSource::antigravity), home / ".gemini" / "config" / "hooks.json");
  EXPECT_EQ(adapter_config_path(*folders, TaskSource::marvis).error(), "这个适配器暂不支持自动安装");

  fs::path b = "/b/quillmoth-bridge";
  // Three candidates: a built set, one switched off by "enabled": false, and a plain string. Only
  // the first may come back.
  SortedJson doc = {{"quillmoth", build_antigravity_hook_set(b)},
                    {"off", {{"enabled", false}, {"Stop", {build_hook_entry(b, TaskSource::antigravity, "task.completed", false)}}}},
                    {"text", "x"}};
  auto sets = enabled_hook_sets(doc);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(hook_sets_have_event(sets, "Stop", "task.completed"));
  EXPECT_FALSE(hook_sets_have_event(sets, "PostToolUse", "task.progress"));  // inside a group: not searched
}

}  // namespace
}  // namespace quillmoth::adapters
