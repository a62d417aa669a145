/*
 * Exercises listing, preview, restore and sweeping of config snapshots, checking the store's rows
 * and the files on disk together. The tests make their snapshots through the fixture's write,
 * which runs safe_write_config, so a snapshot holds what the target held before that write and not
 * the new content. Failure cases are then made by hand: a file deleted under its row, a row edited
 * or deleted with SQL, or a file placed beside the snapshots.
 */
#include "workbench/config_backups.h"

#include <gtest/gtest.h>

#include "workbench_test_fixture.h"

namespace quillmoth::workbench {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

// The members build on one another in declaration order: `db` is opened from `dirs` and `target`
// lies under its home, so `dirs` has to stay first.
struct Backups : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  fs::path target = dirs.home / ".codex" / "config.toml";

  // Gives the entry of the snapshot taken before `content` went in. The first call without a
  // target seeds one, since an entry is demanded and there must be a file to snapshot; that entry
  // then holds "seed".
  ConfigBackup write(const std::string& content, const std::string& app = "codex") {
    if (!fs::exists(target)) write_file(target, "seed");
    auto r = safe_write_config(&db, app, "provider", target, content, "r", dirs.backups, dirs.options());
    EXPECT_TRUE(r.has_value() && r->has_value());
    return **r;
  }
};

TEST_F(Backups, ListBoundsItsLimitAndFiltersByApp) {
  for (int i = 0; i < 3; ++i) write("c" + std::to_string(i));
  // Same target file, other app label: the filter goes by the row's app, not by the path.
  write("x", "claude-code");
  // A limit of 0 is raised to 1, so one of the four rows comes back; below, 1000 is lowered to 200
  // and the blank app lists all four.
  EXPECT_EQ(list_config_backup_rows(db, std::nullopt, 0)->size(), 1u);
  EXPECT_EQ(list_config_backup_rows(db, std::string("  "), 1000)->size(), 4u);
  auto codex = list_config_backup_rows(db, std::string("codex"), 40);
  ASSERT_EQ(codex->size(), 3u);
  EXPECT_GT(codex->front().created_at, codex->back().created_at);
  EXPECT_EQ(config_backup_json(codex->front()).begin().key(), "id");
}

TEST_F(Backups, AMissingSnapshotListsAsGoneAndRefusesPreviewAndRestore) {
  auto b = write("c1");
  // Only the file goes; the row stays, so the entry is still found, with `exists` and the size
  // telling of the disk.
  fs::remove(b.backup_path);
  auto found = find_config_backup(db, b.id);
  EXPECT_FALSE(found->exists);
  EXPECT_EQ(found->size_bytes, 0u);
  EXPECT_TRUE(read_config_backup_preview(db, b.id).error().text().starts_with("无法读取备份文件（可能已被手动删除）："));
  EXPECT_TRUE(restore_config_backup_file(db, b.id, dirs.backups, dirs.home).error().text().starts_with("备份文件不存在或无法读取："));
  // The refused restore has not touched the target, which still holds what the last write put
  // there.
  EXPECT_EQ(read_file(target), "c1");
  EXPECT_EQ(read_config_backup_preview(db, "nope").error(), "找不到指定的配置备份记录。");
  EXPECT_EQ(restore_config_backup_file(db, "nope", dirs.backups, dirs.home).error(), "找不到指定的配置备份记录。");
}

TEST_F(Backups, PreviewCutsAtACharacterAndShowsBadBytes) {
  // With 65,535 one-byte letters in front, the limit of 65,536 falls after the first of the three
  // bytes of the next character. That character is dropped whole, so 65,535 bytes remain before
  // the marker.
  std::string big(65535, 'a');
  big += "工工工";  // the cut falls inside the first of these
  write_file(target, big);
  // The snapshot takes the big text; "next" merely replaces it in the target.
  auto b = write("next");
  auto preview = read_config_backup_preview(db, b.id);
  EXPECT_EQ(*preview, std::string(65535, 'a') + "…\n[已截断，完整文件请打开路径查看]");
  write_file(target, "ok\xff!");
  auto bad = write("again");
  EXPECT_EQ(*read_config_backup_preview(db, bad.id), "ok\xEF\xBF\xBD!");
}

