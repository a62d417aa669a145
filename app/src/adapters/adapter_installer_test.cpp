/*
 * Runs the hook installer against real files in a throwaway home and checks what it leaves on
 * disk. The shared fixture supplies a packaged bridge script and the known folders. A test usually
 * seeds an agent's hook file, calls install, uninstall, status, bind or withdrawal, then reads the
 * file back as bytes or as parsed JSON. Inode numbers show whether a file was written at all,
 * since a rewrite renames a new file into place. Environment variables, folder modes and owners
 * are changed inside single tests to reach the redirected and refused cases, and the last tests
 * cover the bridge copy itself.
 */
#include "adapters/adapter_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/util/json_types.h"
#include "adapters/bridge_copy.h"
#include "adapters/codex_hook_trust.h"
#include "adapters/hook_file.h"
#include "seams/app_folder.h"
#include "platform/known_folders.h"
#include "test_env.h"
#include "base/util/log.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;

// A home with a packaged bridge in <resources>/bin, so the copy's source is known.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    resources = testing::test_root() / "resources";
    testing::write_file(resources / "bin" / "quillmoth-bridge", "#!/bin/sh\nexit 0\n");
    ::chmod((resources / "bin" / "quillmoth-bridge").c_str(), 0755);
  }

  fs::path home() const { return testing::test_home(); }
  std::string bridge() const { return installed_bridge_path(folders).string(); }
  // The expected shell command. The bridge path is in single quotes because the agent hands the
  // whole string to a shell, and the byte-for-byte checks depend on exactly this spacing and
  // order.
  std::string line(std::string_view agent, std::string_view event) const {
    return fmt::format("'{}' emit --source {} --event {}", bridge(), agent, event);
  }
  // Records a failed install as a test failure, but returns a default status instead of reading
  // the missing value, so the calling test carries on to its later checks.
  AdapterStatus install(TaskSource s) {
    auto r = install_adapter_hooks(folders, resources, s);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(AdapterStatus{});
  }
  // Tells a rewritten file from an untouched one, which a comparison of bytes cannot do when the
  // same content is written again. The result of stat is not checked, so call it only for a file
  // that exists; inode_of further down does check.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }

  // Empty until SetUp runs; the tests pass it as the resource folder.
  fs::path resources;
  // The folders of the test's own HOME and XDG_CONFIG_HOME.
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  // Bound to the object behind system_folders, so it must stay declared after that member: members
  // are initialised in declaration order, and the reference would otherwise be taken through a
  // pointer not yet set.
  const platform::KnownFolders& folders = *system_folders;
};

