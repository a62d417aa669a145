/*
 * Exercises safe_write_config against real temporary folders and pins what it leaves behind: file
 * contents, permission bits, folder listings and store rows. The SafeWrite tests set up a
 * WorkbenchDirs, write through the function with the fixture's options, then read the disk back,
 * so order matters within a test: a snapshot holds the content from before the write that made it.
 * Two of them pass a null store to show that the write works without one. The SafeWriteChecks
 * tests cover the helpers used around a write: the hooks guard, the parse checks, name cleaning
 * and path containment.
 */
#include "workbench/safe_fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "workbench/config_backups.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

// Follows links, because it uses stat and not lstat, and drops the file type bits, so a regular
// file's 0100600 compares as 0600. A failed stat is reported without ending the test, and the
// zeroed struct then gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list instead of an exception, and comparing the whole list also catches stray temporary
// files.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeWrite, ANewFileIsCreatedPrivatelyWithoutBackups) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  fs::path target = dirs.home / ".codex" / "config.toml";
  auto r = safe_write_config(&db, "codex", "provider", target, "a = 1\n", "why", dirs.backups, dirs.options());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The outer result is a success while the inner optional is empty: the target did not exist, so
  // the whole backup branch was skipped.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file(target), "a = 1\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"config.toml"});
  auto rows = list_config_backup_rows(db, std::nullopt, 40);
  EXPECT_TRUE(rows->empty());
}

TEST(SafeWrite, AnExistingFileKeepsItsFirstBackupModeAndGetsSnapshots) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  fs::path target = dirs.home / ".claude" / "settings.json";
  write_file(target, "original");
  ::chmod(target.c_str(), 0640);
  auto first = safe_write_config(&db, "claude-code", "provider", target, "one", "切换", dirs.backups, dirs.options());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  const ConfigBackup& b = **first;
  EXPECT_EQ(b.app, "claude-code");
  EXPECT_EQ(b.reason, "切换");
  // 1767323045000 ms is 2026-01-02 03:04:05 UTC, the same instant as the stamp in the snapshot's
  // name below; both come from one reading of the clock option.
  EXPECT_EQ(b.created_at, 1767323045000);
  EXPECT_TRUE(b.exists);
  // The size is that of the replaced content, "original" with its 8 bytes, not of the new "one".
  EXPECT_EQ(b.size_bytes, 8u);
  EXPECT_EQ(fs::path(b.backup_path), dirs.backups / "claude-code" / "provider" /
                                         ("20260102-030405-" + b.id.substr(0, 8) + "-settings.json"));
  EXPECT_EQ(read_file(b.backup_path), "original");
  // This second write snapshots "one". The first backup already exists and must stay at
  // "original", which is checked after it.
  ASSERT_TRUE(safe_write_config(&db, "claude-code", "provider", target, "two", "r", dirs.backups, dirs.options()));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);  // it holds a key now
  EXPECT_EQ(read_file(target.parent_path() / "settings.json.quillmoth.bak"), "original");
  EXPECT_EQ(entries(target.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.quillmoth.bak"}));
  EXPECT_EQ(list_config_backup_rows(db, std::string("claude-code"), 40)->size(), 2u);
}

// A file that receives a key is private afterwards, whatever mode it had; so are its
// snapshots and the folders that hold them. A file without secrets keeps its mode.
TEST(SafeWrite, SecretsEndUpPrivateAndOtherFilesKeepTheirMode) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  // The backups root is made beforehand and opened to 0755, so the test covers tightening a folder
  // that already exists and not only creating a new one.
  fs::create_directories(dirs.backups);
  ::chmod(dirs.backups.c_str(), 0755);
  struct Case {
    const char* app;
    const char* scope;
    fs::path target;
    unsigned after;
  };
  // "provider" and "mcp" are the scopes forced to 0600; "prompt" takes the other write path and
  // keeps the 0644 set below. The snapshot, its folders and the first backup must be private in
  // all three cases.
  const Case cases[] = {
      {"codex", "provider", dirs.home / ".codex" / "config.toml", 0600u},
      {"claude-code", "mcp", dirs.home / ".claude.json", 0600u},
      {"claude-code", "prompt", dirs.home / ".claude" / "CLAUDE.md", 0644u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    write_file(c.target, "old");
    ::chmod(c.target.c_str(), 0644);
    auto r = safe_write_config(&db, c.app, c.scope, c.target, "new", "r", dirs.backups, dirs.options());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(mode_of(c.target), c.after);
    EXPECT_EQ(mode_of((*r)->backup_path), 0600u);
    EXPECT_EQ(mode_of(fs::path((*r)->backup_path).parent_path()), 0700u);
    EXPECT_EQ(mode_of(fs::path((*r)->backup_path).parent_path().parent_path()), 0700u);
    fs::path first = c.target.parent_path() / (c.target.filename().string() + ".quillmoth.bak");
    EXPECT_EQ(read_file(first), "old");
    EXPECT_EQ(mode_of(first), 0600u);
  }
  EXPECT_EQ(mode_of(dirs.backups), 0700u);
}

// A kill between a row and its file (or a hand deletion) leaves rows without files: they
// do not take a place among the ten kept, and they go with the next pruning. The
// leftovers of killed writes beside the target go with the next write there.
TEST(SafeWrite, RowsWithoutFilesDoNotCountAndLeftoversGo) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  fs::path target = dirs.home / ".codex" / "config.toml";
  write_file(target, "v0");
  std::vector<std::string> paths;
  // Write i snapshots the content before it, so the ten snapshots hold v0 to v9 and fill the limit
  // exactly, while the target ends as v10.
  for (int i = 1; i <= 10; ++i) {
    auto r = safe_write_config(&db, "codex", "provider", target, "v" + std::to_string(i), "r", dirs.backups,
                               dirs.options());
    ASSERT_TRUE(r.has_value()) << r.error();
    paths.push_back((*r)->backup_path);
  }
  fs::remove(paths[9]);  // the newest snapshot's file is gone
  const std::string leftover = ".config.toml.quillmoth-0b9e1c4a-4f7e-4c3b-9a51-2f6f0d9c1e22.tmp";
  write_file(target.parent_path() / leftover, "api_key = \"sk-left\"");
  // Access and modification times of 1000 seconds after the epoch make the leftover far older than
  // the write that follows.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (target.parent_path() / leftover).c_str(), old, 0), 0);
  // The eleventh write makes eleven rows, one of them without a file. The new snapshot and the
  // nine older ones still on disk make ten, so only the dead row goes and the oldest snapshot,
  // paths[0], survives.
  ASSERT_TRUE(safe_write_config(&db, "codex", "provider", target, "v11", "r", dirs.backups, dirs.options()));
  auto rows = list_config_backup_rows(db, std::string("codex"), 200);
  ASSERT_EQ(rows->size(), 10u);
  for (const auto& row : *rows) EXPECT_TRUE(fs::exists(row.backup_path)) << row.backup_path;
  EXPECT_TRUE(fs::exists(paths[0]));  // still among the ten that exist
  EXPECT_EQ(entries(target.parent_path()), (std::vector<std::string>{"config.toml", "config.toml.quillmoth.bak"}));
}