TEST_F(Backups, RestoringTheOldestOfTenSnapshotsItselfAndPrunesThatEntry) {
  write_file(target, "v0");
  std::vector<ConfigBackup> made;
  // Write i snapshots v(i-1): the first entry holds "v0", the tenth "v9", and the target ends at
  // "v10".
  for (int i = 1; i <= 10; ++i) made.push_back(write("v" + std::to_string(i)));
  auto restored = restore_config_backup_file(db, made.front().id, dirs.backups, dirs.home, dirs.options());
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->id, made.front().id);
  EXPECT_EQ(read_file(target), "v0");
  auto rows = list_config_backup_rows(db, std::string("codex"), 40);
  // The restore first snapshots "v10" as an eleventh entry, and pruning back to ten drops the
  // oldest, which is the very entry being restored. Its bytes and its row must therefore be taken
  // before the safe write runs.
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ(rows->front().reason, "回滚前自动快照（恢复自 " + made.front().id.substr(0, 8) + "）");
  EXPECT_EQ(read_file(rows->front().backup_path), "v10");
  EXPECT_FALSE(find_config_backup(db, made.front().id).has_value());
}

TEST_F(Backups, RowsPointingOutsideHomeOrTheBackupsAreNotFollowed) {
  auto b = write("c1");
  fs::path outside = quillmoth::testing::test_root() / "outside.txt";
  write_file(outside, "keep");
  // Only the target path is moved outside here; the next update puts it back and moves the
  // snapshot path instead, so each check is proved alone.
  ASSERT_TRUE(db.run("UPDATE config_backups SET target_path = ?1 WHERE id = ?2", {outside.string(), b.id}));
  EXPECT_EQ(restore_config_backup_file(db, b.id, dirs.backups, dirs.home).error(), kBackupPathRefused);
  EXPECT_EQ(read_file(outside), "keep");
  ASSERT_TRUE(db.run("UPDATE config_backups SET target_path = ?1, backup_path = ?2 WHERE id = ?3",
                     {target.string(), outside.string(), b.id}));
  EXPECT_EQ(restore_config_backup_file(db, b.id, dirs.backups, dirs.home).error(), kBackupPathRefused);
  // Pruning deletes the row of such an entry but never the file it names.
  for (int i = 0; i < 10; ++i) write("p" + std::to_string(i));
  // Ten newer entries push this one past the ten that are kept.
  EXPECT_FALSE(find_config_backup(db, b.id).has_value());
  EXPECT_EQ(read_file(outside), "keep");
}

// A kill between a snapshot's rename and its row leaves a file that row-based pruning
// never sees: the start's sweep removes it and what killed snapshot writes left, and
// keeps every file a row names, anything not named like a snapshot, and files too young
// to tell from a write in progress.
TEST_F(Backups, SnapshotFilesNoRowNamesAreRemoved) {
  const ConfigBackup kept = write("c1");
  const ConfigBackup orphan = write("c2");
  // Deleting the row leaves the same state as a kill before the row was written.
  ASSERT_TRUE(db.run("DELETE FROM config_backups WHERE id = ?1", {orphan.id}));
  const fs::path folder = fs::path(kept.backup_path).parent_path();
  const fs::path temp = folder / ".20250101-000000-abcdef01-config.toml.quillmoth-0a1b2c3d-1111-2222-3333-444455556666.tmp";
  const fs::path young = folder / "20250101-000000-abcdef02-config.toml";
  // As old as the temporary file above, so only its name spares it.
  const fs::path foreign = folder / "notes.txt";
  for (const fs::path& p : {temp, young, foreign}) write_file(p, "x");
  // A clock one minute ahead makes the files just written old enough to go without waiting.
  // `young` gets a modification time equally far ahead, so it alone still counts as recent.
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
  fs::last_write_time(young, fs::file_time_type::clock::now() + std::chrono::minutes(1));

  auto removed = prune_unrecorded_snapshots(db, dirs.backups, later);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The two are the orphan and the temporary file.
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fs::exists(orphan.backup_path));
  EXPECT_FALSE(fs::exists(temp));
  for (const fs::path& p : {fs::path(kept.backup_path), young, foreign}) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace quillmoth::workbench