// Two agents are compared byte for byte, which pins indentation, key order and the final newline;
// the other four are compared as parsed documents, where only the content counts.
TEST_F(Installer, EmptyHomeGetsEachAgentsExactFile) {
  // One list in the grouped shape: an array of groups, each with its own "hooks" array of entries.
  // The indentation is fixed for a list two levels deep in the file, so the text can only be
  // spliced in directly under a hook name.
  auto group = [&](std::string_view agent, std::string_view event) {
    return fmt::format("[\n      {{\n        \"hooks\": [\n          {{\n            \"command\": \"{}\",\n"
                       "            \"timeout\": 5,\n            \"type\": \"command\"\n          }}\n        ]\n"
                       "      }}\n    ]",
                       line(agent, event));
  };
  // Cursor's shape has no group around the entry: the command object is itself the element of the
  // list.
  auto flat = [&](std::string_view event) {
    return fmt::format("[\n      {{\n        \"command\": \"{}\",\n        \"timeout\": 5,\n"
                       "        \"type\": \"command\"\n      }}\n    ]",
                       line("cursor", event));
  };

  // Keys come out sorted, so the expected text lists "afterAgentResponse" before
  // "beforeSubmitPrompt" and "hooks" before "version", whatever order the installer adds them in.
  install(TaskSource::cursor);
  EXPECT_EQ(testing::read_file(home() / ".cursor" / "hooks.json"),
            fmt::format("{{\n  \"hooks\": {{\n    \"afterAgentResponse\": {},\n    \"beforeSubmitPrompt\": {},\n"
                        "    \"postToolUse\": {},\n    \"stop\": {}\n  }},\n  \"version\": 1\n}}\n",
                        flat("task.progress"), flat("task.started"), flat("task.progress"), flat("task.completed")));

  // Both the success and the failure hook of a pair map to one event type: PostToolUse and
  // PostToolUseFailure send task.progress, Stop and StopFailure send task.completed.
  install(TaskSource::grok_cli);
  EXPECT_EQ(testing::read_file(home() / ".grok" / "hooks" / "quillmoth.json"),
            fmt::format("{{\n  \"description\": \"Lifecycle hooks used by Quillmoth task notifications\",\n"
                        "  \"hooks\": {{\n    \"PostToolUse\": {},\n    \"PostToolUseFailure\": {},\n"
                        "    \"Stop\": {},\n    \"StopFailure\": {},\n    \"UserPromptSubmit\": {}\n  }}\n}}\n",
                        group("grok-cli", "task.progress"), group("grok-cli", "task.progress"),
                        group("grok-cli", "task.completed"), group("grok-cli", "task.completed"),
                        group("grok-cli", "task.started")));

  // The remaining agents: compare the documents (layout is covered above).
  std::string b = bridge();
  install(TaskSource::codex);
  // The Windows command is the same string as the plain one here; only the "async" key varies with
  // the event.
  auto codex_entry = [&](std::string_view ev) {
    SortedJson entry{{"command", line("codex", ev)}, {"commandWindows", line("codex", ev)}, {"timeout", 5},
                     {"type", "command"}};
    // Codex waits for its Stop entry only when it is synchronous.
    if (ev != "task.completed") entry["async"] = true;
    return entry;
  };
  // In these nested braces a list of key and value pairs becomes an object and other lists become
  // arrays. Each hook name thus holds an array of one group, whose "hooks" is an array of one
  // entry.
  EXPECT_EQ(*read_hooks_config(home() / ".codex" / "hooks.json"),
            (SortedJson{{"description", kHookDescriptionText},
                        {"hooks",
                   {{"UserPromptSubmit", {{{"hooks", {codex_entry("task.started")}}}}},
                    {"PostToolUse", {{{"hooks", {codex_entry("task.progress")}}}}},
                    {"Stop", {{{"hooks", {codex_entry("task.completed")}}}}}}}}));

  install(TaskSource::gemini_cli);
  // The timeout is 5000 here against 5 in the Codex, Cursor and Grok entries, so the number cannot
  // be shared between the agents' entry builders.
  auto gem = [&](std::string_view ev) {
    return SortedJson{{"command", line("gemini-cli", ev)}, {"name", "Quillmoth lifecycle"}, {"timeout", 5000}, {"type", "command"}};
  };
  EXPECT_EQ(*read_hooks_config(home() / ".gemini" / "settings.json"),
            (SortedJson{{"hooks",
                         {{"BeforeAgent", {{{"hooks", {gem("task.started")}}}}},
                    {"AfterTool", {{{"hooks", {gem("task.progress")}}}}},
                    {"AfterAgent", {{{"hooks", {gem("task.completed")}}}}}}}}));

  install(TaskSource::zcode);
  // ZCode starts a process with an argument list instead of a shell line, so the bridge path
  // stands alone and unquoted; quotes would become part of the file name.
  auto proc = [&](std::string_view ev) {
    return SortedJson{{"hooks",
                       {{{"type", "process"}, {"command", b}, {"args", {"emit", "--source", "zcode", "--event", ev}}, {"timeoutMs", 5000}}}}};
  };
  // The hook lists sit one level deeper, under hooks.events, beside an "enabled" switch that the
  // install sets.
  EXPECT_EQ(*read_hooks_config(home() / ".zcode" / "cli" / "config.json"),
            (SortedJson{{"hooks",
                         {{"enabled", true},
                    {"events",
                     {{"UserPromptSubmit", {proc("task.started")}},
                      {"PostToolUse", {proc("task.progress")}},
                      {"PostToolUseFailure", {proc("task.progress")}},
                      {"Stop", {proc("task.completed")}}}}}}}));

  // The expected value comes from the same builder the installer can use, so this checks where the
  // set is placed and that nothing else is in the file, not what the set contains.
  install(TaskSource::antigravity);
  EXPECT_EQ(*read_hooks_config(home() / ".gemini" / "config" / "hooks.json"),
            (SortedJson{{"quillmoth", build_antigravity_hook_set(installed_bridge_path(folders))}}));

  for (TaskSource s : {TaskSource::codex, TaskSource::cursor, TaskSource::grok_cli, TaskSource::gemini_cli,
                       TaskSource::zcode, TaskSource::antigravity}) {
    // Reads each file again from disk, so "installed" is judged from what was written and not from
    // what the install call returned.
    auto st = read_adapter_status(folders, s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->installed) << st->source;
    EXPECT_EQ(st->requires_trust, s == TaskSource::codex);
  }
  // The copy is executable and no backup was made of files that did not exist.
  EXPECT_TRUE((fs::status(installed_bridge_path(folders)).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(home() / ".cursor" / "hooks.json.quillmoth.bak"));
}

// Covers one agent for each different file shape: grouped, flat, nested under events, and a named
// set.
TEST_F(Installer, SecondInstallWritesNothing) {
  for (TaskSource s : {TaskSource::codex, TaskSource::cursor, TaskSource::zcode, TaskSource::antigravity}) {
    AdapterStatus first = install(s);
    fs::path p = *adapter_config_path(folders, s);
    ino_t before = inode(p);
    std::string bytes = testing::read_file(p);
    AdapterStatus second = install(s);
    EXPECT_EQ(first, second);
    EXPECT_EQ(inode(p), before) << first.source;  // a rewrite would rename a new file in
    EXPECT_EQ(testing::read_file(p), bytes);
    // The first install found no file to back up, so a backup here could only come from a second
    // write.
    EXPECT_FALSE(fs::exists(p.string() + ".quillmoth.bak"));
  }
}

TEST_F(Installer, RemoveTakesOutOnlyOurEntries) {
  // The user's file already has every list and the description, in our layout, so
  // install and then remove must give back the very same bytes.
  fs::path p = home() / ".codex" / "hooks.json";
  SortedJson user_group = {{"hooks", {{{"type", "command"}, {"command", "notify-send done"}}}}};
  SortedJson user_doc = {{"description", "mine"}, {"extra", {{"Zed", 1}, {"alpha", 2}}},
                         {"hooks", {{"UserPromptSubmit", {user_group}}, {"PostToolUse", {user_group}}, {"Stop", {user_group}}}}};
  // Rendered with the installer's own writer. With any other spacing or key order, install and
  // remove would still restore the content but not the bytes compared at the end.
  const std::string original = render_hooks_config(user_doc);
  testing::write_file(p, original);

  install(TaskSource::codex);
  auto doc = *read_hooks_config(p);
  // Two groups in the list: ours is added as a group of its own and not merged into the user's
  // group.
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0], user_group);  // the user's entry first, ours appended
  EXPECT_EQ(doc["description"], "mine");

  auto st = uninstall_adapter_hooks(folders, TaskSource::codex);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->installed);
  EXPECT_EQ(st->message, "尚未安装。");
  EXPECT_EQ(testing::read_file(p), original);
  // The file was written twice, by the install and by the uninstall. The backup still equals the
  // first content, so the second write did not replace it with the version that held our entries.
  EXPECT_EQ(testing::read_file(p.string() + ".quillmoth.bak"), original);
}

