/*
 * Checks the copying, placing and removing of skill folders on a real directory tree, together
 * with the name and containment checks from skill_fs.h. Each fixture test starts from a small
 * repository skill with a file, a subfolder and an empty folder, and works on an agent folder
 * beside it. Link makers that fail on purpose drive the copy path. Error texts are compared whole,
 * including the system's own wording and number, so these expectations hold for Linux.
 */
#include "workbench/skills/skill_links.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "workbench/skills/skill_fs.h"

namespace quillmoth::workbench::skills {
namespace {
namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

// The order of the fields matters: repo and agent are built from root, which must be initialised
// first. The agent folder is not created here, so placing a skill also shows that its parents get
// made.
struct SkillLinks : ::testing::Test {
  fs::path root = quillmoth::testing::test_root() / "links";
  fs::path repo = root / "repo" / "demo";
  fs::path agent = root / "agent" / "skills";

  SkillLinks() {
    write_file(repo / "SKILL.md", "---\nname: Demo\n---\n");
    write_file(repo / "refs" / "a.txt", "a");
    fs::create_directories(repo / "empty");
  }
  // Directory iteration has no fixed order, hence the sort. Hidden entries are listed too, which
  // is how a leftover temporary folder would show up.
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillLinks, CopyLeavesLinksOutReplacesSameNamesAndKeepsTheRest) {
  fs::create_directory_symlink(repo, repo / "refs" / "loop");  // a loop back up the tree
  fs::create_directory_symlink(root / "gone", repo / "dangling");
  fs::path dest = root / "copy";
  write_file(dest / "SKILL.md", "old");
  write_file(dest / "mine.txt", "kept");
  ASSERT_TRUE(copy_dir_recursive(repo, dest));
  EXPECT_EQ(read_file(dest / "SKILL.md"), "---\nname: Demo\n---\n");
  EXPECT_EQ(read_file(dest / "mine.txt"), "kept");
  EXPECT_EQ(read_file(dest / "refs" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  // symlink_status looks at the entry itself; a plain exists would follow a dangling link and
  // report it absent even if it had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "refs" / "loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "dangling")));

  // The source still holds both links, so the same tree that was copied above is now refused.
  CopyRules refuse{"无法创建临时安装目录：{}", "Skill 中包含不支持的符号链接，已取消安装。"};
  EXPECT_EQ(copy_dir_recursive(repo, root / "copy2", refuse).error(), "Skill 中包含不支持的符号链接，已取消安装。");
}

// The destination is created before the source is opened, so it remains after this failure.
TEST_F(SkillLinks, CopyOfAMissingSourceFailsAfterMakingTheDestination) {
  auto r = copy_dir_recursive(root / "nope", root / "dest");
  EXPECT_EQ(r.error(), "无法读取来源 Skill：No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(root / "dest"));
  // A plain file in the middle of the path makes creating the folders fail before anything is
  // read.
  write_file(root / "file", "x");
  EXPECT_EQ(copy_dir_recursive(repo, root / "file" / "sub").error(), "无法创建目录：Not a directory (os error 20)");
}

TEST_F(SkillLinks, NothingStandingAtTheTargetIsEverReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& t) { fs::create_directories(t); }},
      {"file", [](const fs::path& t) { write_file(t, "x"); }},
      {"link to a folder", [&](const fs::path& t) { fs::create_directories(agent); fs::create_directory_symlink(repo, t); }},
      {"dangling link", [&](const fs::path& t) { fs::create_directories(agent); fs::create_directory_symlink(root / "gone", t); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a target of its own, t0 to t3, so none sees the entry of the one before.
    fs::path target = agent / ("t" + std::to_string(n++));
    c.make(target);
    // The type is read without following links, so a link swapped for a folder would be noticed.
    auto before = fs::symlink_status(target).type();
    EXPECT_EQ(link_skill_to_app(repo, target).error(), "目标目录中已存在同名 Skill，不会覆盖。") << c.what;
    EXPECT_EQ(fs::symlink_status(target).type(), before) << c.what;
  }
}

TEST_F(SkillLinks, LinkShowsTheRepositoryAndTheCopyFallbackIsWhole) {
  auto linked = link_skill_to_app(repo, agent / "demo");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, "link");
  EXPECT_TRUE(is_link(agent / "demo"));
  // Written after the placement: seeing it through the agent folder proves a link and not a copy.
  write_file(repo / "later.txt", "new");
  EXPECT_EQ(read_file(agent / "demo" / "later.txt"), "new");

  // Stands for a system that does not permit links, which forces the copy.
  auto no_links = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::operation_not_permitted); };
  auto copied = link_skill_to_app(repo, agent / "copy", no_links);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, "copy");
  EXPECT_FALSE(is_link(agent / "copy"));
  EXPECT_EQ(read_file(agent / "copy" / "refs" / "a.txt"), "a");
  // Exactly these two names: the temporary folder has become "copy" and nothing else is left.
  EXPECT_EQ(names(agent), (std::vector<std::string>{"copy", "demo"}));
}

