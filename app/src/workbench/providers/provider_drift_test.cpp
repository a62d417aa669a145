/*
 * Drives the drift check, the first-time import, the import on request and the back-fill against a
 * real store and a fake agent writer. A test sets `codex->live` to what the agent's files are
 * supposed to say, calls an operation through `context`, then reads the outcome from the returned
 * view or straight from provider_state. The hash in a snapshot is plain test data, so drift
 * appears when a test hands out a hash other than the recorded one. Most calls run the first-time
 * import before their own work, so what `live` holds at the first call decides the starting state.
 */
#include "workbench/providers/provider_drift.h"

#include <gtest/gtest.h>

#include "recording_event_sink.h"

#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "fake/provider_writer_fake.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

// A live configuration that can be imported: `custom` is set and the base URL is not empty.
// Passing "" as `url` gives the custom snapshot that must be refused. The hash does not follow
// from the other fields, so a test that edits them must also pass a new hash to be seen as drift.
LiveProviderSnapshot custom_live(const std::string& hash, const std::string& url = "https://live.example.com") {
  LiveProviderSnapshot s;
  s.hash = hash;
  s.name = "Live";
  s.base_url = url;
  s.api_key = "sk-live-9999";
  s.auth_mode = "bearer_token";
  s.model = "gpt-live";
  s.custom = true;
  return s;
}

// The official login sets no base URL, key or model and leaves `custom` alone, which is what makes
// the import refuse it and the drift record carry no live base URL.
LiveProviderSnapshot official_live(const std::string& hash) {
  LiveProviderSnapshot s;
  s.hash = hash;
  s.name = "OpenAI 官方";
  s.auth_mode = "official_oauth";
  return s;
}

// Members are built in the order declared, and the later ones use the earlier: `db` needs `dirs`,
// `writers` needs `codex` and the clock, `context` dereferences `writers`. Only codex has a writer
// here, so any other app has no reader unless a test builds its own set.
struct Drift : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  std::shared_ptr<FakeProviderWriter> codex = std::make_shared<FakeProviderWriter>();
  // The two empty slots are the bootstrap and back-fill steps, which with_live_steps fills in. The
  // writer itself stays shared, so a change to `codex->live` later in a test is what those steps
  // read.
  std::shared_ptr<const ProviderWriters> writers = with_live_steps(
      std::make_shared<ProviderWriters>(ProviderWriters{{{"codex", codex}}, {}, {}}), dirs.clock);
  WriteContext context{dirs.home, dirs.backups, *writers, dirs.clock};

  std::string add(const std::string& name, ProviderConfigExt config = {}) {
    ProviderInput in;
    in.app = "codex";
    in.kind = "custom";
    in.name = name;
    in.base_url = "https://" + name + ".example.com";
    in.api_key = "sk-stored-" + name;
    in.model = "gpt-stored";
    in.config = config;
    auto v = save_provider(db, in, context);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v->id;
  }
  // One column of a row as text ("NULL" for NULL).
  std::string cell(const std::string& sql, const std::string& key = "codex") {
    auto s = db.prepare(sql);
    EXPECT_TRUE(s->bind_all({key}));
    auto row = s->step();
    EXPECT_TRUE(row && *row) << sql;
    // The type is looked at before the value, so a NULL hash, a text id and an integer flag can
    // all be compared as strings; an `imported_live` of 0 reads "0".
    if (s->column_type(0) == SQLITE_NULL) return "NULL";
    if (s->column_type(0) == SQLITE_INTEGER) return std::to_string(*s->integer(0));
    return *s->text(0);
  }
  // A column name cannot be bound as an SQL parameter, so it is joined into the text, while the
  // app goes in as ?1 through the default key of `cell`.
  std::string state(const char* column) {
    return cell(std::string("SELECT ") + column + " FROM provider_state WHERE app = ?1");
  }
  // The check runs the first-time import first, so the first call in a test may itself record the
  // live hash and then find no drift. After a failure the test is already marked failed and an
  // empty record comes back.
  ProviderDrift drift() {
    auto d = check_provider_drift(db, "codex", context);
    EXPECT_TRUE(d.has_value()) << d.error();
    return d.value_or(ProviderDrift{});
  }
};