TEST_F(Installer, MixedGroupsAndCursorNesting) {
  // The path differs from the installed copy's on purpose: an entry must be recognised as ours
  // even when it points to a bridge in another folder.
  std::string own_codex = fmt::format(R"({{"command":"'/old/quillmoth-bridge' emit --source codex --event task.completed"}})");
  SortedJson foreign = {{"command", "other"}};
  fs::path codex = home() / ".codex" / "hooks.json";
  // The Stop list starts as two groups, one with our entry and a foreign one, the other with ours
  // alone. Removal leaves the first group with just the foreign entry and drops the second,
  // because an emptied group is not kept.
  testing::write_file(codex, fmt::format(R"({{"hooks":{{"Stop":[{{"hooks":[{0},{1}]}},{{"hooks":[{0}]}}]}}}})",
                                         own_codex, foreign.dump()));
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::codex));
  EXPECT_EQ((*read_hooks_config(codex))["hooks"]["Stop"], SortedJson::parse(R"([{"hooks":[{"command":"other"}]}])"));

  // A Cursor list element with a nested own entry counts as present but is never removed.
  fs::path cursor = home() / ".cursor" / "hooks.json";
  // Version 2 differs from the 1 that a fresh install writes, so the check after the install can
  // show that an existing top-level value is not overwritten.
  SortedJson doc = {{"version", 2}, {"hooks", SortedJson::object()}};
  // Builds a group around our entry for each Cursor hook point, a shape the installer does not
  // write for Cursor itself, so that presence and removal can be seen to treat it differently.
  for (auto row : adapter_hook_table(TaskSource::cursor)) {
    SortedJson entry = build_hook_entry(installed_bridge_path(folders), TaskSource::cursor, row.event_type, false);
    doc["hooks"][std::string(row.hook_name)] = SortedJson::array({{{"hooks", {entry}}}});
  }
  testing::write_file(cursor, doc.dump());
  // The status also needs the bridge file; without this copy it would report not installed
  // although all the entries are there.
  ASSERT_TRUE(install_bridge_copy(folders, resources));
  auto st = read_adapter_status(folders, TaskSource::cursor);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->message, "已安装，后续对话会自动发送开始、进度和完成状态。");
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::cursor));
  EXPECT_EQ(*read_hooks_config(cursor), doc);
  install(TaskSource::cursor);
  EXPECT_EQ((*read_hooks_config(cursor))["version"], 2);
  // The nested entry stayed and a flat one was added beside it: one element before the install,
  // two after.
  EXPECT_EQ((*read_hooks_config(cursor))["hooks"]["stop"].size(), 2u);
}

