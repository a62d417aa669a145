/*
 * Checks the skill helpers bottom up: slug and front-matter parsing on literal inputs first, then
 * the folder walk and the merged scan on real directories. The scan tests share a fixture that
 * supplies a home and a repository path and writes the manifests, so each test only lays out the
 * folders it needs.
 */
#include "workbench/skills/skills_repository.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth::workbench::skills {
namespace {
namespace fs = std::filesystem;
using quillmoth::testing::write_file;

TEST(SkillSlugs, FullUnicodeLowerCasingThenOneDashPerOtherCharacter) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"My Skill", "my-skill"}, {"PDF  Tools_v2", "pdf--tools_v2"}, {"a.b", "a-b"}, {"技能", ""},
      {"技能A", "a"},          {"\xC4\xB0stanbul", "i-stanbul"},      {"\xE2\x84\xAAit", "kit"},
      {"  \xE3\x80\x80x y\t", "x-y"}, {"../etc", "etc"}, {"a/b", "a-b"}, {"--x--", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify_skill_name(c.in), c.out) << c.in;
  // Final sigma: the last capital sigma of a word lower-cases to ς.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

// An empty "name:" yields an empty string, not nullopt. Keys match only in lower case at the line
// start, quotes go only as a pair, and a second "---" ends the block, though a missing one is
// accepted. A byte order mark before the first "---" hides the whole block.
TEST(SkillFrontMatter, NameAndDescriptionLines) {
  struct {
    const char* text;
    std::optional<std::string> name, description;
  } cases[] = {
      {"---\r\nname: \"Quoted\"\r\ndescription: 'one'\r\n---\r\n", "Quoted", "one"},
      {"---\nname:\ndescription: |\n", "", "|"},
      {"---\nName: Big\n  name: indented\nname: later\n", "later", std::nullopt},
      {"---\nname: \"open\n---\nname: after\n", "\"open", std::nullopt},
      {"---\nname: '\n", "'", std::nullopt},
      {"\xEF\xBB\xBF---\nname: bom\n", std::nullopt, std::nullopt},
      {"# Title\nname: x\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fm = read_skill_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

struct SkillScan : ::testing::Test {
  fs::path home = quillmoth::testing::test_home();
  fs::path repo = quillmoth::testing::test_root() / "app" / "skills-repo";

  // Without `front` the manifest has no front matter, so the scan has to fall back to the folder
  // name.
  static void skill(const fs::path& dir, const std::string& front = "") {
    write_file(dir / "SKILL.md", front.empty() ? "no front matter\n" : "---\n" + front + "\n---\n");
  }
};

// "five" sits at level five (a, b, c, d, five) and is found; "six" is one level deeper and is not.
// "linked" counts because its target holds a manifest.
TEST_F(SkillScan, WalkStopsAtSkillFoldersLinksAndFiveLevels) {
  fs::path root = home / "root";
  skill(root / "a" / "b" / "c" / "d" / "five");
  skill(root / "a" / "b" / "c" / "d" / "e" / "six");
  skill(root / "outer");
  skill(root / "outer" / "inner");           // below a skill folder: not searched
  fs::create_directories(root / "odd" / "SKILL.md");  // a folder, not a manifest
  skill(root / "odd" / "real");
  fs::create_directory_symlink(root, root / "loop");  // a link without manifest is not walked
  fs::create_directory_symlink(root / "outer", root / "linked");
  std::map<std::string, bool> found;
  for (const auto& f : scan_skill_folders(root)) found[f.path.filename().string()] = f.is_link;
  EXPECT_EQ(found, (std::map<std::string, bool>{{"five", false}, {"linked", true}, {"outer", false}, {"real", false}}));
  EXPECT_TRUE(scan_skill_folders(home / "missing").empty());
}

TEST_F(SkillScan, RepositoryAndAgentFoldersMergeBySlug) {
  skill(repo / "my-skill");
  skill(home / ".codex/skills" / "My Skill", "name: Mine\ndescription: from codex");
  skill(home / ".cursor/skills-cursor" / "dual");
  fs::create_directories(home / ".cursor/skills");
  fs::create_directory_symlink(home / ".cursor/skills-cursor" / "dual", home / ".cursor/skills" / "dual");
  skill(home / ".grok/bundled/skills" / "bundled");
  skill(home / ".claude/skills" / "技能");
  skill(home / ".gemini/skills" / "技能二");

  auto skills = scan_managed_skills(home, repo);
  std::map<std::string, ManagedSkill> by;
  for (auto& s : skills) by[s.slug] = s;
  // The four slugs are "my-skill", "dual", "bundled" and the empty one.
  ASSERT_EQ(by.size(), 4u);

  const ManagedSkill& mine = by["my-skill"];
  EXPECT_TRUE(mine.in_repo);
  EXPECT_EQ(mine.primary_path, (repo / "my-skill").string());
  EXPECT_EQ(mine.name, "my-skill");  // the repository folder made the record
  // The repository copy has no description of its own, so the one from the codex folder fills the
  // gap while the name stays.
  EXPECT_EQ(mine.description, "from codex");
  OrderedJson j = managed_skill_json(mine);
  EXPECT_EQ(j["enabledApps"].dump(),
            R"({"claude-code":false,"codex":true,"cursor":false,"gemini-cli":false,"grok-cli":false,"shared":false})");
  EXPECT_EQ(j["locations"].dump(),
            R"([{"app":"codex","path":")" + (home / ".codex/skills/My Skill").string() + R"(","syncMode":"copy"}])");
  EXPECT_EQ(j.begin().key(), "slug");

  const ManagedSkill& dual = by["dual"];
  ASSERT_EQ(dual.locations.size(), 2u);
  EXPECT_EQ(dual.app_sync_modes.at("cursor"), "copy");  // the skills-cursor folder is read first
  EXPECT_EQ(dual.locations[1].sync_mode, "link");
  EXPECT_EQ(by["bundled"].locations[0].app, "grok-cli");
  EXPECT_FALSE(managed_skill_json(by["bundled"])["repoPath"].is_string());
  EXPECT_EQ(by[""].locations.size(), 2u);  // every non-Latin name shares the empty slug
}

// "Alpha" and "alpha" tie once lower-cased, so the slugs a1 and a2 decide; a plain byte comparison
// would put "Alpha" first.
TEST_F(SkillScan, RecordsSortByLowerCasedNameThenSlug) {
  skill(repo / "b", "name: beta");
  skill(repo / "a2", "name: Alpha");
  skill(repo / "a1", "name: alpha");
  std::vector<std::string> order;
  for (const auto& s : scan_managed_skills(home, repo)) order.push_back(s.name + "/" + s.slug);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/a1", "Alpha/a2", "beta/b"}));
}

}  // namespace
}  // namespace quillmoth::workbench::skills
