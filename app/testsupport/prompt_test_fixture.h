// A prompt workbench under a test's own folder: a store, the home and Codex home, the
// live files' paths and readers of the rows the prompt operations keep.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "workbench/prompts/prompt_presets.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::prompts::testing {

// Gives a prompt test its own database and folders, so it can write a live file, run an operation
// and read back the file and the rows. Members are initialised in declaration order, which
// matters: dirs opens db and supplies the paths and options in context. A failed list or save is
// recorded as a test failure and yields an empty value, so the test goes on.
struct PromptFixture : ::testing::Test {
  workbench::testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  PromptContext context{{dirs.home, dirs.home / ".codex"}, dirs.backups, 1767323045000, dirs.options()};

  std::filesystem::path file(std::string_view app) { return *live_prompt_path(context.where, app); }
  void write(std::string_view app, std::string_view text) {
    std::filesystem::create_directories(file(app).parent_path());
    std::ofstream(file(app), std::ios::binary) << text;
  }
  // A file that can't be opened gives nullopt, while an empty one gives "", so a test can tell
  // them apart.
  std::optional<std::string> read(std::string_view app) {
    std::ifstream in(file(app), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // "active_id|baseline_content|live_hash|imported_live" with "-" for null; "" for no row.
  std::string state(std::string_view app) {
    // A row whose first three columns are null and whose imported_live is 0 reads "-|-|-|0".
    auto s = db.prepare(
        "SELECT COALESCE(active_id, '-'), COALESCE(baseline_content, '-'), COALESCE(live_hash, '-'), imported_live "
        "FROM prompt_state WHERE app = ?1");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->bind_all({app}).has_value());
    if (!*s->step()) return "";
    return *s->text(0) + "|" + *s->text(1) + "|" + *s->text(2) + "|" + std::to_string(*s->integer(3));
  }
  std::vector<Prompt> list(std::string_view app) {
    auto rows = list_prompt_rows(db, app, context);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<Prompt>{});
  }
  Prompt save(PromptInput input) {
    auto p = save_prompt(db, input, context);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p.value_or(Prompt{});
  }
};

}  // namespace quillmoth::workbench::prompts::testing
