/*
 * Exercises the preset functions on a real store and live prompt files supplied by the fixture.
 * Most tests put text into an app's live file, run a list, save, delete or edit take-over, then
 * compare the returned rows, the file and the app's stored state. Listing is not a pure read: the
 * first list of an app runs its import, so several tests call it just to obtain an enabled preset.
 * The last test needs no store and checks the input reader alone.
 */
#include "workbench/prompts/prompt_presets.h"

#include <gtest/gtest.h>

#include "prompt_test_fixture.h"

namespace quillmoth::workbench::prompts {
namespace {

using Presets = testing::PromptFixture;

TEST_F(Presets, FirstListTakesInTheLiveFileExactlyAndOnlyOnce) {
  // Content is never trimmed or normalised: CRLF, a byte-order mark and trailing space stay.
  for (std::string_view app : {"codex", "claude-code", "gemini-cli"}) {
    SCOPED_TRACE(app);
    const std::string text = "\xEF\xBB\xBF  rules\r\nline two  \r\n";
    write(app, text);
    auto rows = list(app);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "本机已有提示词");
    EXPECT_EQ(rows[0].description, "首次打开时从本机提示词文件自动导入");
    EXPECT_EQ(rows[0].content, text);
    EXPECT_TRUE(rows[0].enabled);
    // The fixture joins the state as active preset id, text, hash and looked-at mark, with bars
    // between them.
    EXPECT_EQ(state(app), rows[0].id + "|" + text + "|" + sha256_hex(text) + "|1");
    // The import is already marked as done, so a different text in the file adds no second preset.
    write(app, "changed\n");
    EXPECT_EQ(list(app).size(), 1u);
  }
}

TEST_F(Presets, AMissingOrBlankFileOnlyMarksTheAppSeen) {
  // U+3000 is the ideographic space, so the blank check has to know Unicode white space and not
  // just ASCII. No file is written for codex, which makes it the missing-file case.
  write("claude-code", " \t\n\u3000\n");
  for (std::string_view app : {"codex", "claude-code"}) {
    SCOPED_TRACE(app);
    EXPECT_TRUE(list(app).empty());
    // Dashes stand for no preset, no text and no hash; the mark alone is set, which is why the
    // text written next is not imported.
    EXPECT_EQ(state(app), "-|-|-|1");
    write(app, "written later\n");
    EXPECT_TRUE(list(app).empty());
  }
}

TEST_F(Presets, AFileThatIsNotUtf8IsRefusedAndTheImportStaysDue) {
  write("codex", "ok \xFF\xFE bad\n");
  auto rows = list_prompt_rows(db, "codex", context);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "读取 " + file("codex").string() + " 失败：stream did not contain valid UTF-8");
  // Not even the looked-at mark is stored after the failure. Were it set, the repaired file below
  // would be skipped and the list would stay empty.
  EXPECT_EQ(state("codex"), "");
  EXPECT_EQ(*read("codex"), "ok \xFF\xFE bad\n");
  write("codex", "fixed\n");
  EXPECT_EQ(list("codex").size(), 1u);
}

// Refused unread for its size, with the size said; nothing of it is stored, and once
// cut down it is taken in. Exactly the bound is still a prompt.
TEST_F(Presets, AFileOverTheBoundIsRefusedUnreadAndNothingIsStored) {
  // 100u << 20 is 104857600 bytes, which the message gives as 100.0 MB, so its MB counts 1048576
  // bytes.
  write("claude-code", std::string(100u << 20, 'x'));
  auto rows = list_prompt_rows(db, "claude-code", context);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "读取 " + file("claude-code").string() +
                              " 失败：文件大小为 100.0 MB，超过提示词文件的上限 1 MB；请缩减该文件后重试。");
  EXPECT_EQ(state("claude-code"), "");
  write("claude-code", std::string(kMaxLivePromptBytes, 'y'));
  const auto taken = list("claude-code");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].content.size(), kMaxLivePromptBytes);
}

TEST_F(Presets, AppWordsAreExactWhereTheListIsAskedAndTrimmedWhereSaved) {
  // A leading space or a capital letter is enough to make the app word unknown here, and the
  // message repeats the word untrimmed.
  for (std::string_view app : {"cursor", " codex", "Codex"}) {
    auto rows = list_prompt_rows(db, app, context);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "工具 " + std::string(app) + " 暂不支持提示词管理。");
  }
  // The ideographic space and the newline around the app go, as do the blanks around the name,
  // while the content keeps both of its double spaces.
  auto saved = save({.app = "\u3000codex\n", .name = " Mine ", .content = "  keep  "});
  EXPECT_EQ(saved.app, "codex");
  EXPECT_EQ(saved.name, "Mine");
  EXPECT_EQ(saved.content, "  keep  ");
}

