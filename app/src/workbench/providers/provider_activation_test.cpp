/*
 * Runs activation against fake writers and checks its three outlets: the provider_state row, the
 * records the writer received and the events sent. The tests change the writer set or the fake
 * after the context is built, and activation sees those changes. A separate test at the end covers
 * the stored baselines, which need neither writers nor events.
 */
#include "workbench/providers/provider_activation.h"

#include <gtest/gtest.h>

#include "recording_event_sink.h"

#include "workbench/providers/provider_baselines.h"
#include "workbench/providers/provider_catalogue.h"
#include "fake/provider_writer_fake.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

struct Activation : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  // Kept as a member of its own so that tests can make it fail or look at what it was given; the
  // other two apps' fakes are not inspected.
  std::shared_ptr<FakeProviderWriter> codex = std::make_shared<FakeProviderWriter>();
  ProviderWriters writers{{{"codex", codex}, {"claude-code", std::make_shared<FakeProviderWriter>()},
                           {"gemini-cli", std::make_shared<FakeProviderWriter>()}},
                          {},
                          {}};
  // Declared after the members it is built from, since members are initialised in order of
  // declaration.
  WriteContext context{dirs.home, dirs.backups, writers, dirs.clock};
  RecordingEventSink events;

  std::string add(const std::string& name) {
    ProviderInput in;
    in.app = "codex";
    in.kind = "custom";
    in.name = name;
    in.base_url = "https://" + name + ".example.com";
    in.api_key = "k";
    auto v = save_provider(db, in, context);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v->id;
  }
  // Gives one column of the codex row as text, whatever its type: SQL NULL becomes "NULL" and an
  // integer its decimal digits, so imported_live compares with "1". The column name is joined into
  // the SQL because a name cannot be bound as a parameter.
  std::string state(const char* column) {
    auto s = db.prepare(std::string("SELECT coalesce(") + column + ", 'NULL') FROM provider_state WHERE app = 'codex'");
    EXPECT_TRUE(*s->step());
    return s->column_type(0) == SQLITE_INTEGER ? std::to_string(*s->integer(0)) : *s->text(0);
  }
};

TEST_F(Activation, RecordsTheSwitchAndAnnouncesIt) {
  std::string a = add("a");
  int backfills = 0;
  // Fails on purpose: the back-fill runs because another provider is still active, and its failure
  // must not stop the switch.
  writers.update_from_live = [&](sqlite::Db&, std::string_view app, const std::filesystem::path&) -> Status {
    EXPECT_EQ(app, "codex");
    ++backfills;
    return fail("ignored");
  };
  auto v = activate_provider(db, a, context, events);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE(v->active);
  EXPECT_EQ(state("active_id"), a);
  EXPECT_EQ(state("imported_live"), "1");
  std::string first_hash = state("live_hash");
  EXPECT_EQ(first_hash.size(), 64u);
  EXPECT_EQ(backfills, 1);
  // The payload is the app name as a JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(events.events(), (std::vector<RecordingEventSink::Event>{{"providers-changed", "\"codex\""}}));

  // Again the same one: no back-fill, written again, a new hash, announced again.
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());
  EXPECT_EQ(backfills, 1);
  EXPECT_EQ(codex->written.size(), 2u);
  EXPECT_NE(state("live_hash"), first_hash);
  EXPECT_EQ(events.events().size(), 2u);

  auto official = activate_provider(db, "codex-official", context, events);
  ASSERT_TRUE(official.has_value()) << official.error();
  EXPECT_EQ(codex->written.back().kind, "official");
  // Provider a can be deleted by now, the official one having become active in its place.
  EXPECT_TRUE(delete_provider(db, a).has_value());
}

TEST_F(Activation, AFailedWriteChangesNothing) {
  std::string a = add("a");
  // The text must come back without kUnfinishedSwitchNote, because the live hash still equals the
  // one taken before the write. The pending record is dropped and the active id stays
  // codex-official.
  codex->fail_with = "Codex config.toml 无法解析：bad";
  EXPECT_EQ(activate_provider(db, a, context, events).error(), "Codex config.toml 无法解析：bad");
  EXPECT_EQ(state("active_id"), "codex-official");
  EXPECT_EQ(state("live_hash"), "NULL");
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(activate_provider(db, "nope", context, events).error(), "供应商不存在或已被删除。");
}

