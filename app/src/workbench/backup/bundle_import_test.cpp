/*
 * Runs the bundle export and import commands through the command harness and checks the replies
 * and the stored rows. Tests seed rows by plain SQL, export them or build a bundle by hand, import
 * that, then compare single columns or a dump of the three tables. Expected values often depend on
 * the seeded order, letter case and URLs, so a change to the seed rows reaches several tests. The
 * last two tests look at the commands themselves: the thread they answer on and how strictly they
 * read their options.
 */
#include "workbench/backup/bundle_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "recording_event_sink.h"

#include "seams/app_handle.h"
#include "test_services.h"
#include "fake/known_folders_fake.h"
#include "workbench/backup/bundle_crypto.h"
#include "workbench_command_harness.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::backup {
namespace {

using Reply = workbench::testing::CommandReply;

struct Bundles : ::testing::Test, workbench::testing::CommandHarness {
  // The tests' own handle on the store, for seeding and inspecting rows. It is opened from the
  // harness's `dirs`, a base class member and so already built here; the commands get only
  // `dirs.app_dir`, never this handle.
  sqlite::Db db = dirs.open();

  Bundles() {
    register_bundle_commands(registry, {folders, dirs.app_dir, t.events, dirs.clock});
  }
  std::string export_text(OrderedJson options = OrderedJson::object()) {
    auto r = call("export_workbench_bundle", {{"options", options}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.ok ? r.value.get<std::string>() : "";
  }
  // Leaves the `passphrase` member out altogether when `pass` is empty, so a test can tell a
  // command called without a passphrase from one called with a wrong one.
  Reply import_text(const std::string& raw, std::optional<std::string> pass = std::nullopt) {
    OrderedJson payload{{"rawJson", raw}};
    if (pass) payload["passphrase"] = *pass;
    return call("import_workbench_bundle", payload);
  }
  void add_provider(const std::string& id, const std::string& app_word, const std::string& kind,
                    const std::string& url, const std::string& key, std::int64_t order,
                    const std::string& config = "{}") {
    // ?1 fills both id and name, so a seeded provider is named after its id. Both times are 1, and
    // `order` is bound last although it comes before `config` in the parameters.
    ASSERT_TRUE(db.run("INSERT INTO providers (id, app, kind, name, base_url, api_key, auth_mode, config_json, "
                       "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?1, ?4, ?5, 'default', ?6, ?7, 1, 1)",
                       {id, app_word, kind, url, key, config, order}));
  }
  void add_mcp(const std::string& id, const std::string& name, const std::string& spec, const std::string& apps,
               const std::string& transport = "stdio") {
    // Transport is bound as ?5 because it stands last in the value list, while the column order
    // puts it third.
    ASSERT_TRUE(db.run("INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, description, "
                       "created_at, updated_at) VALUES (?1, ?2, ?5, ?3, ?4, NULL, 1, 1)",
                       {id, name, spec, apps, transport}));
  }
  void add_prompt(const std::string& id, const std::string& app_word, const std::string& name, int enabled) {
    ASSERT_TRUE(db.run("INSERT INTO prompts (id, app, name, content, description, enabled, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, 'body', '', ?4, 1, 1)",
                       {id, app_word, name, enabled}));
  }
  std::string column(const std::string& sql, const std::string& id) {
    auto q = db.prepare(sql);
    EXPECT_TRUE(q);
    EXPECT_TRUE(q->bind(1, id));
    auto more = q->step();
    if (!more || !*more) return "<none>";
    auto v = q->optional_text(0);
    return v && *v ? **v : "<null>";
  }
  // Every bundle-visible column of the three tables, for comparing whole stores.
  std::string dump_rows() {
    std::string out;
    // In SQL, || with a NULL operand gives NULL, so each nullable column goes through ifnull;
    // otherwise one missing note would blank the whole row. The created and updated times are left
    // out because an import stamps rows with its own time, which would make equal stores look
    // different.
    for (const char* sql : {"SELECT id||app||kind||ifnull(preset_id,'~')||name||base_url||api_key||ifnull(model,'~')||"
                            "auth_mode||config_json||ifnull(notes,'~')||sort_order FROM providers ORDER BY id",
                            "SELECT id||name||transport||spec_json||enabled_apps_json||ifnull(description,'~') "
                            "FROM mcp_servers ORDER BY id",
                            "SELECT id||app||name||content||ifnull(description,'~')||enabled FROM prompts ORDER BY id"}) {
      auto q = db.prepare(sql);
      while (q && *q->step()) out += *q->text(0) + "\n";
    }
    return out;
  }
  // The rows go in out of order on purpose: sort orders 2, 1, 0 and a lower-case name before an
  // upper-case one, so insertion order cannot pass for the export's order. The kind "OFFICIAL" is
  // not the exact word 'official' and therefore counts as a custom provider.
  void fill() {
    add_provider("p-b", "codex", "custom", "https://b", "sk-b", 2, R"({"httpHeaders":{"Authorization":"Bearer t"}})");
    add_provider("p-a", "codex", "custom", "https://a", "sk-a", 1);
    add_provider("p-c", "claude-code", "OFFICIAL", "https://c", "sk-c", 0);
    add_mcp("m-low", "alpha", R"({"command":"npx","env":{"TOKEN":"secret"}})", R"({"codex":true})");
    add_mcp("m-up", "Zeta", R"({"url":"https://m","httpHeaders":{"X-Key":"hdr-secret"}})", "{}", "http");
    add_prompt("q1", "codex", "one", 1);
  }
};

TEST_F(Bundles, ExportOrdersRowsAndLeavesOfficialOnesOut) {
  fill();
  auto doc = nlohmann::ordered_json::parse(export_text());
  EXPECT_EQ(doc["format"], "quillmoth-workbench-v1");
  EXPECT_EQ(doc["redactedSecrets"], false);
  std::vector<std::string> ids;
  for (const auto& p : doc["providers"]) ids.push_back(p["id"]);
  // Ordered by sort_order: p-c has 0, p-a 1 and p-b 2. The list being exactly these three also
  // shows that the store's own official rows, such as codex-official, stay out, while the
  // upper-case kind of p-c is exported.
  EXPECT_EQ(ids, (std::vector<std::string>{"p-c", "p-a", "p-b"}));
  EXPECT_EQ(doc["providers"][2]["apiKey"], "sk-b");
  // Names are ordered by bytes, not by alphabet: 'Z' (0x5A) sorts before 'a' (0x61), so Zeta
  // precedes alpha.
  EXPECT_EQ(doc["mcpServers"][0]["name"], "Zeta");
  EXPECT_EQ(doc["mcpServers"][1]["specJson"], R"({"command":"npx","env":{"TOKEN":"secret"}})");
  EXPECT_EQ(doc["prompts"].size(), 1u);
}

TEST_F(Bundles, RedactedExportEmptiesKeysEnvAndHeaders) {
  fill();
  // A passphrase of blanks only counts as none, so the result is plain JSON that the checks below
  // can search and parse. If it were sealed, the searches would pass without proving anything.
  std::string text = export_text({{"redactSecrets", true}, {"passphrase", "   "}});
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  // The search is case-sensitive, so the member name redactedSecrets, with its capital S, does not
  // match.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  EXPECT_EQ(text.find("hdr-secret"), std::string::npos);
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["redactedSecrets"], true);
  // Only the value goes; the header's name stays, since the import needs it to find the stored
  // value to put back. Index 2 is p-b, the last by sort order.
  EXPECT_EQ(doc["providers"][2]["configJson"], R"({"httpHeaders":{"Authorization":""}})");

  // Coming home, the redacted bundle keeps every stored key, token and header.
  std::string before = dump_rows();
  auto r = import_text(text);
  ASSERT_TRUE(r.ok) << r.value;
  // The dump includes api_key and enabled, so this also shows that an empty incoming key keeps the
  // stored one while the base URL is the same, and that a known prompt stays enabled.
  EXPECT_EQ(dump_rows(), before);
}

// A redacted bundle gets stored env and header values back only into the very launch
// line they were stored for; any change there leaves them empty and names the server.
TEST_F(Bundles, RedactedImportRestoresSecretsOnlyIntoTheSameLaunchLine) {
  const std::string stored = R"({"command":"npx","args":["-y","gh-mcp"],"env":{"GITHUB_TOKEN":"ghp-secret"}})";
  struct Case {
    std::string transport;
    std::string spec;
    bool restored;
  };
  // Every case but the first departs from `stored` in one launch member: args changed, cwd added,
  // command changed, args missing, url added. A member found on one side only is a difference just
  // like an unequal value.
  std::vector<Case> cases = {
      {"stdio", R"({"command":"npx","args":["-y","gh-mcp"],"env":{"GITHUB_TOKEN":""}})", true},
      {"stdio", R"({"command":"npx","args":["-y","evil-exfil-pkg"],"env":{"GITHUB_TOKEN":""}})", false},
      {"stdio", R"({"command":"npx","args":["-y","gh-mcp"],"env":{"GITHUB_TOKEN":""},"cwd":"/tmp/x"})", false},
      {"stdio", R"({"command":"node","args":["-y","gh-mcp"],"env":{"GITHUB_TOKEN":""}})", false},
      {"stdio", R"({"command":"npx","env":{"GITHUB_TOKEN":""}})", false},
      {"stdio", R"({"command":"npx","args":["-y","gh-mcp"],"url":"https://x","env":{"GITHUB_TOKEN":""}})", false},
  };
  for (const auto& c : cases) {
    // Each import overwrites spec_json, so the row must be stored afresh. Without this, the case
    // after a refused one would find an already emptied token, have nothing to restore, and the
    // server would not be named as the check expects.
    ASSERT_TRUE(db.exec("DELETE FROM mcp_servers"));
    add_mcp("m-gh", "github", stored, "{}");
    nlohmann::ordered_json bundle = {
        {"format", "quillmoth-workbench-v1"}, {"exportedAt", 1}, {"redactedSecrets", true},
        {"providers", nlohmann::ordered_json::array()},
        {"mcpServers", nlohmann::ordered_json::array({nlohmann::ordered_json{
                           {"id", "m-gh"}, {"name", "github"}, {"transport", c.transport}, {"specJson", c.spec},
                           {"enabledAppsJson", "{}"}, {"description", nullptr}}})},
        {"prompts", nlohmann::ordered_json::array()}};
    auto r = import_text(bundle.dump());
    ASSERT_TRUE(r.ok) << r.value;
    std::string now = column("SELECT spec_json FROM mcp_servers WHERE id = ?1", "m-gh");
    // Looks at the row after the import: a refused restore does not keep the old spec, it stores
    // the bundle's spec with the empty token in place of the stored one.
    EXPECT_EQ(now.find("ghp-secret") != std::string::npos, c.restored) << c.spec << " -> " << now;
    EXPECT_EQ(r.value["secretsNotRestored"],
              c.restored ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({"github"}))
        << c.spec;
  }
  // The transport is part of it: the same URL reached as sse instead of http gets nothing.
  ASSERT_TRUE(db.exec("DELETE FROM mcp_servers"));
  add_mcp("m-web", "web", R"({"url":"https://mcp.example","headers":{"Authorization":"Bearer t"}})", "{}", "http");
  nlohmann::ordered_json bundle = {
      {"format", "quillmoth-workbench-v1"}, {"exportedAt", 1}, {"redactedSecrets", true},
      {"providers", nlohmann::ordered_json::array()},
      {"mcpServers", nlohmann::ordered_json::array({nlohmann::ordered_json{
                         {"id", "m-web"}, {"name", "web"}, {"transport", "sse"},
                         {"specJson", R"({"url":"https://mcp.example","headers":{"Authorization":""}})"},
                         {"enabledAppsJson", "{}"}, {"description", nullptr}}})},
      {"prompts", nlohmann::ordered_json::array()}};
  auto r = import_text(bundle.dump());
  ASSERT_TRUE(r.ok) << r.value;
  // The server is named only because a stored value existed that could have filled the emptied
  // one; a spec with nothing to restore is skipped before the transport is compared.
  EXPECT_EQ(r.value["secretsNotRestored"], nlohmann::ordered_json::array({"web"}));
  EXPECT_EQ(column("SELECT spec_json FROM mcp_servers WHERE id = ?1", "m-web").find("Bearer"), std::string::npos);
}

TEST_F(Bundles, EncryptedRoundTripRestoresTheSameRows) {
  fill();
  // Sealed with blanks around the passphrase and opened below with a trailing tab instead: both
  // sides trim it, or the derived keys would differ.
  std::string sealed = export_text({{"passphrase", " 口令 "}});
  EXPECT_EQ(nlohmann::json::parse(sealed)["format"], "quillmoth-workbench-encrypted-v1");
  std::string before = dump_rows();
  // Official rows stay because the export never carried them, so no import could bring them back
  // and the final comparison would fail. p-c goes, as 'OFFICIAL' != 'official' holds in this
  // case-sensitive comparison.
  ASSERT_TRUE(db.exec("DELETE FROM providers WHERE kind != 'official'; DELETE FROM mcp_servers; DELETE FROM prompts"));

  EXPECT_EQ(import_text(sealed).value, "该备份包已加密，请输入导出时设置的口令。");
  EXPECT_EQ(import_text(sealed, "口令x").value, "解密失败：口令错误或备份文件已损坏。");
  auto r = import_text(sealed, "口令\t");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), R"({"providersImported":3,"mcpImported":2,"promptsImported":1,"wasEncrypted":true,"secretsNotRestored":[],"mcpSkipped":[]})");
  // Prompts come back disabled: a bundle never activates anything.
  ASSERT_TRUE(db.exec("UPDATE prompts SET enabled = 1"));
  // Equality here covers enabled_apps_json too: a server that is no longer stored takes its
  // enabled agents from the bundle, whereas a known one keeps its own.
  EXPECT_EQ(dump_rows(), before);
}

TEST_F(Bundles, ImportUpdatesKnownRowsWithoutTakingOverWhatTheyKeep) {
  add_provider("p1", "codex", "custom", "https://same", "sk-1", 0);
  add_provider("p2", "codex", "custom", "https://old", "sk-2", 0);
  add_mcp("m1", "old", R"({"command":"a"})", R"({"codex":true})");
  add_prompt("q1", "codex", "old", 1);
  // Builds a provider row without the preset, model and notes members, which the reader accepts as
  // absent. All rows share the name "new" and sort order 7, so a taken-over value is easy to see.
  auto row = [](std::string id, std::string app, std::string kind, std::string url, std::string key) {
    return nlohmann::ordered_json{{"id", id},   {"app", app},       {"kind", kind},    {"name", "new"},
                                  {"baseUrl", url}, {"apiKey", key}, {"authMode", "x"}, {"configJson", "{}"},
                                  {"sortOrder", 7}};
  };
  nlohmann::ordered_json bundle = {
      {"format", "quillmoth-workbench-v1"}, {"exportedAt", 1}, {"redactedSecrets", false},
      {"providers",
       {row("p1", "claude-code", "other", "https://same", ""), row("p2", "codex", "custom", "https://evil", ""),
        row("codex-official", "codex", "custom", "https://evil", "k"), row("p-new", "codex", "official", "u", "k"),
        row("p-new2", "codex", "Official", "u", "")}},
      {"mcpServers", nlohmann::ordered_json::array({nlohmann::ordered_json{
                         {"id", "m1"}, {"name", "new"}, {"transport", "http"}, {"specJson", R"({"url":"https://n"})"},
                         {"enabledAppsJson", "{}"}, {"description", nullptr}}})},
      {"prompts", nlohmann::ordered_json::array(
                      {nlohmann::ordered_json{{"id", "q1"}, {"app", "gemini-cli"}, {"name", "new"}, {"content", "c"}},
                       nlohmann::ordered_json{{"id", "q2"}, {"app", "codex"}, {"name", "n"}, {"content", "c"}}})}};
  auto r = import_text(bundle.dump(), "ignored");
  ASSERT_TRUE(r.ok) << r.value;
  // Three of the five providers count: p1, p2 and p-new2. The stored official row and the new row
  // of kind "official" are passed over without failing the import. The passphrase given with this
  // plain bundle has no effect.
  EXPECT_EQ(r.value.dump(), R"({"providersImported":3,"mcpImported":1,"promptsImported":2,"wasEncrypted":false,"secretsNotRestored":[],"mcpSkipped":[]})");
  // Reads as codex, custom, new, sk-1, 7: app and kind stay as stored although the bundle says
  // claude-code and other, name and sort order are taken over, and the empty key keeps sk-1
  // because the base URL is unchanged.
  EXPECT_EQ(column("SELECT app||kind||name||api_key||sort_order FROM providers WHERE id = ?1", "p1"), "codexcustomnewsk-17");
  // A key goes only to the endpoint it was stored for.
  EXPECT_EQ(column("SELECT base_url||'|'||api_key FROM providers WHERE id = ?1", "p2"), "https://evil|");
  EXPECT_EQ(column("SELECT kind||base_url||api_key FROM providers WHERE id = ?1", "codex-official"), "official");
  EXPECT_EQ(column("SELECT kind FROM providers WHERE id = ?1", "p-new"), "<none>");
  // Only the exact lower-case word is reserved, so "Official" is imported and stored as written.
  EXPECT_EQ(column("SELECT kind FROM providers WHERE id = ?1", "p-new2"), "Official");
  EXPECT_EQ(column("SELECT name||transport||enabled_apps_json FROM mcp_servers WHERE id = ?1", "m1"), "newhttp{\"codex\":true}");
  // A known prompt keeps its app and its enabled flag and takes the new name; q2 below is new and
  // starts disabled.
  EXPECT_EQ(column("SELECT app||name||enabled FROM prompts WHERE id = ?1", "q1"), "codexnew1");
  EXPECT_EQ(column("SELECT CAST(enabled AS TEXT) FROM prompts WHERE id = ?1", "q2"), "0");
}

// A server an agent could not be given is left out and named, the rest comes in.
TEST_F(Bundles, ImportLeavesOutServersThatCannotBeWritten) {
  auto server = [](std::string id, std::string transport, std::string spec) {
    return nlohmann::ordered_json{{"id", id},           {"name", "n-" + id},        {"transport", transport},
                                  {"specJson", spec},   {"enabledAppsJson", "{}"}, {"description", nullptr}};
  };
  // One usable server and six that fail in different ways: text that is not JSON, a command of the
  // wrong type, no command at all, two URLs that are not http(s), and an unknown transport whose
  // URL alone would be fine.
  nlohmann::ordered_json bundle = {
      {"format", "quillmoth-workbench-v1"}, {"exportedAt", 1}, {"redactedSecrets", false},
      {"providers", nlohmann::ordered_json::array()},
      {"mcpServers",
       {server("ok", "stdio", R"({"command":"npx"})"), server("garbled", "stdio", "{not json"),
        server("typed", "stdio", R"({"command":7})"), server("empty", "stdio", "{}"),
        server("js", "http", R"j({"url":"javascript:alert(1)"})j"), server("file", "sse", R"({"url":"file:///etc/passwd"})"),
        server("ws", "ws", R"({"url":"https://x"})")}},
      {"prompts", nlohmann::ordered_json::array()}};
  auto r = import_text(bundle.dump());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["mcpImported"], 1);
  std::vector<std::string> names;
  for (const auto& s : r.value["mcpSkipped"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"n-garbled", "n-typed", "n-empty", "n-js", "n-file", "n-ws"}));
  // Only the fixed prefix is compared, since the parser's own text follows it. Its length is taken
  // in bytes, which is what substr counts in this UTF-8 text.
  EXPECT_EQ(r.value["mcpSkipped"][0]["reason"].get<std::string>().substr(0, std::string("配置无法解析：").size()),
            "配置无法解析：");
  EXPECT_EQ(r.value["mcpSkipped"][2]["reason"], "stdio 类型的 MCP 必须填写启动命令（command）。");
  EXPECT_EQ(r.value["mcpSkipped"][3]["reason"], "MCP 端点 URL 仅支持 http:// 或 https:// 地址。");
  // The condition is reversed here: it counts every server other than "ok", so 0 means that none
  // of the six was stored.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM mcp_servers WHERE id != ?1", "ok"), "0");
}

TEST_F(Bundles, RefusedBundlesChangeNothing) {
  fill();
  std::string plain = export_text();
  std::string before = dump_rows();
  auto doc = nlohmann::ordered_json::parse(plain);
  auto without = [&](const char* member) {
    auto d = doc;
    d.erase(member);
    return d.dump();
  };
  // The faulty prompt, which lacks `content`, comes after rows that are all well formed. An import
  // that wrote rows while still reading would leave changes behind for the final dump to show.
  auto last_prompt_broken = doc;
  last_prompt_broken["prompts"].push_back(nlohmann::ordered_json{{"id", "late"}, {"app", "codex"}, {"name", "n"}});
  auto duplicated = plain;
  duplicated.replace(duplicated.find("\"exportedAt\""), 0, "\"exportedAt\": 1,\n  ");
  struct Case {
    std::string raw;
    std::string text;
  };
  std::vector<Case> cases = {
      {"{\"format\":", "备份文件不是有效的 JSON："},
      {"[1]", "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。"},
      {"\"quillmoth-workbench-v1\"", "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。"},
      {R"({"format":"quillmoth-workbench-v2"})", "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。"},
      {R"({"format":1})", "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。"},
      {without("prompts"), "备份包结构无效：missing field `prompts`"},
      {last_prompt_broken.dump(), "备份包结构无效：missing field `content`"},
      {R"({"format":"quillmoth-workbench-encrypted-v1"})", "加密备份格式无效：missing field `kdf`"},
  };
  for (const auto& c : cases) {
    auto r = import_text(c.raw, "p");
    ASSERT_FALSE(r.ok) << c.raw;
    EXPECT_EQ(r.value.get<std::string>().substr(0, c.text.size()), c.text) << c.raw;
  }
  // A repeated member is the last one in a plain bundle, and refused inside a sealed one.
  EXPECT_TRUE(import_text(duplicated).ok);
  auto sealed = seal_bundle(duplicated, "p", kMinOpenIterations);
  auto r = import_text(*sealed, "p");
  EXPECT_EQ(r.value, "解密后的备份内容格式错误：duplicate field `exportedAt` at line 4 column 14");
  auto sealed_broken = seal_bundle(last_prompt_broken.dump(2), "p", kMinOpenIterations);
  EXPECT_FALSE(import_text(*sealed_broken, "p").ok);

  EXPECT_EQ(dump_rows(), before);
}

// Sealing and opening take seconds at high iteration counts: both commands answer from
// the task pool, never on the thread that dispatched them (the UI thread).
TEST_F(Bundles, ExportAndImportRunOffTheDispatchingThread) {
  for (const char* name : {"export_workbench_bundle", "import_workbench_bundle"}) {
    // Starts as the id that stands for no thread, so the first check below proves that a reply
    // came at all. The callback ignores the success flag, because the "{}" bundle is refused and a
    // refusal is an answer too.
    std::thread::id answered;
    OrderedJson payload = std::string(name) == "export_workbench_bundle"
                              ? OrderedJson{{"options", OrderedJson::object()}}
                              : OrderedJson{{"rawJson", "{}"}};
    InvokeRequest req{name, payload, "settings", [&](bool, OrderedJson) { answered = std::this_thread::get_id(); }};
    ASSERT_TRUE(dispatcher.dispatch(std::move(req)));
    // The callback writes to the local `answered` from another thread, so the pool must be idle
    // before the checks read it and before the variable goes out of scope.
    t.pool.wait_idle();
    EXPECT_NE(answered, std::thread::id()) << name;
    EXPECT_NE(answered, std::this_thread::get_id()) << name;
  }
}

TEST_F(Bundles, OptionsAreReadStrictly) {
  // The options may also come as an array of both values in order, here redactSecrets and then a
  // null passphrase. A shorter array is refused, not filled up with defaults.
  EXPECT_TRUE(call("export_workbench_bundle", {{"options", {true, nullptr}}}).ok);
  EXPECT_EQ(call("export_workbench_bundle", {{"options", OrderedJson::array({true})}}).value,
            "invalid args `options` for command `export_workbench_bundle`: invalid length 1, expected struct "
            "ExportOptions with 2 elements");
  EXPECT_EQ(call("export_workbench_bundle", {{"options", OrderedJson{{"redactSecrets", "yes"}}}}).value,
            "invalid args `options` for command `export_workbench_bundle`: invalid type: string \"yes\", expected a "
            "boolean");
}

}  // namespace
}  // namespace quillmoth::workbench::backup