// Listing is enough to trigger the import: the app has only its official row and the live files
// name a custom endpoint, so one row is added and made active.
TEST_F(Drift, TheFirstListImportsACustomLiveConfigurationOnce) {
  codex->live = custom_live("h1");
  auto rows = list_providers(db, "codex", context);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const ProviderView& imported = (*rows)[1];
  EXPECT_EQ(imported.name, "Live（本机导入）");
  EXPECT_TRUE(imported.active);
  EXPECT_EQ(imported.sort_order, 1);
  EXPECT_EQ(imported.base_url, "https://live.example.com");
  EXPECT_EQ(imported.model, "gpt-live");
  EXPECT_EQ(imported.protocol, "responses");
  EXPECT_EQ(imported.notes, "首次启动时从本机配置自动导入");
  EXPECT_EQ(imported.masked_api_key, "••••••••9999");
  EXPECT_EQ(imported.id.size(), 36u);
  EXPECT_EQ(state("live_hash"), "h1");
  EXPECT_EQ(state("imported_live"), "1");

  // The import recorded h1 and the files still say h1, hence no drift. `can_import` looks at the
  // snapshot alone, so it stays true although this configuration is already stored.
  auto d = drift();
  EXPECT_FALSE(d.drifted);
  EXPECT_EQ(d.summary, "本机配置与 Quillmoth 记录一致。");
  EXPECT_TRUE(d.can_import);
  EXPECT_EQ(provider_drift_json(d).dump(),
            R"({"app":"codex","drifted":false,"summary":"本机配置与 Quillmoth 记录一致。",)"
            R"("liveBaseUrl":"https://live.example.com","liveModel":"gpt-live","staleAuthWarning":null,"canImport":true})");

  // Deleting the imported row does not bring it back: the first-time import has run.
  RecordingEventSink events;
  // Activating the official row first means the imported one is no longer active when it is
  // deleted.
  ASSERT_TRUE(activate_provider(db, "codex-official", context, events).has_value());
  ASSERT_TRUE(delete_provider(db, imported.id).has_value());
  EXPECT_EQ(list_providers(db, "codex", context)->size(), 1u);
}

TEST_F(Drift, WithoutAnImportOnlyAMissingHashIsRecorded) {
  // An app that already has a provider of its own keeps it; the live files are not imported.
  std::string mine = add("mine");
  // A recorded hash that differs from the live h1 shows whether the first-time step overwrites it.
  // It must not: it fills in a hash only where there is none, yet still marks itself as done.
  ASSERT_TRUE(db.run("UPDATE provider_state SET live_hash = 'kept' WHERE app = 'codex'"));
  codex->live = custom_live("h1");
  ASSERT_TRUE(list_providers(db, "codex", context).has_value());
  EXPECT_EQ(count_custom_providers(db, "codex").value_or(-1), 1);
  EXPECT_EQ(state("live_hash"), "kept");
  EXPECT_EQ(state("imported_live"), "1");
  EXPECT_EQ(state("active_id"), "codex-official");
  (void)mine;

  // An official live login, on an app that was never touched: the hash lands, no drift.
  ASSERT_TRUE(db.run("DELETE FROM provider_state WHERE app = 'claude-code'"));
  // The fixture's writers know only codex, so claude-code gets a writer set and a context of its
  // own.
  auto claude = std::make_shared<FakeProviderWriter>();
  claude->live = official_live("c1");
  auto both = with_live_steps(std::make_shared<ProviderWriters>(ProviderWriters{{{"claude-code", claude}}, {}, {}}),
                              dirs.clock);
  WriteContext claude_context{dirs.home, dirs.backups, *both, dirs.clock};
  // With the state row gone, the check's first-time step records c1 and then compares c1 with c1,
  // so no drift is reported.
  auto d = check_provider_drift(db, "claude-code", claude_context);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_FALSE(d->drifted);
  EXPECT_FALSE(d->can_import);
  EXPECT_EQ(d->live_base_url, std::nullopt);
  EXPECT_EQ(cell("SELECT live_hash FROM provider_state WHERE app = ?1", "claude-code"), "c1");
}

TEST_F(Drift, TheSummaryNamesWhatTheLiveFilesNowSay) {
  codex->live = official_live("h0");
  // This first check records h0, the hash that the later steps count as known.
  EXPECT_FALSE(drift().drifted);
  ASSERT_TRUE(db.run("UPDATE provider_state SET live_hash = NULL WHERE app = 'codex'"));
  codex->live.hash = "h9";
  EXPECT_FALSE(drift().drifted) << "a hash never recorded is no drift";

  // With h0 recorded again and h9 live, the hashes differ; the snapshot is official, so the
  // summary speaks of a return to the default state and offers no import.
  ASSERT_TRUE(db.run("UPDATE provider_state SET live_hash = 'h0' WHERE app = 'codex'"));
  auto back_to_official = drift();
  EXPECT_TRUE(back_to_official.drifted);
  EXPECT_EQ(back_to_official.summary, "检测到本机配置已被外部改回官方/默认状态，可重新同步以保持一致。");
  EXPECT_FALSE(back_to_official.can_import);

  codex->live = custom_live("h2", "https://edited.example.com");
  codex->live.stale_auth_warning = "auth.json 里还留着旧的登录。";
  auto edited = drift();
  EXPECT_TRUE(edited.drifted);
  EXPECT_EQ(edited.summary, "检测到本机配置已被外部修改（当前端点：https://edited.example.com），可回填到当前供应商或重新同步。");
  EXPECT_EQ(edited.stale_auth_warning, "auth.json 里还留着旧的登录。");
  EXPECT_TRUE(edited.can_import);

  // A custom endpoint without a base URL cannot be imported.
  codex->live = custom_live("h3", "");
  // Drift and import are judged apart: h3 differs from h0, so the change is reported with an empty
  // endpoint, while the missing base URL rules out the import.
  auto empty = drift();
  EXPECT_EQ(empty.summary, "检测到本机配置已被外部修改（当前端点：），可回填到当前供应商或重新同步。");
  EXPECT_FALSE(empty.can_import);
  EXPECT_EQ(import_live_provider(db, "codex", std::nullopt, context).error(),
            "当前本机配置为官方默认或为空，无需导入自定义供应商。");
}

TEST_F(Drift, RefusalsAndReaderFailures) {
  EXPECT_EQ(check_provider_drift(db, "cursor", context).error(), "这个 AI 工具不支持供应商检测。");
  EXPECT_EQ(import_live_provider(db, "cursor", std::nullopt, context).error(), "这个 AI 工具不支持本机供应商导入。");
  // No reader in this build for Gemini: the lists go on, the check says why it cannot.
  EXPECT_TRUE(list_providers(db, "gemini-cli", context).has_value());
  EXPECT_EQ(check_provider_drift(db, "gemini-cli", context).error(), "工具 gemini-cli 还没有配置读取适配器。");
  // A reader that fails is not the same as an absent one: its error comes through the list
  // unchanged. The import flag stays 0, so a later call can still do the first-time import.
  codex->read_fail_with = "Codex config.toml 无法解析：bad";
  EXPECT_EQ(list_providers(db, "codex", context).error(), "Codex config.toml 无法解析：bad");
  EXPECT_EQ(state("imported_live"), "0");
}

// Each request adds a row even when the live configuration is the same as before; nothing is
// merged. A name of only white space counts as no name.
TEST_F(Drift, ImportOnRequestBecomesTheActiveProvider) {
  // The official login is live while the two providers are saved, so no first-time import can add
  // a row and upset the sort orders below.
  codex->live = official_live("h0");
  add("a");
  add("b");
  codex->live = custom_live("h1");
  struct Case {
    std::optional<std::string> name;
    const char* stored;
  } cases[] = {{std::nullopt, "Live（本机导入）"}, {"  \t ", "Live（本机导入）"}, {"  Mine  ", "Mine"}};
  // The official row, a and b come before it, so the first import is listed at 3 and the next two
  // at 4 and 5.
  std::int64_t sort = 3;
  for (const auto& c : cases) {
    auto v = import_live_provider(db, "codex", c.name, context);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->name, c.stored);
    EXPECT_EQ(v->sort_order, sort++);
    EXPECT_TRUE(v->active);
    EXPECT_EQ(v->notes, "从本机当前配置文件导入");
    EXPECT_EQ(state("active_id"), v->id);
  }
  EXPECT_EQ(state("live_hash"), "h1");
  EXPECT_TRUE(codex->written.empty()) << "an import writes no agent file";
}