TEST_F(Installer, ZcodeAndAntigravityRules) {
  fs::path z = home() / ".zcode" / "cli" / "config.json";
  // A switched-off file with no lists: first it must read as not installed, then the install must
  // both fill the lists and turn "enabled" on.
  testing::write_file(z, R"({"hooks":{"enabled":false,"events":{}}})");
  EXPECT_EQ(read_adapter_status(folders, TaskSource::zcode)->message, "尚未安装。");
  EXPECT_TRUE(install(TaskSource::zcode).installed);
  EXPECT_EQ((*read_hooks_config(z))["hooks"]["enabled"], true);
  // An array where the events object belongs is refused with the full field path, instead of being
  // replaced by a new object.
  testing::write_file(z, R"({"hooks":{"events":[]}})");
  EXPECT_EQ(install_adapter_hooks(folders, resources, TaskSource::zcode).error(), "hooks.events 字段必须是 JSON 对象");

  fs::path a = home() / ".gemini" / "config" / "hooks.json";
  // Placed in a set named "other", with an older path and under a hook name of its own, to show
  // that removal searches the user's sets too and not just the "quillmoth" one.
  SortedJson own_start = build_hook_entry("/old/quillmoth-bridge", TaskSource::antigravity, "task.started", false);
  SortedJson set = build_antigravity_hook_set(installed_bridge_path(folders));
  // A key we never write. It decides whether our set survives the uninstall: with it the set stays
  // as "enabled" plus the note, without it the whole set is dropped.
  set["note"] = "keep me";
  SortedJson doc = {{"quillmoth", set}, {"other", {{"enabled", false}, {"SessionStart", {own_start, {{"command", "x"}}}}}}};
  testing::write_file(a, doc.dump());
  ASSERT_TRUE(install_bridge_copy(folders, resources));
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::antigravity));
  EXPECT_EQ(*read_hooks_config(a),
            (SortedJson{{"quillmoth", {{"enabled", true}, {"note", "keep me"}}},
                        {"other", {{"enabled", false}, {"SessionStart", {{{"command", "x"}}}}}}}));
  // Install puts the complete built set in place, so the note that the uninstall had preserved is
  // no longer there afterwards.
  install(TaskSource::antigravity);
  EXPECT_EQ((*read_hooks_config(a))["quillmoth"], build_antigravity_hook_set(installed_bridge_path(folders)));

  // Our set switched off by the user: not present; install switches it on again.
  SortedJson off = *read_hooks_config(a);
  off["quillmoth"]["enabled"] = false;
  testing::write_file(a, off.dump());
  EXPECT_FALSE(read_adapter_status(folders, TaskSource::antigravity)->installed);
  EXPECT_TRUE(install(TaskSource::antigravity).installed);

  // A set holding only our entries and "enabled" disappears on uninstall.
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::antigravity));
  EXPECT_FALSE(read_hooks_config(a)->contains("quillmoth"));
}

TEST_F(Installer, StatusAndFailuresLeaveFilesAlone) {
  AdapterStatus st = install(TaskSource::codex);
  // Pins the key names and their order in the serialised text. The path and message are inserted
  // unescaped, so the comparison holds only while neither contains a character that JSON must
  // escape.
  EXPECT_EQ(serialize_adapter_install_status(st),
            fmt::format(R"({{"source":"codex","installed":true,"configPath":"{}","bridgeInstalled":true,)"
                        R"("requiresTrust":true,"message":"{}","trust":"untrusted","hooksWritten":true,"folderRefused":false}})",
                        (home() / ".codex" / "hooks.json").string(), st.message));
  // Only the copy goes; the hook file still names it. "installed" needs both parts, while
  // hooks_written reports the entries alone.
  fs::remove(installed_bridge_path(folders));
  auto missing = read_adapter_status(folders, TaskSource::codex);
  EXPECT_FALSE(missing->installed);
  EXPECT_FALSE(missing->bridge_installed);
  EXPECT_TRUE(missing->hooks_written);  // the page offers a repair by this, not by the message
  EXPECT_EQ(missing->message, "hooks 已写入，但 bridge 文件缺失；点击修复即可重新安装。");
  EXPECT_TRUE(install(TaskSource::codex).installed);  // repairs it

  // An empty `error` means the wording is the JSON parser's own and is not compared; the loop then
  // checks that reading the status fails as well.
  struct Case {
    TaskSource s;
    std::string bytes;
    std::string error;
  } cases[] = {
      {TaskSource::cursor, R"({"hooks":[]})", "hooks 字段必须是 JSON 对象"},
      {TaskSource::cursor, R"({"hooks":{"stop":{}}})", "hooks.stop 必须是 JSON 数组"},
      {TaskSource::zcode, R"({"hooks":{"events":{"Stop":1}}})", "hooks.events.Stop 必须是 JSON 数组"},
      {TaskSource::gemini_cli, "{oops", ""},
  };
  // Each case must fail and leave its exact bytes behind. The two Cursor cases run against the
  // same path, so each one writes its own starting content first.
  for (const auto& c : cases) {
    fs::path p = *adapter_config_path(folders, c.s);
    testing::write_file(p, c.bytes);
    auto r = install_adapter_hooks(folders, resources, c.s);
    ASSERT_FALSE(r) << c.bytes;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_FALSE(read_adapter_status(folders, c.s));  // invalid file: an error, not "not installed"
    }
    EXPECT_EQ(testing::read_file(p), c.bytes);
  }
  EXPECT_EQ(install_adapter_hooks(folders, resources, TaskSource::unknown).error(), "这个适配器暂不支持自动安装");

  // Uninstall of a file without "hooks" leaves an empty hooks object.
  fs::path g = *adapter_config_path(folders, TaskSource::grok_cli);
  testing::write_file(g, R"({"theme":"x"})");
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::grok_cli));
  EXPECT_EQ(*read_hooks_config(g), SortedJson::parse(R"({"hooks":{},"theme":"x"})"));
}