TEST(SafeWrite, TheEleventhWriteDropsTheOldestSnapshotFileAndRow) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  fs::path target = dirs.home / ".gemini" / ".env";
  // Same file name, app and scope as the first target, so both share one snapshot folder. Only the
  // full target path keeps their pruning apart.
  fs::path other = dirs.home / "elsewhere" / ".env";
  write_file(target, "v0");
  write_file(other, "w0");
  std::string oldest;
  for (int i = 1; i <= 11; ++i) {
    auto r = safe_write_config(&db, "gemini-cli", "provider", target, "v" + std::to_string(i), "r", dirs.backups,
                               dirs.options());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The first snapshot, holding v0, is the one the eleventh write must push out.
    if (i == 1) oldest = (*r)->backup_path;
  }
  ASSERT_TRUE(safe_write_config(&db, "gemini-cli", "provider", other, "w1", "r", dirs.backups, dirs.options()));
  auto rows = list_config_backup_rows(db, std::string("gemini-cli"), 200);
  ASSERT_EQ(rows->size(), 11u);  // ten of the first file, one of the other with the same name
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_EQ(entries(dirs.backups / "gemini-cli" / "provider").size(), 11u);
  // The first row listed belongs to the last write, and its snapshot holds "w0", the content
  // before "w1" was written.
  EXPECT_EQ(read_file(rows->front().backup_path), "w0");
}

