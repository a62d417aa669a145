#include "workbench/skills/skill_fs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "crafted_files.h"
#include "test_env.h"

namespace quillmoth::workbench::skills {
namespace {
namespace fs = std::filesystem;
using quillmoth::testing::Crafted;

// A folder compared with the repository's copy of it, with one file of the folder
// replaced by something else: only the same regular file counts as contained, links are
// left out, and nothing stands where a file should waits or is read past the bound.
TEST(SkillFs, TreeContainedOnlyWithTheSameRegularFilesAndAtOnce) {
  const std::pair<Crafted, bool> cases[] = {
      {Crafted::fifo, false},       {Crafted::dev_zero_link, true}, {Crafted::over_limit, false},
      {Crafted::socket, false},     {Crafted::directory, false},    {Crafted::regular, true},
  };
  const fs::path root = quillmoth::testing::test_root() / "skills";
  for (const auto& [kind, contained] : cases) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(kind)));
    fs::remove_all(root);
    const fs::path mine = root / "agent" / "demo";
    const fs::path repo = root / "repo" / "demo";
    quillmoth::testing::write_file(mine / "SKILL.md", "---\nname: Demo\n---\n");
    quillmoth::testing::write_file(repo / "SKILL.md", "---\nname: Demo\n---\n");
    // Past the bound of a compared file, the same size on both sides.
    constexpr std::uintmax_t kBeyond = std::uintmax_t{64} << 20;
    quillmoth::testing::craft_file(mine / "data.bin", kind, kBeyond, "same");
    quillmoth::testing::craft_file(repo / "data.bin", kind == Crafted::over_limit ? kind : Crafted::regular, kBeyond,
                                   "same");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tree_contained_in(mine, repo), contained);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace quillmoth::workbench::skills