TEST_F(Installer, ReadOnlyMonitorsReportTheirDataAndTouchNothing) {
  ::setenv("WORKBUDDY_HOME", (testing::test_root() / "wb").c_str(), 1);
  // The fixture's folders were made before the variable was set, and the new value still takes
  // effect, so the data path is worked out at the time of the call.
  auto wb = install_adapter_hooks(folders, resources, TaskSource::workbuddy);
  ASSERT_TRUE(wb);
  EXPECT_FALSE(wb->installed);
  // True although no copy exists, as the last check of this test shows: a monitor runs no bridge,
  // so it must not be reported as lacking one.
  EXPECT_TRUE(wb->bridge_installed);
  EXPECT_EQ(wb->config_path, (testing::test_root() / "wb" / "projects").string());
  EXPECT_EQ(wb->message, "尚未检测到 WorkBuddy 本地会话目录；请先启动一次 WorkBuddy。");
  fs::create_directories(testing::test_root() / "wb" / "projects");
  // For a monitor, uninstall is just another status report. It says installed now because the
  // projects folder was created just above.
  EXPECT_TRUE(uninstall_adapter_hooks(folders, TaskSource::workbuddy)->installed);

  // The database file is empty, so its presence alone decides the status; its content is not
  // needed.
  testing::write_file(home() / ".marvis" / "database" / "data.db", "");
  EXPECT_EQ(read_adapter_status(folders, TaskSource::marvis)->message,
            "已检测到 Marvis 本地数据库，Quillmoth 会只读监听结构化生命周期。");
  auto dsh = read_adapter_status(folders, TaskSource::dsh_desktop);
  EXPECT_EQ(dsh->config_path,
            (testing::test_config_home() / "dsh-desktop" / "harness" / "storages" / "session_projcache.json").string());
  EXPECT_FALSE(fs::exists(installed_bridge_path(folders)));
}

TEST_F(Installer, AutoBindLogsFailuresAndGoesOn) {
  std::vector<log::Record> records;
  // The sink holds a reference to `records`, so the previous sink is put back before the checks
  // and before that vector goes away.
  auto previous = log::set_sink([&](const log::Record& r) { records.push_back(r); });
  // Writing the file also creates Cursor's folder, so the agent counts as there and its invalid
  // file turns into a real failure.
  testing::write_file(*adapter_config_path(folders, TaskSource::cursor), "not json");
  fs::create_directories(home() / ".zcode");
  auto_bind_enabled_adapters(folders, resources, [](TaskSource s) { return s != TaskSource::gemini_cli; });
  log::set_sink(previous);

  // Exactly one warning, for Cursor: an enabled agent without a folder is skipped as a success and
  // not logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "enabled adapter auto-bind failed");
  EXPECT_EQ(records[0].fields[0].key, "source");
  EXPECT_EQ(records[0].fields[0].value, "Cursor");
  // ZCode is bound in the same run as the failing Cursor, so one agent's failure does not stop the
  // others.
  EXPECT_TRUE(read_adapter_status(folders, TaskSource::zcode)->installed);
  EXPECT_FALSE(fs::exists(*adapter_config_path(folders, TaskSource::gemini_cli)));
  // Agents that never made their folder get none from us.
  for (const char* absent : {".codex", ".grok", ".gemini"}) EXPECT_FALSE(fs::exists(home() / absent)) << absent;
}

TEST_F(Installer, StartBindingWaitsForTheAgentsOwnFolder) {
  // The source list also holds the read-only monitors, which have no hook file, so they are
  // skipped before adapter_config_path is asked for one.
  for (TaskSource s : kAdapterSources) {
    if (!is_hook_adapter(s)) continue;
    // Doing nothing counts as success; only the missing file tells that no hook was installed.
    ASSERT_TRUE(bind_adapter_at_start(folders, resources, s));
    EXPECT_FALSE(fs::exists(*adapter_config_path(folders, s))) << task_source_text(s);
  }
  for (const char* folder : {".codex", ".cursor", ".grok", ".gemini", ".zcode"}) EXPECT_FALSE(fs::exists(home() / folder));
  // Antigravity shares ".gemini" with Gemini CLI: its own sub-folder decides.
  fs::create_directories(home() / ".gemini");
  ASSERT_TRUE(bind_adapter_at_start(folders, resources, TaskSource::antigravity));
  EXPECT_FALSE(fs::exists(home() / ".gemini" / "config"));
  ASSERT_TRUE(bind_adapter_at_start(folders, resources, TaskSource::gemini_cli));
  EXPECT_TRUE(read_adapter_status(folders, TaskSource::gemini_cli)->installed);
  // The folder that proves Antigravity is there is not the one written to: presence is judged by
  // ".gemini/antigravity", while the hooks go into ".gemini/config".
  fs::create_directories(home() / ".gemini" / "antigravity");
  ASSERT_TRUE(bind_adapter_at_start(folders, resources, TaskSource::antigravity));
  EXPECT_TRUE(read_adapter_status(folders, TaskSource::antigravity)->installed);
}