TEST_F(Drift, BackfillCopiesTheLiveEditIntoTheActiveProvider) {
  codex->live = official_live("h0");
  // Each field tests another rule of the back-fill: the effort is overwritten, the environment
  // entry survives because the live files have none, and the headers are replaced as a whole, so
  // X-Old does not remain beside X-New.
  ProviderConfigExt config;
  config.reasoning_effort = "low";
  config.extra_env = {{"KEEP", "1"}};
  config.http_headers = {{"X-Old", "1"}};
  std::string a = add("a", config);
  RecordingEventSink events;
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());

  // A hand edit: another endpoint and headers, no key and no model in the files.
  codex->live = custom_live("edited", "https://edited.example.com");
  // An empty live key and a missing model must not wipe what is stored, so sk-stored-a and
  // gpt-stored are expected afterwards.
  codex->live.api_key.clear();
  codex->live.model.reset();
  codex->live.config.reasoning_effort = "high";
  codex->live.config.http_headers = {{"X-New", "2"}};
  EXPECT_TRUE(drift().drifted);
  auto v = backfill_live_provider(db, "codex", context);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->id, a);
  EXPECT_EQ(v->base_url, "https://edited.example.com");
  EXPECT_EQ(v->model, "gpt-stored");
  EXPECT_EQ(*reveal_provider_key(db, a), "sk-stored-a");
  EXPECT_EQ(v->config.reasoning_effort, "high");
  EXPECT_EQ(v->config.extra_env, (std::map<std::string, std::string>{{"KEEP", "1"}}));
  EXPECT_EQ(v->config.http_headers, (std::map<std::string, std::string>{{"X-New", "2"}}));
  EXPECT_FALSE(drift().drifted);

  // Back to the official login: the provider stays as it is, the drift is gone.
  codex->live = official_live("official-again");
  // An official login has nothing to copy into a custom provider, but the call still succeeds and
  // records the new hash, which is what ends the drift.
  ASSERT_TRUE(backfill_live_provider(db, "codex", context).has_value());
  EXPECT_EQ(cell("SELECT base_url FROM providers WHERE id = ?1", a), "https://edited.example.com");
  EXPECT_EQ(state("live_hash"), "official-again");
  EXPECT_FALSE(drift().drifted);
}