TEST(SafeWrite, ALinkIsWrittenThroughAndAnOddNameBecomesConfig) {
  testing::WorkbenchDirs dirs;
  fs::path real = quillmoth::testing::test_root() / "dotfiles" / "config.toml";
  write_file(real, "old");
  fs::path link = dirs.home / ".codex" / "config.toml";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  // With a null store the snapshot file is still written, but nothing is recorded or pruned.
  ASSERT_TRUE(safe_write_config(nullptr, "codex", "provider", link, "new", "r", dirs.backups, dirs.options()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  // The first backup lies beside the link, not beside the file it names, since its path is built
  // from the target as given.
  EXPECT_EQ(read_file(link.parent_path() / "config.toml.quillmoth.bak"), "old");

  // The byte 0xff cannot occur in UTF-8, so the backup names fall back to "config"; the target
  // itself keeps its name.
  fs::path odd = dirs.home / "x" / std::string("bad\xff");
  write_file(odd, "o");
  auto r = safe_write_config(nullptr, "a b", "prompt", odd, "n", "r", dirs.backups, dirs.options());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::exists(odd.parent_path() / "config.quillmoth.bak"));
  EXPECT_TRUE((*r)->backup_path.ends_with("-config"));
  EXPECT_EQ(fs::path((*r)->backup_path).parent_path(), dirs.backups / "a_b" / "prompt");
}

TEST(SafeWrite, FailuresCarryTheirStepsText) {
  testing::WorkbenchDirs dirs;
  write_file(dirs.home / "file", "x");
  // "file" is a regular file, so no folder can be created below it and the write stops at its
  // first step on disk.
  auto r = safe_write_config(nullptr, "codex", "provider", dirs.home / "file" / "sub" / "c.toml", "x", "r",
                             dirs.backups, dirs.options());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("无法创建配置目录：")) << r.error();
  EXPECT_TRUE(r.error().text().ends_with(")")) << r.error();  // "… (os error 20)"
  EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
  // A bare file name has an empty parent path and is refused before anything is created.
  EXPECT_EQ(safe_write_config(nullptr, "codex", "provider", "c.toml", "x", "r", dirs.backups, dirs.options()).error(),
            "目标配置路径无效。");
  // A folder where the target should be: the snapshot copy cannot be made.
  fs::create_directories(dirs.home / "dir.json");
  // A folder counts as existing too, so the call enters the backup branch and stops at the first
  // backup, before any snapshot.
  r = safe_write_config(nullptr, "codex", "provider", dirs.home / "dir.json", "x", "r", dirs.backups, dirs.options());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("无法创建首次备份：")) << r.error();
}

TEST(SafeWriteChecks, HooksGuardComparesKindsStrictly) {
  auto j = [](const char* t) { return nlohmann::json::parse(t); };
  // The guard looks only at "hooks" in the current value: if it is missing there, the next value
  // may add one freely. A null "hooks" still counts as present. 1 and 1.0 differ because the
  // parser gives them different number kinds, which a plain == would treat as equal.
  struct Case {
    const char* current;
    const char* next;
    bool passes;
  } cases[] = {
      {R"({"a":1})", R"({"hooks":2})", true},
      {R"([1])", R"({})", true},
      {R"({"hooks":{"a":[1,2],"b":true}})", R"({"x":0,"hooks":{"b":true,"a":[1,2]}})", true},
      {R"({"hooks":{"a":[1,2]}})", R"({})", false},
      {R"({"hooks":{"a":[1,2]}})", R"({"hooks":{"a":[2,1]}})", false},
      {R"({"hooks":1})", R"({"hooks":1.0})", false},
      {R"({"hooks":-1})", R"({"hooks":-1})", true},
      {R"({"hooks":null})", R"([])", false},
  };
  for (const auto& c : cases) {
    auto r = guard_hooks_unchanged(j(c.current), j(c.next));
    EXPECT_EQ(r.has_value(), c.passes) << c.current << " -> " << c.next;
    if (!r) {
      EXPECT_EQ(r.error(), "安全拦截：检测到目标配置中的 hooks 字段将被意外改动，已中止写入。");
    }
  }
}

TEST(SafeWriteChecks, ParseChecksHashAndNames) {
  EXPECT_TRUE(check_json_before_write(R"({"a":[1]})").has_value());
  EXPECT_TRUE(check_json_before_write("{").error().text().starts_with("写入前 JSON 校验失败："));
  EXPECT_TRUE(check_toml_before_write("a = 1\n[t]\nb = 'x'\n").has_value());
  EXPECT_TRUE(check_toml_before_write("a = = 1").error().text().starts_with("写入前 TOML 校验失败："));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sanitize_backup_name("claude-code"), "claude-code");
  // The dot, the space and the three-byte character each become one "_", because a whole character
  // is consumed at a time; the "_" already there maps to itself.
  EXPECT_EQ(sanitize_backup_name("a_b.c 工"), "a_b_c__");
  EXPECT_EQ(sanitize_backup_name(""), "");
}

TEST(SafeWriteChecks, PathWithinResolvesDotsAndFolderLinks) {
  fs::path root = quillmoth::testing::test_root() / "root";
  fs::create_directories(root / "in");
  // A folder link leading out of the root: the path looks inside by its text, but its resolved
  // parent is not.
  fs::create_directory_symlink("/etc", root / "out");
  EXPECT_TRUE(path_within(root / "in" / "f", root));
  // The folder "new" does not exist; resolving tolerates missing components, so a path can be
  // checked before it is created.
  EXPECT_TRUE(path_within(root / "new" / "f", root));
  EXPECT_FALSE(path_within(root / "in" / ".." / ".." / "f", root));
  EXPECT_FALSE(path_within(root / "out" / "passwd", root));
  EXPECT_FALSE(path_within("relative/f", root));
  // The root is not inside itself: at least one component must remain after the root's own.
  EXPECT_FALSE(path_within(root, root));
  // Components are compared whole, so "rootx" does not match "root" as a string prefix would.
  EXPECT_FALSE(path_within(quillmoth::testing::test_root() / "rootx" / "f", root));
}

}  // namespace
}  // namespace quillmoth::workbench