// Codex files its trust by an entry's place and hashes what it trusted: a refreshed entry
// keeps its place, an unchanged one leaves the file alone, and the status follows the
// trust recorded in config.toml.
TEST_F(Installer, CodexEntriesKeepTheirPlaceAndTheStatusFollowsTheTrust) {
  const fs::path p = home() / ".codex" / "hooks.json";
  const SortedJson user_group = {{"hooks", {{{"type", "command"}, {"command", "notify-send done"}}}}};
  // An older build's Stop entry, asynchronous, ahead of the user's own.
  SortedJson old_stop = build_hook_entry(installed_bridge_path(folders), TaskSource::codex, "task.completed", true);
  // This key is what makes the entry stale: current Stop entries carry no "async", so the install
  // has to rewrite it.
  old_stop["async"] = true;
  testing::write_file(p, render_hooks_config({{"hooks", {{"Stop", {build_hook_group(old_stop), user_group}}}}}));

  EXPECT_EQ(install(TaskSource::codex).trust, "untrusted");
  auto doc = *read_hooks_config(p);
  // Still two groups: the stale entry was replaced at index 0. Removing it and appending a fresh
  // one would also give two, but with ours at index 1, which is why both positions are checked
  // below.
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_FALSE(doc["hooks"]["Stop"][0]["hooks"][0].contains("async"));  // ours, refreshed in its place
  EXPECT_EQ(doc["hooks"]["Stop"][1], user_group);

  // Trust everything as it is now, as Codex would.
  std::string state;
  // One table for each entry, keyed by file, hook name, group index and entry index. Moving an
  // entry by one place changes its key and loses the recorded trust.
  for (const auto& [hook, list] : doc["hooks"].items()) {
    for (std::size_t g = 0; g < list.size(); ++g) {
      for (std::size_t h = 0; h < list[g]["hooks"].size(); ++h) {
        state += fmt::format("[hooks.state.\"{}\"]\ntrusted_hash = \"{}\"\n", codex_hook_key(p, hook, g, h),
                             codex_hook_hash(hook, list[g], list[g]["hooks"][h]));
      }
    }
  }
  testing::write_file(home() / ".codex" / "config.toml", state);
  // Taken after the trust is recorded, so the next check shows that installing over current
  // entries does not rewrite the file.
  const ino_t before = inode(p);
  AdapterStatus trusted = install(TaskSource::codex);
  EXPECT_EQ(trusted.trust, "trusted");
  EXPECT_EQ(inode(p), before);
  EXPECT_TRUE(trusted.message.starts_with("本地 Codex 任务从会话记录和 hooks 同步。")) << trusted.message;

  // The user trusted the older Stop entry only: Codex asks again, and the status says so.
  const std::string current_stop = codex_hook_hash("Stop", doc["hooks"]["Stop"][0], doc["hooks"]["Stop"][0]["hooks"][0]);
  // Hash of the entry with "async" still set. It must differ from the current hash, or the swap
  // below would change nothing and "modified" could not appear.
  const std::string old_hash = codex_hook_hash("Stop", build_hook_group(old_stop), old_stop);
  ASSERT_NE(current_stop, old_hash);
  // Keeps the key of the first Stop entry and swaps just its hash, which gives "modified": the
  // place is known but the content is not what was trusted. With no record at all the answer was
  // "untrusted".
  state.replace(state.find(current_stop), current_stop.size(), old_hash);
  testing::write_file(home() / ".codex" / "config.toml", state);
  auto changed = read_adapter_status(folders, TaskSource::codex);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->trust, "modified");
  EXPECT_NE(changed->message.find("Codex 会再次请求信任"), std::string::npos) << changed->message;
  EXPECT_NE(changed->message.find("/hooks 后按 t"), std::string::npos);
}

// Codex reads hooks.json and config.toml from CODEX_HOME: the hooks go there, and the
// status reads them there.
TEST_F(Installer, CodexHooksFollowCodexHome) {
  const fs::path codex_home = testing::test_root() / "codex-home";
  // The folder has to exist first, since presence is judged by the folder that CODEX_HOME names.
  fs::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  EXPECT_TRUE(agent_home_present(folders, TaskSource::codex));
  AdapterStatus installed = install(TaskSource::codex);
  EXPECT_TRUE(installed.installed) << installed.message;
  EXPECT_EQ(installed.config_path, (codex_home / "hooks.json").string());
  EXPECT_EQ(installed.trust, "untrusted");
  // Reads the redirected file directly, so the result does not rest on the status code resolving
  // the same path.
  EXPECT_TRUE(hooks_installed(*read_hooks_config(codex_home / "hooks.json"), TaskSource::codex));
  EXPECT_FALSE(fs::exists(home() / ".codex"));
  EXPECT_TRUE(read_adapter_status(folders, TaskSource::codex)->installed);
  ASSERT_TRUE(uninstall_adapter_hooks(folders, TaskSource::codex));
  EXPECT_FALSE(read_adapter_status(folders, TaskSource::codex)->installed);

  // Codex ignores an empty CODEX_HOME; a relative one only Codex's working folder places.
  ::setenv("CODEX_HOME", "", 1);
  EXPECT_EQ(*adapter_config_path(folders, TaskSource::codex), home() / ".codex" / "hooks.json");
  ::setenv("CODEX_HOME", "codex-home", 1);
  // A relative value is refused with the value quoted in the message instead of being resolved
  // against this process's working folder. The agent then also counts as absent, so a start-up
  // bind skips it.
  EXPECT_EQ(install_adapter_hooks(folders, resources, TaskSource::codex).error(), "CODEX_HOME 必须是绝对路径：codex-home");
  EXPECT_FALSE(agent_home_present(folders, TaskSource::codex));
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(*adapter_config_path(folders, TaskSource::codex), home() / ".codex" / "hooks.json");
}

