/*
 * Drives the skill commands by name through the command harness and checks both the JSON or text
 * they reply with and what they leave on disk. The test home plays the user's folders, with one
 * skills folder per agent, and the repository below the app folder holds the shared copy that
 * agent folders are linked to or compared with. Each test lays out skill folders first and then
 * issues commands, so the later steps of a test depend on what the earlier ones left behind.
 * Replies that refuse are matched word for word, because their text tells the user which folder
 * was kept and why.
 */
#include "workbench/skills/skill_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "recording_event_sink.h"

#include "seams/app_handle.h"
#include "test_services.h"
#include "fake/known_folders_fake.h"
#include "workbench/skills/skill_fs.h"
#include "workbench_command_harness.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::skills {
namespace {
namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

using Reply = workbench::testing::CommandReply;

struct SkillCommands : ::testing::Test, workbench::testing::CommandHarness {
  fs::path& home = dirs.home;
  // The commands are handed only the app folder and derive this path themselves, so the name here
  // has to match theirs.
  fs::path repo = dirs.app_dir / "skills-repo";

  SkillCommands() {
    register_skill_commands(registry, {folders, dirs.app_dir, t.events, dirs.clock});
  }
  // Returns the reply unchecked: on success `value` is the result object, on a refusal it is the
  // message text, which is why callers compare it with both.
  Reply toggle(const std::string& slug, const std::string& app_word, bool on) {
    return call("toggle_skill_app", OrderedJson{{"slug", slug}, {"app", app_word}, {"enabled", on}});
  }
  // Without `front` the file has no front matter, so the name falls back to the folder's. The
  // bytes matter too: folders written with the same `front` count as copies of one skill, and a
  // different `front` makes them differ.
  static void skill(const fs::path& dir, const std::string& front = "") {
    write_file(dir / "SKILL.md", front.empty() ? "plain\n" : "---\n" + front + "\n---\n");
  }
  // Reads the table directly, since no command reply shows its rows. Ordering by slug keeps the
  // comparison stable.
  std::vector<std::string> registry_rows() {
    auto db = dirs.open();
    std::vector<std::string> rows;
    auto st = db.prepare("SELECT slug, source_type, enabled_apps_json FROM skills_registry ORDER BY slug");
    while (*st->step()) rows.push_back(*st->text(0) + " " + *st->text(1) + " " + *st->text(2));
    return rows;
  }
  // A missing folder gives an empty list just as an empty one does, because the error code is
  // ignored. Names are sorted as directory order is unspecified. Links and temporary folders are
  // listed as well, so comparing the full list also proves that no half-built copy stayed behind.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillCommands, AllSixAreRegistered) {
  // The message after `<<` is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(registry.problems().empty()) << registry.problems().front();
  EXPECT_EQ(dispatcher.size(), 6u);
}

TEST_F(SkillCommands, CatalogueListsNestedAndCachedSkillsWithoutEnteringLinks) {
  skill(home / ".codex/skills/alpha", "name: Zed\ndescription: first");
  skill(home / ".codex/skills/alpha/inner");
  skill(home / ".gemini/extensions/ext/skills/zed", "name: zed");
  // This link leads back to its own ancestor; a scan that entered it would meet alpha again below
  // itself.
  fs::create_directory_symlink(home / ".codex/skills", home / ".codex/skills/alpha/loop");
  fs::create_directories(home / ".agents/skills");
  fs::create_directory_symlink(home / ".codex/skills/alpha", home / ".agents/skills/alpha");  // placed as a link

  auto list = call("list_skills");
  ASSERT_TRUE(list.ok) << list.value;
  std::vector<std::string> seen;
  for (const auto& e : list.value) seen.push_back(e["name"].get<std::string>() + "|" + e["source"].get<std::string>());
  // The order ignores case: by bytes "Zed" would come before "inner". The link in .agents/skills
  // adds no second entry for alpha.
  EXPECT_EQ(seen, (std::vector<std::string>{"inner|codex", "Zed|codex", "zed|gemini"}));
  EXPECT_EQ(list.value[0]["description"], "未提供说明");
  // The id joins the source and the resolved path, so the test resolves its own path too, in case
  // the home is reached through a link.
  EXPECT_EQ(list.value[1]["id"], "codex:" + fs::canonical(home / ".codex/skills/alpha").string());

  // Only the lookup of the home folder is emptied; the files stay. Listing then gives an empty
  // array, while installing is refused.
  folders.home.reset();
  EXPECT_EQ(call("list_skills").value, OrderedJson::array());
  EXPECT_EQ(call("install_skill", OrderedJson{{"sourcePath", "/x"}, {"target", "codex"}}).value, "无法确定用户目录。");
}

TEST_F(SkillCommands, InstallCopiesIntoTheTargetAndNeverOverwrites) {
  skill(home / ".codex/skills/alpha");
  write_file(home / ".codex/skills/alpha/refs/a.txt", "a");
  std::string source = fs::canonical(home / ".codex/skills/alpha").string();
  auto install = [&](const std::string& path, const std::string& target) {
    return call("install_skill", OrderedJson{{"sourcePath", path}, {"target", target}});
  };
  // The source must equal a scanned path as text: the added slash alone makes it unknown, though
  // it names the same folder.
  EXPECT_EQ(install(source + "/", "cursor").value, "来源 Skill 不在已扫描的目录中，请先刷新列表。");
  EXPECT_EQ(install(source, "codex").value, "Skill 已经位于该工具目录中。");
  // This command does not know "claude" as a target, although the per-app switch accepts
  // "claude-code".
  EXPECT_EQ(install(source, "claude").value, "不支持的目标工具。");

  auto done = install(source, "cursor");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["targetPath"], (home / ".cursor/skills-cursor/alpha").string());
  EXPECT_EQ(read_file(home / ".cursor/skills-cursor/alpha/refs/a.txt"), "a");
  EXPECT_EQ(entries(home / ".cursor/skills-cursor"), (std::vector<std::string>{"alpha"}));

