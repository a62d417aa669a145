/*
 * Drives activation, deactivation, sync and status over a database and files in a test home, and
 * compares the file's bytes, the preset rows, the app's state row and the backups. The fixture's
 * `write` plays the user editing a file by hand. The order of calls matters: the first `list`,
 * `save` or `status` for an app runs its one-time import, so a file written before it becomes a
 * preset by itself, while one written after it waits for sync or deactivation.
 */
#include "workbench/prompts/prompt_live.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "workbench/config_backups.h"
#include "prompt_test_fixture.h"

namespace quillmoth::workbench::prompts {
namespace {
namespace fs = std::filesystem;

struct Live : testing::PromptFixture {
  Prompt activate(std::string_view id) {
    auto p = apply_prompt_to_live_file(db, id, context);
    EXPECT_TRUE(p.has_value()) << p.error();
    // After a failure the test runs on with an empty preset instead of reading a missing value.
    return p.value_or(Prompt{});
  }
  PromptLiveStatus status(std::string_view app) {
    auto s = prompt_live_status_of(db, app, context);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(PromptLiveStatus{});
  }
  std::vector<std::string> backup_reasons(std::string_view app) {
    std::vector<std::string> out;
    auto rows = list_config_backup_rows(db, std::string(app), 50);
    EXPECT_TRUE(rows.has_value());
    for (const auto& b : rows.value_or(std::vector<ConfigBackup>{})) {
      // Checked on the way, so a backup filed under another scope fails the calling test.
      EXPECT_EQ(b.scope, "prompt");
      out.push_back(b.reason);
    }
    return out;
  }
  std::vector<bool> enabled(std::string_view app) {
    std::vector<bool> out;
    for (const auto& p : list(app)) out.push_back(p.enabled);
    return out;
  }
};

TEST(LiveText, OneLineFeedIsAddedOnlyWhenMissing) {
  // The `a\r` case shows that a lone CR does not count as a line end.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", ""}, {"a\r\n", "a\r\n"}, {"a\r", "a\r\n"}, {"\n", "\n"}};
  for (auto [content, text] : cases) EXPECT_EQ(live_text(content), text) << content;
}

TEST_F(Live, ActivationWritesTheLiveTextAndRecordsItsHash) {
  auto p = save({.app = "codex", .name = "A", .content = "abc"});
  auto active = activate(p.id);
  EXPECT_TRUE(active.enabled);
  EXPECT_EQ(*read("codex"), "abc\n");
  // The fields are the active id, the baseline, the live hash and the import mark, with `-` for
  // NULL. The hash is of `abc\n`, the text as written, not of `abc`.
  EXPECT_EQ(state("codex"), p.id + "|-|" + sha256_hex("abc\n") + "|1");
  auto s = status("codex");
  EXPECT_EQ(s.file_path, (dirs.home / ".codex" / "AGENTS.md").string());
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(s.drifted);
  EXPECT_EQ(s.active_id, p.id);
  // A new file has nothing to back up; rewriting it does.
  activate(p.id);
  EXPECT_EQ(backup_reasons("codex"), std::vector<std::string>{"启用 codex 提示词预设「A」"});
}

TEST_F(Live, SwitchingPresetsKeepsHandEditsInTheOneBeingReplaced) {
  write("claude-code", "imported\n");
  // Listing runs the first import, which makes `imported` the active preset and records its hash;
  // the later write is then seen as drift.
  auto a = list("claude-code").at(0);
  auto b = save({.app = "claude-code", .name = "B", .content = "bee\r\n"});
  write("claude-code", "edited by hand\n");
  EXPECT_TRUE(status("claude-code").drifted);
  auto now_b = activate(b.id);
  EXPECT_EQ(load_prompt(db, a.id)->content, "edited by hand\n");
  EXPECT_EQ(*read("claude-code"), "bee\r\n");
  EXPECT_TRUE(now_b.enabled);
  EXPECT_FALSE(load_prompt(db, a.id)->enabled);
  EXPECT_EQ(status("claude-code").active_id, b.id);
  EXPECT_FALSE(status("claude-code").drifted);
}

TEST_F(Live, ReactivatingTheActivePresetReplacesHandEditsWhichSurviveInTheBackups) {
  auto p = activate(save({.app = "gemini-cli", .name = "G", .content = "mine\n"}).id);
  write("gemini-cli", "hand edit\n");
  // The id is already active, so the take-over step is skipped and the stored text wins over the
  // hand edit.
  activate(p.id);
  EXPECT_EQ(*read("gemini-cli"), "mine\n");
  EXPECT_EQ(load_prompt(db, p.id)->content, "mine\n");
  auto rows = *list_config_backup_rows(db, std::string("gemini-cli"), 10);
  // The first activation created the file and had nothing to back up; the one row comes from the
  // second.
  ASSERT_EQ(rows.size(), 1u);
  std::ifstream in(rows[0].backup_path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, "hand edit\n");
}

TEST_F(Live, ActivatingAnUnknownPresetWritesNothing) {
  auto r = apply_prompt_to_live_file(db, "missing", context);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "提示词预设不存在或已被删除。");
  EXPECT_FALSE(read("codex").has_value());
}

TEST_F(Live, AFileThatIsNotUtf8IsNeverOverwritten) {
  auto p = activate(save({.app = "codex", .name = "A", .content = "a"}).id);
  // The byte `C0` cannot occur in valid UTF-8, so the reader refuses this text.
  const std::string bad = "\xC0\x80 not text";
  write("codex", bad);
  const std::string expected = "读取 " + file("codex").string() + " 失败：stream did not contain valid UTF-8";
  auto r = apply_prompt_to_live_file(db, p.id, context);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), expected);
  // Deactivation ignores a failed take-over, so this shows that its own read afterwards stops it
  // before the file is emptied.
  auto d = deactivate_live_prompt(db, "codex", context);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), expected);
  EXPECT_EQ(prompt_live_status_of(db, "codex", context).error(), expected);
  EXPECT_EQ(sync_live_prompt_rows(db, "codex", context).error(), expected);
  EXPECT_EQ(*read("codex"), bad);
  EXPECT_TRUE(load_prompt(db, p.id)->enabled);
}