TEST_F(SkillLinks, AFolderMadeInBetweenStopsTheFinalMoveAndTheTemporaryCopyGoes) {
  // The link "fails" after someone else created an empty folder of that name: a plain
  // rename would quietly replace it.
  auto raced = [](const fs::path&, const fs::path& target) {
    fs::create_directory(target);
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  auto r = link_skill_to_app(repo, agent / "demo", raced);
  EXPECT_EQ(r.error(), "无法完成 Skill 复制同步：File exists (os error 17)");
  // Still empty means the finished copy did not take the place of the other folder.
  EXPECT_TRUE(fs::is_empty(agent / "demo"));
  EXPECT_EQ(names(agent), (std::vector<std::string>{"demo"}));
}

TEST_F(SkillLinks, UnlinkRemovesLinksAsLinksAndRefusesAPlainFile) {
  // The agent folder itself does not exist yet, and removing from it still succeeds.
  EXPECT_TRUE(unlink_skill_from_app(agent / "nothing"));

  ASSERT_TRUE(link_skill_to_app(repo, agent / "demo"));
  ASSERT_TRUE(unlink_skill_from_app(agent / "demo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(agent / "demo")));
  EXPECT_EQ(read_file(repo / "refs" / "a.txt"), "a");

  fs::path copy = agent / "copy";
  write_file(copy / "user.txt", "added by hand");
  // A link inside a real folder: the removal has to drop it without emptying the repository it
  // points to.
  fs::create_directory_symlink(repo, copy / "inner");
  ASSERT_TRUE(unlink_skill_from_app(copy));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(repo / "SKILL.md"));

  write_file(agent / "plain", "x");
  // A plain file is neither a link nor absent, so it reaches the folder removal, which refuses it.
  EXPECT_EQ(unlink_skill_from_app(agent / "plain").error(), "移除 Skill 目录失败：Not a directory (os error 20)");
  EXPECT_EQ(read_file(agent / "plain"), "x");
}

TEST(SkillEntryNames, OnlyOneEntryInsideTheFolder) {
  // Only the exact names "." and ".." are refused for their dots, so "..a" below passes, while a
  // slash anywhere is refused.
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "../up"}) EXPECT_FALSE(is_plain_entry_name(bad)) << bad;
  for (const char* good : {"my-skill", "..a", "a.b", "技能"}) EXPECT_TRUE(is_plain_entry_name(good)) << good;
}

TEST_F(SkillLinks, ContainmentComparesBytesAndNeverCountsAFolderAsItsOwnCopy) {
  fs::path copy = root / "copy";
  ASSERT_TRUE(copy_dir_recursive(repo, copy));
  EXPECT_TRUE(tree_contained_in(copy, repo));
  // Counting a folder as its own copy would let the only copy pass for a spare one.
  EXPECT_FALSE(tree_contained_in(repo, repo));
  // "a" and "b" have the same length, so comparing sizes alone would miss this change.
  write_file(copy / "refs" / "a.txt", "b");
  EXPECT_FALSE(tree_contained_in(copy, repo));
}

}  // namespace
}  // namespace quillmoth::workbench::skills