  // Even an empty folder at the destination counts as an existing skill of that name.
  fs::create_directories(home / ".gemini/skills/alpha");
  EXPECT_EQ(install(source, "gemini").value, "Gemini 中已经存在同名 Skill，不会覆盖。");

  // The link's target need not exist: a link anywhere in the source cancels the install.
  fs::create_directory_symlink(home / "elsewhere", home / ".codex/skills/alpha/refs/link");
  EXPECT_EQ(install(source, "grok").value, "Skill 中包含不支持的符号链接，已取消安装。");
  EXPECT_EQ(entries(home / ".grok/skills"), std::vector<std::string>{});

  // A dangling link at the destination passes the existence check; the move still refuses it.
  fs::create_directories(home / ".agents/skills");
  // The link has to go first, or the copy would be refused for it and the move would not be
  // reached.
  fs::remove(home / ".codex/skills/alpha/refs/link");
  fs::create_directory_symlink(home / "gone", home / ".agents/skills/alpha");
  EXPECT_EQ(install(source, "shared").value, "无法完成安装：File exists (os error 17)");
  // The one entry is the dangling link itself, so the temporary copy was cleared away after the
  // refused move.
  EXPECT_EQ(entries(home / ".agents/skills"), (std::vector<std::string>{"alpha"}));
}