// A hook file is a command line the agent runs as the user: none is written into a folder
// that another user owns or may write, also when the agent's folder is a link to it.
// The withdrawal when the bridge may not be ours: every agent's file loses our entries,
// whatever the switches, and keeps the user's; a file in a folder others can write is
// not written but named; a file without our entries is left as it is.
TEST_F(Installer, WithdrawalTakesOurEntriesOutOfEveryAgentItMayWrite) {
  // A user's own entry in the same "stop" list that ours will join, so that the withdrawal has
  // something to keep.
  testing::write_file(home() / ".cursor" / "hooks.json", R"({"hooks":{"stop":[{"command":"say done"}]},"version":1})");
  const TaskSource agents[] = {TaskSource::codex, TaskSource::cursor, TaskSource::grok_cli,
                               TaskSource::gemini_cli, TaskSource::zcode, TaskSource::antigravity};
  for (TaskSource s : agents) install(s);
  const fs::path grok = *adapter_config_path(folders, TaskSource::grok_cli);
  ::chmod(grok.parent_path().c_str(), 0777);
  // Saved after the mode change and before the withdrawal, to show later that a refused file keeps
  // every byte.
  const std::string grok_before = testing::read_file(grok);

  HookWithdrawal first = withdraw_own_hook_entries(folders);
  // The agents come back in the order they are handled, with Grok left out because its folder is
  // now writable by everyone.
  EXPECT_EQ(first.removed, (std::vector<TaskSource>{TaskSource::codex, TaskSource::cursor, TaskSource::gemini_cli,
                                                    TaskSource::zcode, TaskSource::antigravity}));
  ASSERT_EQ(first.left.size(), 1u);
  EXPECT_EQ(first.left[0].path, grok.string());
  EXPECT_TRUE(first.left[0].why.starts_with("不安全的文件夹，已拒绝写入 hooks：" + grok.parent_path().string()))
      << first.left[0].why;
  EXPECT_EQ(hook_withdrawal_note(first),
            "已移除各代理中的钩子，修正后重新启动即可恢复。未能移除 " + grok.string() + " 中的钩子：" + first.left[0].why);
  // Searches the raw text for the bridge path, which finds an entry left in any shape: grouped,
  // flat, process or named set.
  for (TaskSource s : first.removed) {
    const std::string text = testing::read_file(*adapter_config_path(folders, s));
    EXPECT_EQ(text.find(bridge()), std::string::npos) << task_source_text(s) << ": " << text;
  }
  EXPECT_NE(testing::read_file(home() / ".cursor" / "hooks.json").find("say done"), std::string::npos);
  EXPECT_EQ(testing::read_file(grok), grok_before);

  // The folder mended, the rest comes out; then nothing is left to say or write.
  ::chmod(grok.parent_path().c_str(), 0700);
  const fs::path codex = *adapter_config_path(folders, TaskSource::codex);
  const ino_t codex_inode = inode(codex);
  HookWithdrawal second = withdraw_own_hook_entries(folders);
  // Only Grok still held entries. The five cleaned earlier are not reported again, because a file
  // without our entries is neither written nor counted.
  EXPECT_EQ(second.removed, std::vector<TaskSource>{TaskSource::grok_cli});
  EXPECT_TRUE(second.left.empty());
  EXPECT_EQ(hook_withdrawal_note(second), "已移除各代理中的钩子，修正后重新启动即可恢复。");
  EXPECT_EQ(hook_withdrawal_note(withdraw_own_hook_entries(folders)), "");
  EXPECT_EQ(inode(codex), codex_inode);
  EXPECT_TRUE(fs::exists(installed_bridge_path(folders)));  // the copy stays for the next bind
}

TEST_F(Installer, AgentFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  const fs::path foreign = testing::test_root() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // nobody
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
  // The agent's folder is a link, and the refusal below names the folder it leads to, so the check
  // is made on the resolved target.
  fs::create_directory_symlink(foreign, home() / ".codex");
  std::vector<log::Record> records;
  auto previous = log::set_sink([&](const log::Record& r) { records.push_back(r); });
  auto refused = install_adapter_hooks(folders, resources, TaskSource::codex);
  // Restored straight after the install, so the count of one record covers that call alone and not
  // the uninstall and status calls that follow.
  log::set_sink(previous);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("不安全的文件夹，已拒绝写入 hooks：" + foreign.string())) << refused.error();
  EXPECT_FALSE(fs::exists(foreign / "hooks.json"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "hook file folder refused");
  EXPECT_EQ(uninstall_adapter_hooks(folders, TaskSource::codex).error(), refused.error());
  // Install and uninstall fail here, but the status succeeds and carries the refusal as a flag and
  // a message, so a caller can still show the agent.
  auto status = read_adapter_status(folders, TaskSource::codex);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_TRUE(status->folder_refused);
  EXPECT_EQ(status->message, refused.error());
  // A link to a folder of the user's own is fine.
  fs::remove(home() / ".codex");
  const fs::path own = testing::test_root() / "own-codex";
  fs::create_directories(own);
  // Sets the mode outright, so the result does not depend on the umask the tests run under.
  fs::permissions(own, fs::perms::owner_all);
  fs::create_directory_symlink(own, home() / ".codex");
  EXPECT_TRUE(install(TaskSource::codex).installed);
  EXPECT_TRUE(fs::exists(own / "hooks.json"));
}