TEST_F(Drift, BackfillOfTheOfficialLoginImportsAndNeedsAnActiveProvider) {
  codex->live = official_live("h0");
  ASSERT_TRUE(list_providers(db, "codex", context).has_value());
  // The active provider is the official one, so the back-fill turns into an import, and that
  // refuses an official live login. Once the live files name a custom endpoint, the same call
  // creates a row and activates it.
  EXPECT_EQ(backfill_live_provider(db, "codex", context).error(),
            "当前本机配置为官方默认或为空，无需导入自定义供应商。");
  codex->live = custom_live("h1");
  auto v = backfill_live_provider(db, "codex", context);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->name, "Live（本机导入）");
  EXPECT_TRUE(v->active);
  // Clears the active provider directly in the store to reach the refusal.
  ASSERT_TRUE(db.run("UPDATE provider_state SET active_id = NULL WHERE app = 'codex'"));
  EXPECT_EQ(backfill_live_provider(db, "codex", context).error(), "当前没有已启用的供应商。");
}

TEST_F(Drift, SwitchingAwayFillsTheLiveEditIntoTheProviderLeaving) {
  codex->live = official_live("h0");
  std::string a = add("a");
  std::string b = add("b");
  RecordingEventSink events;
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());
  codex->live = custom_live("hand-edit", "https://hand.example.com");
  // Activating b first copies the hand edit into a, the provider being left, and then writes b's
  // files. Done the other way round, the edit would be overwritten before it was read.
  ASSERT_TRUE(activate_provider(db, b, context, events).has_value());
  EXPECT_EQ(cell("SELECT base_url FROM providers WHERE id = ?1", a), "https://hand.example.com");
  EXPECT_EQ(cell("SELECT base_url FROM providers WHERE id = ?1", b), "https://b.example.com");
  EXPECT_EQ(codex->written.back().id, b);
}

}  // namespace
}  // namespace quillmoth::workbench::providers