TEST_F(SkillCommands, ImportCopiesAChosenFolderIntoTheRepository) {
  fs::path src = dirs.home / "picked" / "Demo Skill";
  skill(src, "description: tools");
  // Unlike an install, an import does not refuse a link in the source but leaves it out of the
  // copy.
  fs::create_directory_symlink(src, src / "loop");
  // The trailing slash is stripped before the folder name is taken; otherwise the last path
  // component would be empty and the import refused.
  auto imported = call("import_skill_from_dir", OrderedJson{{"sourceDir", src.string() + "/"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  // Compared as text, so the order of the keys counts too. An import places nothing with any
  // agent: all apps are off and there are no locations.
  EXPECT_EQ(imported.value.dump(),
            OrderedJson({{"slug", "demo-skill"}, {"name", "Demo Skill"}, {"description", "tools"}, {"inRepo", true},
                         {"repoPath", (repo / "demo-skill").string()}, {"primaryPath", (repo / "demo-skill").string()},
                         {"enabledApps", {{"claude-code", false}, {"codex", false}, {"cursor", false},
                                          {"gemini-cli", false}, {"grok-cli", false}, {"shared", false}}},
                         {"appSyncModes", OrderedJson::object()}, {"locations", OrderedJson::array()}})
                .dump());
  EXPECT_EQ(entries(repo / "demo-skill"), (std::vector<std::string>{"SKILL.md"}));
  EXPECT_EQ(registry_rows(), (std::vector<std::string>{"demo-skill imported {}"}));

  // Checks run in a fixed order, so each case must pass the ones before its own. "技能" yields no
  // usable slug, and a path ending in ".." has that as its last component, which is refused as a
  // name as well.
  struct {
    std::string dir;
    const char* message;
  } refused[] = {
      {src.string(), "仓库中已存在同名 Skill（demo-skill）。"},
      {(home / "none").string(), "请选择有效的 Skill 文件夹。"},
      {(home / "picked").string(), "所选目录中缺少 SKILL.md 文件。"},
      {(home / "技能").string(), "Skill 目录名无效。"},
      {(home / "技能" / "sub" / "..").string(), "Skill 目录名无效。"},
      // A folder that holds the repository itself would be copied into itself.
      {dirs.app_dir.parent_path().string(), "请选择有效的 Skill 文件夹。"},
  };
  skill(home / "技能");
  // Gives the app folder's parent a SKILL.md, so that its case gets past that check and reaches
  // the one for copying a folder into itself.
  skill(dirs.app_dir.parent_path());
  // "sub/.." resolves only if "sub" exists; without it the case would be refused as no folder at
  // all.
  fs::create_directories(home / "技能" / "sub");
  for (const auto& c : refused) EXPECT_EQ(call("import_skill_from_dir", OrderedJson{{"sourceDir", c.dir}}).value, c.message) << c.dir;
  EXPECT_EQ(entries(repo), (std::vector<std::string>{"demo-skill"}));
}

TEST_F(SkillCommands, SwitchingOnAdoptsThenLinksAndLeavesForeignEntriesAlone) {
  skill(home / ".codex/skills/helper", "name: Helper");
  auto on = toggle("helper", "claude-code", true);
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value.dump(), OrderedJson({{"slug", "helper"}, {"app", "claude-code"}, {"enabled", true}, {"syncMode", "link"},
                                          {"targetPath", (home / ".claude/skills/helper").string()}})
                                 .dump());
  EXPECT_TRUE(is_link(home / ".claude/skills/helper"));
  // The link leads to the repository copy made during adoption, not to the codex folder the skill
  // came from.
  EXPECT_EQ(fs::read_symlink(home / ".claude/skills/helper"), repo / "helper");
  // The row is written during adoption from the scan made before the link exists, so codex is true
  // while claude-code is still false.
  EXPECT_EQ(registry_rows(), (std::vector<std::string>{
      R"(helper local {"claude-code":false,"codex":true,"cursor":false,"gemini-cli":false,"grok-cli":false,"shared":false})"}));

  // "antigravity" and "shared" use the same folder, .agents/skills, so switching on one shows as
  // the other in the list.
  EXPECT_EQ(toggle("helper", "antigravity", true).value["syncMode"], "link");
  auto listed = call("list_managed_skills").value;
  EXPECT_EQ(listed[0]["enabledApps"]["shared"], true);

  // A folder of that name that is no skill is the user's own: refused, left as it is.
  write_file(home / ".gemini/skills/helper/own.txt", "user's");
  auto foreign = toggle("helper", "gemini-cli", true);
  EXPECT_EQ(foreign.value, "目标位置已有同名文件夹，但它不是 Skill（缺少 SKILL.md），已保持原样：" +
                               (home / ".gemini/skills/helper").string());
  EXPECT_EQ(entries(home / ".gemini/skills/helper"), (std::vector<std::string>{"own.txt"}));
  // A copy of the skill is reported as there; the user's own skill of that name is left
  // as it is, and the reply says so.
  skill(home / ".cursor/skills-cursor/helper", "name: Helper");
  // The folder's files equal the repository copy, so it is accepted as it stands and not replaced
  // by a link.
  EXPECT_EQ(toggle("helper", "cursor", true).value["syncMode"], "copy");
  skill(home / ".grok/skills/helper", "name: Helper\ndescription: mine");
  auto own = toggle("helper", "grok-cli", true);
  EXPECT_EQ(own.value, "目标位置已有同名 Skill，但内容与它不同，已保持原样：" + (home / ".grok/skills/helper").string());
  EXPECT_EQ(read_file(home / ".grok/skills/helper/SKILL.md"), "---\nname: Helper\ndescription: mine\n---\n");

  // App words are matched exactly, case included, and before the slug is looked up.
  EXPECT_EQ(toggle("helper", "Codex", true).value, "不支持的目标工具：Codex");
  EXPECT_EQ(toggle("nope", "codex", true).value, "找不到该 Skill，请刷新目录后重试。");
  // A name without Latin letters gives the empty slug, so "" would find this folder. Joined to a
  // path, it would name the agent's whole skills folder instead of one entry.
  skill(home / ".codex/skills/技能");
  EXPECT_EQ(toggle("", "codex", false).value, "Skill 目录名无效。");
  EXPECT_TRUE(fs::exists(home / ".codex/skills/技能/SKILL.md"));
}

TEST_F(SkillCommands, SwitchingOffRemovesOnlyWhatTheRepositoryHolds) {
  skill(home / ".codex/skills/helper");
  ASSERT_TRUE(toggle("helper", "claude-code", true).ok);
  auto off = toggle("helper", "claude-code", false);
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["syncMode"], "none");
  // symlink_status looks at the link itself; a plain exists() would also be false for a link left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/helper")));
  EXPECT_TRUE(fs::exists(repo / "helper/SKILL.md"));

  // The real codex folder equals the adopted copy, so it may go.
  ASSERT_TRUE(toggle("helper", "codex", false).ok);
  EXPECT_FALSE(fs::exists(home / ".codex/skills/helper"));
  // The skill is still listed from the repository alone, now with no location.
  auto listed = call("list_managed_skills").value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["locations"], OrderedJson::array());

  // Not present for that agent: nothing changes.
  EXPECT_EQ(toggle("helper", "cursor", false).value["syncMode"], "none");

  // A different folder of the user's that merely shares the slug is kept in the
  // repository before it leaves the agent's folder.
  skill(home / ".cursor/skills/Helper", "description: the user's own");
  // Nothing stands at the usual target, so the entry is taken from the scanned locations: "Helper"
  // in .cursor/skills has the slug "helper". Its bytes differ from the repository copy and
  // "helper" is taken, so it is kept as "helper-2". The reply still names the usual target.
  auto cursor = toggle("helper", "cursor", false);
  ASSERT_TRUE(cursor.ok) << cursor.value;
  EXPECT_EQ(cursor.value["targetPath"], (home / ".cursor/skills-cursor/helper").string());
  EXPECT_FALSE(fs::exists(home / ".cursor/skills/Helper"));
  EXPECT_EQ(read_file(repo / "helper-2/SKILL.md"), "---\ndescription: the user's own\n---\n");
  EXPECT_EQ(read_file(repo / "helper/SKILL.md"), "plain\n");

  // A folder of the skill's name that holds no SKILL.md is not the skill: switching off
  // leaves it where it is and takes nothing of it into the repository.
  write_file(home / ".claude/skills/helper/notes.txt", "mine");
  auto notes = toggle("helper", "claude-code", false);
  ASSERT_TRUE(notes.ok) << notes.value;
  EXPECT_EQ(read_file(home / ".claude/skills/helper/notes.txt"), "mine");
  EXPECT_EQ(entries(repo), (std::vector<std::string>{"helper", "helper-2"}));
}