// Every hook entry runs the bridge copy as the user: none is written while its folder is
// another user's, and a copy another user owns (the same bytes or not) is replaced.
TEST_F(Installer, NoHookPointsIntoAFolderOrACopyOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  ASSERT_TRUE(install_bridge_copy(folders, resources));
  const fs::path target = installed_bridge_path(folders);
  const fs::path bin = target.parent_path();
  // The bytes stay the same as the packaged bridge's, so a comparison of content alone would keep
  // this file; only the check of its owner leads to the replacement.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);  // nobody
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  ASSERT_TRUE(install_bridge_copy(folders, resources));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The test runs as root, which could write here whatever the mode, so the refusal has to come
  // from the installer's own check of the folder.
  ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 0777), 0);
  auto refused = install_adapter_hooks(folders, resources, TaskSource::codex);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("bridge 的文件夹不安全，未安装 hooks：" + bin.string())) << refused.error();
  // The bridge folder is checked before the agent's file is touched, so no entry ever points to
  // the refused copy.
  EXPECT_FALSE(fs::exists(home() / ".codex" / "hooks.json"));
}

// Lists hidden names too, so a staged file left behind shows up. Directory order is unspecified,
// hence the sort before names are compared.
std::vector<std::string> bin_names(const fs::path& bin) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike the fixture's helper, this fails the test when the file is missing, so two missing files
// cannot pass as the same inode.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(Installer, BridgeCopyIsWrittenOnlyWhenItDiffersAndRefreshNeverCreatesIt) {
  // With no copy in place the refresh succeeds and creates nothing; only an install makes the
  // first copy.
  ASSERT_TRUE(refresh_installed_bridge(folders, resources));
  EXPECT_FALSE(fs::exists(installed_bridge_path(folders)));

  auto first = install_bridge_copy(folders, resources);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, installed_bridge_path(folders));
  const fs::path bin = installed_bridge_path(folders).parent_path();
  // What killed installs of earlier versions left: the staged copy and the old one.
  const std::string tmp = ".quillmoth-bridge-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp";
  const std::string swap = ".quillmoth-bridge-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.swap";
  for (const auto& name : {tmp, swap}) {
    testing::write_file(bin / name, "3.4 MB");
    // Access and modification times 1000 seconds after the epoch, so the leftovers are far too old
    // to belong to an install still running.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (bin / name).c_str(), old, 0), 0);
  }
  const ino_t placed = inode_of(installed_bridge_path(folders));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(install_bridge_copy(folders, resources));
  EXPECT_EQ(inode_of(installed_bridge_path(folders)), placed);  // the same bytes: not written again
  // The leftovers are gone although the bridge itself was not rewritten, so the clean-up does not
  // depend on there being a new copy to place.
  EXPECT_EQ(bin_names(bin), std::vector<std::string>{"quillmoth-bridge"});

  // New bytes at the source. The copy now exists, so the same refresh call that did nothing at the
  // start has to replace it.
  testing::write_file(resources / "bin" / "quillmoth-bridge", "#!/bin/sh\nexit 7\n");
  ASSERT_TRUE(refresh_installed_bridge(folders, resources));
  EXPECT_EQ(testing::read_file(installed_bridge_path(folders)), "#!/bin/sh\nexit 7\n");
  struct stat st {};
  ASSERT_EQ(::stat(installed_bridge_path(folders).c_str(), &st), 0);
  // Checks the mode as well as the bytes: a replacement that lost the execute bits would make
  // every hook command fail.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(bin_names(bin), std::vector<std::string>{"quillmoth-bridge"});
}

// A hook may start the bridge at any moment, also while a new build replaces it.
TEST_F(Installer, TheBridgePathNeverGoesMissingWhileTheCopyIsReplaced) {
  ASSERT_TRUE(install_bridge_copy(folders, resources));
  const fs::path target = installed_bridge_path(folders);
  std::atomic<bool> done{false};
  // `looks` guards the result: without at least one look, zero missing would prove nothing.
  std::atomic<int> missing{0}, looks{0};
  // Polls without a pause to catch even a short gap, such as one between removing the old file and
  // renaming the new one into place.
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) missing.fetch_add(1);
      looks.fetch_add(1);
    }
  });
  for (int i = 0; i < 60; ++i) {
    // The number makes each script differ from the one before, so the install must really replace
    // the copy. Round 0 writes the same "exit 0" script that SetUp made, which leaves 59 real
    // replacements in 60 rounds.
    testing::write_file(resources / "bin" / "quillmoth-bridge", "#!/bin/sh\nexit " + std::to_string(i) + "\n");
    ASSERT_TRUE(install_bridge_copy(folders, resources));
  }
  // Must be set before the join, since the watcher loops until it sees the flag.
  done = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace quillmoth::adapters