TEST_F(Live, DeactivationWithoutAFileCreatesNoneAndLeavesNothingLive) {
  auto p = activate(save({.app = "codex", .name = "A", .content = "a"}).id);
  fs::remove(file("codex"));
  ASSERT_TRUE(deactivate_live_prompt(db, "codex", context).has_value());
  EXPECT_FALSE(fs::exists(file("codex")));
  // The hash of the empty text is recorded even though no file exists.
  EXPECT_EQ(state("codex"), "-|-|" + sha256_hex("") + "|1");
  auto s = status("codex");
  EXPECT_FALSE(s.exists);
  EXPECT_FALSE(s.drifted);
  EXPECT_EQ(s.active_id, std::nullopt);
  EXPECT_FALSE(load_prompt(db, p.id)->enabled);
}

TEST_F(Live, AFileWrittenAfterDeactivationDriftsAndSyncMakesItThePreset) {
  auto p = activate(save({.app = "codex", .name = "A", .content = "a"}).id);
  ASSERT_TRUE(deactivate_live_prompt(db, "codex", context).has_value());
  EXPECT_EQ(*read("codex"), "");
  EXPECT_EQ(backup_reasons("codex"), std::vector<std::string>{"停用 codex 提示词预设"});
  write("codex", "by the user\n");
  auto s = status("codex");
  EXPECT_TRUE(s.drifted);
  EXPECT_EQ(s.active_id, std::nullopt);
  // Nothing is active after the deactivation, so sync inserts the text as a new preset. It comes
  // first because enabled rows sort ahead of the others.
  auto rows = *sync_live_prompt_rows(db, "codex", context);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "从本机文件同步");
  EXPECT_EQ(rows[0].description, "从本机提示词文件导入");
  EXPECT_EQ(rows[0].content, "by the user\n");
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(state("codex"), rows[0].id + "|-|" + sha256_hex("by the user\n") + "|1");
  EXPECT_EQ(*read("codex"), "by the user\n");
  EXPECT_EQ(rows[1].id, p.id);
}

TEST_F(Live, SyncAndStatusLeaveQuietStatesAlone) {
  // Runs the first import while no file exists, so the file written next is not imported and has
  // no hash to differ from.
  EXPECT_TRUE(list("codex").empty());
  write("codex", "created later\n");
  EXPECT_FALSE(status("codex").drifted);  // nothing was ever written or accepted
  write("codex", "  \n");
  EXPECT_TRUE(sync_live_prompt_rows(db, "codex", context)->empty());
  auto p = activate(save({.app = "codex", .name = "A", .content = "a"}).id);
  EXPECT_EQ(sync_live_prompt_rows(db, "codex", context)->size(), 1u);
  // The file holds `a\n` and its hash matches, so sync does not copy the added LF back into the
  // preset.
  EXPECT_EQ(load_prompt(db, p.id)->content, "a");
}

TEST_F(Live, UnknownAppsGetTheirOperationsOwnText) {
  // Deactivation checks the app itself, while status and sync fail when they look up the file
  // path, hence the two texts.
  EXPECT_EQ(deactivate_live_prompt(db, "cursor", context).error(), "工具 cursor 暂不支持提示词管理。");
  EXPECT_EQ(prompt_live_status_of(db, "cursor", context).error(), "工具 cursor 暂不支持提示词文件同步。");
  EXPECT_EQ(sync_live_prompt_rows(db, "cursor", context).error(), "工具 cursor 暂不支持提示词文件同步。");
}

TEST_F(Live, DeactivatingOverTheUsersOwnFileKeepsItsTextAsAPreset) {
  // Never listed: the first import has not seen the file yet.
  write("gemini-cli", "my own rules\r\n");
  // The import inside this call takes the text in before the file is emptied.
  ASSERT_TRUE(deactivate_live_prompt(db, "gemini-cli", context).has_value());
  EXPECT_EQ(*read("gemini-cli"), "");
  auto rows = list("gemini-cli");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "my own rules\r\n");
  EXPECT_FALSE(rows[0].enabled);

  // Seen with nothing there, then written by the user: also kept.
  EXPECT_TRUE(list("claude-code").empty());
  // The import has already run with no file there, so deactivation itself has to store this text.
  write("claude-code", "later text\n");
  ASSERT_TRUE(deactivate_live_prompt(db, "claude-code", context).has_value());
  rows = list("claude-code");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "从本机文件同步");
  EXPECT_EQ(rows[0].content, "later text\n");
  EXPECT_EQ(enabled("claude-code"), std::vector<bool>{false});
}

TEST_F(Live, TheCodexFileLivesInTheCodexHome) {
  context.where.codex_home = dirs.home / "elsewhere";
  activate(save({.app = "codex", .name = "A", .content = "x"}).id);
  EXPECT_TRUE(fs::exists(dirs.home / "elsewhere" / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(dirs.home / ".codex" / "AGENTS.md"));
  EXPECT_EQ(status("codex").file_path, (dirs.home / "elsewhere" / "AGENTS.md").string());
}

}  // namespace
}  // namespace quillmoth::workbench::prompts