TEST_F(SkillCommands, UninstallRemovesEveryPresenceAndReportsWhatItCouldNot) {
  skill(home / ".codex/skills/helper");
  ASSERT_TRUE(toggle("helper", "claude-code", true).ok);
  ASSERT_TRUE(toggle("helper", "shared", true).ok);
  // Agent entries go first, checked against the repository copy, and that copy goes last; once it
  // is gone the registry row is deleted.
  ASSERT_TRUE(call("uninstall_skill", OrderedJson{{"slug", "helper"}}).ok);
  for (const char* p : {".codex/skills/helper", ".claude/skills/helper", ".agents/skills/helper"}) {
    // The links point into the repository, which is gone by now, so a check that followed them
    // would pass even if they were left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / p))) << p;
  }
  EXPECT_FALSE(fs::exists(repo / "helper"));
  EXPECT_EQ(registry_rows(), std::vector<std::string>{});
  EXPECT_EQ(call("uninstall_skill", OrderedJson{{"slug", "helper"}}).value, "Skill 不存在或已被卸载。");

  skill(home / ".codex/skills/技能");
  skill(home / ".gemini/skills/技能二");
  // Both folders share the empty slug; the refusal comes before the scan, so one call cannot take
  // both.
  EXPECT_EQ(call("uninstall_skill", OrderedJson{{"slug", ""}}).value, "Skill 目录名无效。");
  EXPECT_TRUE(fs::exists(home / ".gemini/skills/技能二/SKILL.md"));

  // A repository folder not named by its slug is still the copy that a real folder is
  // checked against, and both go.
  skill(repo / "My Tool", "name: tool");
  skill(home / ".codex/skills/my-tool", "name: tool");
  ASSERT_TRUE(call("uninstall_skill", OrderedJson{{"slug", "my-tool"}}).ok);
  EXPECT_EQ(entries(repo), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home / ".codex/skills/my-tool"));

  // A skill the workbench never took over has no copy but its own folder: it stays, with
  // the files beside its SKILL.md, and the reply says so.
  skill(home / ".gemini/skills/user-own", "name: Mine");
  write_file(home / ".gemini/skills/user-own/mine.txt", "mine");
  // The reply uses the name from the front matter, "Mine", not the slug.
  EXPECT_EQ(call("uninstall_skill", OrderedJson{{"slug", "user-own"}}).value,
            "Skill「Mine」不在 Skill 统一仓库中，以下文件夹是它唯一的副本，已保留未删：" +
                (home / ".gemini/skills/user-own").string());
  EXPECT_EQ(read_file(home / ".gemini/skills/user-own/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(repo / "user-own"));

  // Copies that match it go; a folder that differs is another skill under that name: it
  // stays where it was (not moved into the repository) and the reply names it too.
  skill(home / ".codex/skills/dup", "name: dup");
  skill(home / ".gemini/skills/dup", "name: dup");
  skill(home / ".claude/skills/dup", "name: dup\ndescription: other");
  auto left = call("uninstall_skill", OrderedJson{{"slug", "dup"}});
  // A refusal here does not mean nothing changed: codex is the reference and stays, the identical
  // gemini folder is removed, and the differing claude folder is kept.
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.value, "Skill「dup」不在 Skill 统一仓库中，以下文件夹是它唯一的副本，已保留未删：" +
                            (home / ".codex/skills/dup").string() +
                            "；以下同名文件夹的内容与它不同，也已保留未删：" + (home / ".claude/skills/dup").string());
  EXPECT_TRUE(fs::exists(home / ".codex/skills/dup/SKILL.md"));
  EXPECT_FALSE(fs::exists(home / ".gemini/skills/dup"));
  EXPECT_TRUE(fs::exists(home / ".claude/skills/dup/SKILL.md"));
  EXPECT_FALSE(fs::exists(repo / "dup"));
  EXPECT_FALSE(fs::exists(repo / "dup-2"));

  // Once in the repository it has a copy there, and uninstalling removes it everywhere
  // but from the folder that differs.
  ASSERT_TRUE(toggle("dup", "shared", true).ok);
  // Switching on "shared" copied the skill into the repository, so the codex folder is no longer
  // the only copy and now goes as a match. The reply is still a failure, because the claude folder
  // remains.
  EXPECT_EQ(call("uninstall_skill", OrderedJson{{"slug", "dup"}}).value,
            "已卸载 Skill「dup」，但以下同名文件夹的内容与它不同，已保留未删：" + (home / ".claude/skills/dup").string());
  EXPECT_FALSE(fs::exists(home / ".codex/skills/dup"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".agents/skills/dup")));
  EXPECT_FALSE(fs::exists(repo / "dup"));
  EXPECT_TRUE(fs::exists(home / ".claude/skills/dup/SKILL.md"));
}

}  // namespace
}  // namespace quillmoth::workbench::skills