TEST_F(Presets, SavingRefusesBadInputAndWritesNothing) {
  // The last case shows that an unknown id is an error and does not create a preset under that id.
  struct Case {
    PromptInput input;
    std::string error;
  } cases[] = {
      {{.app = "cursor", .name = "n", .content = ""}, "工具 cursor 暂不支持提示词管理。"},
      {{.app = "codex", .name = " \t ", .content = "x"}, "请填写提示词预设名称。"},
      {{.id = "no-such-id", .app = "codex", .name = "n", .content = "x"}, "提示词预设不存在或已被删除。"},
  };
  for (const auto& c : cases) {
    auto r = save_prompt(db, c.input, context);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(list("codex").empty());
}

TEST_F(Presets, ANewPresetIsStoredAsGivenWithoutTouchingTheLiveFile) {
  const std::string long_name(10000, 'n');
  // An id of blanks counts as absent, so a new 36-character id is made; a description of blanks is
  // stored as null.
  auto p = save({.id = "   ", .app = "gemini-cli", .name = long_name, .content = "", .description = "  "});
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.name, long_name);
  EXPECT_EQ(p.description, std::nullopt);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_NE(prompt_json(p).dump().find("\"description\":null"), std::string::npos);
  EXPECT_FALSE(read("gemini-cli").has_value());

  // Moving the clock separates the two times: the edit must advance updated_at by 5000 and leave
  // created_at alone.
  context.now_ms += 5000;
  auto edited = save({.id = p.id, .app = "gemini-cli", .name = "short", .content = "c", .description = " d "});
  EXPECT_EQ(edited.id, p.id);
  EXPECT_EQ(edited.description, "d");
  EXPECT_EQ(edited.created_at, p.created_at);
  EXPECT_EQ(edited.updated_at, p.created_at + 5000);

  // An existing id with another app is refused as a whole, so the content is still the "c" of the
  // previous save.
  auto moved = save_prompt(db, {.id = p.id, .app = "codex", .name = "x", .content = "y"}, context);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "不能把提示词预设移动到另一个 AI 工具。");
  EXPECT_EQ(load_prompt(db, p.id)->content, "c");
}

TEST_F(Presets, SavingTheEnabledPresetRewritesTheLiveFile) {
  write("codex", "original\n");
  // This list imports the file and so gives the enabled preset. The save below does not ask for
  // activation; being enabled is what causes the rewrite.
  auto active = list("codex").at(0);
  auto saved = save({.id = active.id, .app = "codex", .name = active.name, .content = "new rules"});
  EXPECT_TRUE(saved.enabled);
  // The live file gets a closing newline that the preset's content lacks.
  EXPECT_EQ(*read("codex"), "new rules\n");
}

TEST_F(Presets, TheEnabledPresetCannotBeDeletedOthersLeaveFileAndStateAlone) {
  write("codex", "live\n");
  auto active = list("codex").at(0);
  auto other = save({.app = "codex", .name = "other", .content = "o"});
  auto refused = delete_prompt(db, active.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "正在使用的提示词不能直接删除，请先切换或停用。");
  // Taken after the refused deletion, so the comparison below covers just the deletion that
  // succeeds.
  const std::string before = state("codex");
  ASSERT_TRUE(delete_prompt(db, other.id).has_value());
  EXPECT_EQ(delete_prompt(db, other.id).error(), "提示词预设不存在或已被删除。");
  EXPECT_EQ(state("codex"), before);
  EXPECT_EQ(*read("codex"), "live\n");
  EXPECT_EQ(list("codex").size(), 1u);
}

TEST_F(Presets, HandEditsOfTheLiveFileGoIntoTheActivePresetOnce) {
  write("claude-code", "first\n");
  auto active = list("claude-code").at(0);
  EXPECT_FALSE(*keep_live_prompt_edits(db, "claude-code", context));
  // An emptied file counts as an edit and empties the preset, whereas the first import passes over
  // a blank file.
  write("claude-code", "");
  EXPECT_TRUE(*keep_live_prompt_edits(db, "claude-code", context));
  EXPECT_EQ(load_prompt(db, active.id)->content, "");
  // The hash moves on to that of the empty text while the text field keeps "first\n" from the
  // import. The next call compares hashes, finds them equal and gives false.
  EXPECT_EQ(state("claude-code"), active.id + "|first\n|" + sha256_hex("") + "|1");
  EXPECT_FALSE(*keep_live_prompt_edits(db, "claude-code", context));
  // This app was never listed and has no active preset, which gives false and not an error.
  EXPECT_FALSE(*keep_live_prompt_edits(db, "gemini-cli", context));
}

TEST_F(Presets, TheListPutsTheEnabledPresetFirstThenNewestChange) {
  write("codex", "live\n");
  // Runs the import before the clock moves, so the enabled preset is the oldest of the three and
  // its first place below cannot come from its time.
  list("codex");
  context.now_ms += 1000;
  auto older = save({.app = "codex", .name = "older", .content = "a"});
  context.now_ms += 1000;
  auto newer = save({.app = "codex", .name = "newer", .content = "b"});
  auto rows = list("codex");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "本机已有提示词");
  EXPECT_EQ(rows[1].id, newer.id);
  EXPECT_EQ(rows[2].id, older.id);
}

TEST(PromptInputReader, RequiredKeysAndTypesAreChecked) {
  struct Case {
    nlohmann::ordered_json input;
    std::string error;
  } cases[] = {
      {{{"app", "codex"}, {"name", "n"}}, "missing field `content`"},
      {{{"app", "codex"}, {"name", 5}, {"content", ""}}, "invalid type: integer `5`, expected a string"},
      {{{"app", "codex"}, {"name", "n"}, {"content", ""}, {"activate", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {nlohmann::ordered_json::array(), "invalid type: sequence, expected struct PromptInput"},
  };
  for (const auto& c : cases) {
    auto r = read_prompt_input_json(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
  // Null for id reads the same as a missing key, and the unknown key "extra" is passed over
  // without an error.
  auto ok = read_prompt_input_json({{"id", nullptr}, {"app", "codex"}, {"name", "n"}, {"content", "c"},
                                    {"description", nullptr}, {"activate", true}, {"extra", 1}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->id.has_value());
  EXPECT_TRUE(ok->activate);
}

}  // namespace
}  // namespace quillmoth::workbench::prompts