TEST_F(Activation, StoredRowsAreCheckedLikeASave) {
  std::string a = add("a");
  // The statements change the stored row directly, past the checks of a save, so the refusal has
  // to come from activation itself.
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"UPDATE providers SET base_url = 'http://evil.example.com' WHERE id = ?1",
       "远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。"},
      {"UPDATE providers SET base_url = 'https://x.example.com\nrm' WHERE id = ?1", "请输入完整、有效的 Base URL。"},
      {"UPDATE providers SET auth_mode = 'api_key' WHERE id = ?1", "不支持的认证模式：api_key"},
      {"UPDATE providers SET protocol = 'chat' WHERE id = ?1",
       "当前 Codex 只支持 Responses API；Chat Completions 已被上游移除。"},
  };
  for (const auto& c : cases) {
    // Puts all three columns back to valid values first; otherwise the damage of the previous case
    // would remain and could decide the error.
    ASSERT_TRUE(db.run("UPDATE providers SET base_url = 'https://a.example.com', auth_mode = 'bearer_token', "
                       "protocol = 'responses' WHERE id = ?1",
                       {a}));
    ASSERT_TRUE(db.run(c.sql, {a}));
    EXPECT_EQ(activate_provider(db, a, context, events).error(), c.message);
  }
  // The check runs before the write, so none of the refused rows reached the writer.
  EXPECT_TRUE(codex->written.empty());
  ASSERT_TRUE(db.run("INSERT INTO providers(id, app, kind, name, created_at, updated_at) "
                     "VALUES ('odd', 'cursor', 'custom', 'X', 1, 1)"));
  EXPECT_EQ(activate_provider(db, "odd", context, events).error(), "工具 cursor 还没有配置写入适配器。");
}

TEST_F(Activation, WithoutAnInstalledWriterOnlyTheActiveIdChanges) {
  std::string a = add("a");
  // With no writer found, no pending record is made and no hash comes back. The switch is then
  // recorded by the shorter statement, which leaves live_hash null and imported_live at 0, yet the
  // event is still sent.
  writers.by_app.clear();
  auto v = activate_provider(db, a, context, events);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(state("active_id"), a);
  EXPECT_EQ(state("live_hash"), "NULL");
  EXPECT_EQ(state("imported_live"), "0");
  EXPECT_EQ(events.events().size(), 1u);
}

TEST(ProviderBaselines, FirstStaysUntilReplaced) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  ASSERT_TRUE(save_first_provider_baseline(db, "codex", {{"model", "a"}}));
  // This second call succeeds but keeps model "a"; the plain save further down is the one that
  // replaces.
  ASSERT_TRUE(save_first_provider_baseline(db, "codex", {{"model", "b"}}));
  EXPECT_EQ((*read_provider_baseline(db, "codex"))->dump(), R"({"model":"a"})");
  ASSERT_TRUE(save_provider_baseline(db, "codex", nlohmann::json::array({1, 2})));
  EXPECT_EQ((*read_provider_baseline(db, "codex"))->dump(), "[1,2]");
  // The read succeeds and holds no value, both for an app without a baseline and for an unknown
  // one.
  EXPECT_FALSE(read_provider_baseline(db, "claude-code")->has_value());
  EXPECT_FALSE(read_provider_baseline(db, "nobody")->has_value());
  // Saving for an app that has no row creates one, with no active provider and the import still
  // due, which the query joins to "NULL0".
  ASSERT_TRUE(save_provider_baseline(db, "new-app", "x"));
  auto s = db.prepare("SELECT coalesce(active_id, 'NULL') || imported_live FROM provider_state WHERE app = 'new-app'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->text(0), "NULL0");
  ASSERT_TRUE(db.run("UPDATE provider_state SET baseline_json = '' WHERE app = 'codex'"));
  EXPECT_FALSE(read_provider_baseline(db, "codex").has_value());
}

}  // namespace
}  // namespace quillmoth::workbench::providers
