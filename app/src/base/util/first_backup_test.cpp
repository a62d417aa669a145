/*
 * Runs ensure_first_backup on real files and checks the returned flag, the backup's bytes and
 * mode, and what the directory holds afterwards. The choice between keeping a backup and copying
 * again rests on modification times, so age moves a file into the past instead of making the tests
 * sleep. The tests use differently named directories under test_root, which keeps one test's files
 * out of another's listing. The last test touches no files and checks which names count as
 * temporary ones.
 */
#include "base/util/first_backup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/util/private_write.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::test_root;
using testing::write_file;

// Moves a file's modification time `ago` into the past.
void age(const fs::path& p, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Both slots, access and modification time, get the same instant, split into seconds and the
  // rest: 1500000000 ns gives 1 s and 500000000 ns.
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // A failed ASSERT here returns from age alone; the calling test marks the failure and runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so exact comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FirstBackup, CopiesOnceWholeAndPrivate) {
  fs::path dir = test_root() / "codex";
  fs::create_directories(dir);
  fs::path original = dir / "config.toml";
  write_file(original, "model = \"a\"\n");
  ::chmod(original.c_str(), 0644);
  fs::path backup = dir / "config.toml.quillmoth.bak";
  auto made = ensure_first_backup(original, backup);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_file(backup), "model = \"a\"\n");
  EXPECT_EQ(mode_of(backup), 0600u);
  // The exact listing also shows that no temporary file stays behind after a successful copy.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"config.toml", "config.toml.quillmoth.bak"}));

  // The new text is 12 bytes like the old one, so the backup is not shorter than the original and
  // is kept without its bytes being compared.
  write_file(original, "model = \"b\"\n");
  made = ensure_first_backup(original, backup);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(read_file(backup), "model = \"a\"\n");
}

// What an existing backup is taken for. The original's age is set relative to the
// backup's: "older" means it has not changed since the backup was written.
TEST(FirstBackup, RedoesOnlyAnInterruptedCopyOfTheUnchangedFile) {
  struct Case {
    const char* name;
    std::string original;
    std::string backup;
    bool original_changed_after_backup;
    bool redone;
  };
  const std::string text = "[model_providers.x]\nbase_url = \"https://example.test/v1\"\n";
  // A row is redone when the backup is shorter, newer than the original and a prefix of it; each
  // kept row breaks at least one of these. The 17-byte cut leaves "[model_providers.", ending
  // inside the table header.
  const Case cases[] = {
      {"empty copy of an unchanged file", text, "", false, true},
      {"half copy of an unchanged file", text, text.substr(0, 17), false, true},
      // The workbench appends to a TOML file: the true original is then the start of
      // the current file, but the file changed after the backup was taken.
      {"complete original that a later write extended", text + "[x]\n", text, true, false},
      {"empty original, file written later", text, "", true, false},
      {"shorter but different bytes", text, "model = \"z\"\n", false, false},
      {"as long as the file", text, text, false, false},
      {"longer than the file", text, text + "more", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = test_root() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    fs::path original = dir / "config.toml";
    fs::path backup = dir / "config.toml.quillmoth.bak";
    write_file(original, c.original);
    write_file(backup, c.backup);
    // An hour's gap lets the whole seconds decide the order, however coarse the file system's
    // timestamps are.
    if (c.original_changed_after_backup) age(backup, std::chrono::seconds(3600));
    else age(original, std::chrono::seconds(3600));
    auto made = ensure_first_backup(original, backup);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, c.redone);
    EXPECT_EQ(read_file(backup), c.redone ? c.original : c.backup);
    // Holds on both paths: a kept backup is tightened by the chmod in keep, a redone one is
    // written privately.
    EXPECT_EQ(mode_of(backup), 0600u);
  }
}

// A kill during the new copy leaves only its temporary file; the next copy is made whole
// and the leftover goes, while a temporary file of a write still under way stays.
TEST(FirstBackup, KilledCopyLeavesNoBackupAndItsLeftoverIsRemoved) {
  fs::path dir = test_root() / "claude";
  fs::create_directories(dir);
  fs::path original = dir / "settings.json";
  write_file(original, "{\"env\":{}}\n");
  const std::string stale = ".settings.json.quillmoth.bak.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp";
  const std::string fresh = ".settings.json.quillmoth-7d1f2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp";
  const std::string foreign = ".settings.json.other-7d1f2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp";
  write_file(dir / stale, "{\"env\"");
  write_file(dir / fresh, "{}");
  write_file(dir / foreign, "{}");
  // The stale file has both the name shape and the age. The foreign one has the age without the
  // name, and the fresh one the name without the age, so both must survive.
  age(dir / stale, std::chrono::seconds(60));
  age(dir / foreign, std::chrono::seconds(60));
  auto made = ensure_first_backup(original, dir / "settings.json.quillmoth.bak");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{foreign, fresh, "settings.json", "settings.json.quillmoth.bak"}));
}

// The first name is well formed and the others break one rule each: no leading dot, upper-case hex
// digits, 11 digits in the last group instead of 12, no target name before the marker, and text
// after ".tmp".
TEST(FirstBackup, TempNameShape) {
  EXPECT_TRUE(is_quillmoth_temp_name(".config.toml.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp"));
  EXPECT_FALSE(is_quillmoth_temp_name("config.toml.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp"));
  EXPECT_FALSE(is_quillmoth_temp_name(".config.toml.quillmoth-0B9E1C4A-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp"));
  EXPECT_FALSE(is_quillmoth_temp_name(".config.toml.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e2.tmp"));
  EXPECT_FALSE(is_quillmoth_temp_name(".quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp"));
  EXPECT_FALSE(is_quillmoth_temp_name(".config.toml.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmpx"));
}

}  // namespace
}  // namespace quillmoth
