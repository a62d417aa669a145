#include "workbench/providers/provider_probe.h"

#include <gtest/gtest.h>

#include "https_stand_in.h"

#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

using quillmoth::testing::HttpsStandIn;
using quillmoth::testing::Reply;

TEST(ProbeUrl, EachAppFindsItsRouteWithOrWithoutTheVersionSegment) {
  struct Case {
    const char* app;
    const char* base;
    const char* mode;
    std::optional<std::string> model;
    const char* url;
  } cases[] = {
      {"codex", "https://h/v1", "models", {}, "https://h/v1/models"},
      {"codex", " https://h/v1/ ", "models", {}, "https://h/v1/models"},
      {"codex", "https://h", "models", {}, "https://h/v1/models"},
      {"codex", "https://h//", "chat", {}, "https://h/v1/responses"},
      {"grok-cli", "https://h/v1", "chat", {}, "https://h/v1/responses"},
      {"claude-code", "https://h/api", "chat", {}, "https://h/api/v1/messages"},
      {"claude-code", "https://h/v1", "chat", {}, "https://h/v1/messages"},
      {"claude-code", "https://h", "ping", {}, "https://h/v1/models"},
      {"gemini-cli", "https://h/v1beta", "models", {}, "https://h/v1beta/models"},
      {"gemini-cli", "https://h/v1", "models", {}, "https://h/v1/models"},
      {"gemini-cli", "https://h", "models", {}, "https://h/v1beta/models"},
      {"gemini-cli", "https://h", "chat", {}, "https://h/v1beta/models/gemini-2.5-flash:generateContent"},
      {"gemini-cli", "https://h/v1beta/", "chat", "models/models/gemini-pro",
       "https://h/v1beta/models/gemini-pro:generateContent"},
  };
  for (const auto& c : cases) {
    // The streamed inputs name the failing row, since all rows share this one assertion.
    EXPECT_EQ(build_probe_url(c.app, c.base, c.mode, c.model), c.url) << c.app << " " << c.base << " " << c.mode;
  }
}

// Member order matters: `options` reads the certificate of `server`, `client` is built from
// `options`, and `db` is opened through `dirs`. Destruction runs in reverse, so the database goes
// before its directories.
struct Probe : ::testing::Test {
  HttpsStandIn server;
  net::ClientOptions options = [this] {
    auto o = probe_client_options();
    o.extra_trust_pem = server.trust_pem();
    return o;
  }();
  std::shared_ptr<net::HttpClient> client = *net::HttpClient::create(options);
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();

  ProviderRecord record(std::string app) {
    ProviderRecord p;
    p.id = "p";
    p.app = std::move(app);
    p.kind = "custom";
    p.base_url = server.root();
    // The slash is deliberate: in Gemini's query it must arrive as "%2F", while in a header it
    // stays as it is.
    p.api_key = "sk-probe/1234";
    p.auth_mode = "bearer_token";
    return p;
  }
  // Writes the row directly, without the checks of a save. `p.config` is not written; the
  // extension comes from `config_json`. The probe columns are not set here, so they read NULL
  // until a probe is stored. A failed ASSERT leaves only this helper, not the calling test.
  void store(const ProviderRecord& p, const std::string& config_json = "{}") {
    ASSERT_TRUE(db.run("INSERT INTO providers(id, app, kind, name, base_url, api_key, model, auth_mode, config_json, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, 'P', ?4, ?5, ?6, ?7, ?8, 1, 1)",
                       {p.id, p.app, p.kind, p.base_url, p.api_key, p.model, p.auth_mode, config_json}));
  }
  std::string probe_columns(const std::string& id = "p") {
    // In SQL, joining text with NULL gives NULL, so each column is replaced by the word first: an
    // unprobed row reads "NULL/NULL", a good one "1/" and the time.
    auto s = db.prepare("SELECT coalesce(last_probe_ok, 'NULL') || '/' || coalesce(last_probe_at, 'NULL') "
                        "FROM providers WHERE id = ?1");
    EXPECT_TRUE(s->bind_all({id}));
    EXPECT_TRUE(*s->step());
    return *s->text(0);
  }
};

// Sends four probes first and then checks the log by position: codex list, claude with a bearer
// token, claude with an API key, gemini.
TEST_F(Probe, EachAppSendsItsOwnCredentialsAndBody) {
  ProviderRecord codex = record("codex");
  codex.config.http_headers = {{"X-Team", "blue"}, {"A-First", "1"}};
  auto r = probe_provider(*client, codex, "models");
  ASSERT_TRUE(r.has_value()) << r.error();
  // An HTTP error status is still a result; `probe_provider` fails only when no reply arrives.
  EXPECT_EQ(r->status_code, 404);  // no route on the stand-in

  ProviderRecord claude = record("claude-code");
  // With `model` unset the body names the sonnet model; once `model` is set below, "claude-m" wins
  // over it.
  claude.config.sonnet_model = "claude-s";
  ASSERT_TRUE(probe_provider(*client, claude, "chat").has_value());
  claude.auth_mode = "api_key";
  claude.model = "claude-m";
  ASSERT_TRUE(probe_provider(*client, claude, "chat").has_value());

  ProviderRecord gemini = record("gemini-cli");
  ASSERT_TRUE(probe_provider(*client, gemini, "chat").has_value());

  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/models");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-probe/1234");
  EXPECT_EQ(log[0].header("User-Agent"), "Quillmoth/0.2 provider-probe");
  EXPECT_EQ(log[0].header("X-Team"), "blue");
  EXPECT_EQ(log[0].header("A-First"), "1");
  EXPECT_EQ(log[0].body, "");

  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/v1/messages");
  EXPECT_EQ(log[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer sk-probe/1234");
  // The two Claude modes exclude each other: the key travels in one header and the other must be
  // missing.
  EXPECT_FALSE(log[1].has_header("x-api-key"));
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].body, R"({"model":"claude-s","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(log[2].header("x-api-key"), "sk-probe/1234");
  EXPECT_FALSE(log[2].has_header("Authorization"));
  EXPECT_EQ(log[2].body, R"({"model":"claude-m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");

  // Gemini carries its key in the query, not in a header, which is why error texts must drop the
  // query.
  EXPECT_EQ(log[3].target, "/v1beta/models/gemini-2.5-flash:generateContent?key=sk-probe%2F1234");
  EXPECT_FALSE(log[3].has_header("Authorization"));
  EXPECT_EQ(log[3].body, R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":1}})");

  // Without a model a codex conversation falls back to a default one. This fifth request came
  // after `log` was taken, so the log is fetched again.
  codex.model.reset();
  ASSERT_TRUE(probe_provider(*client, codex, "chat").has_value());
  EXPECT_EQ(server.requests().back().body, R"({"model":"gpt-5.4","input":"hi","max_output_tokens":16})");
}

// Pins the sentence and the verdict for each status. 429 counts as ok because the key was
// accepted, while 401 and 403 show only that the address answers.
TEST_F(Probe, TheStatusDecidesTheSentence) {
  struct Case {
    int status;
    bool ok;
    std::string message;  // "L" stands for the latency
  } cases[] = {
      {200, true, "端点与模型列表测试通过（L ms）"},
      {204, true, "端点与模型列表测试通过（L ms）"},
      {401, false, "地址可达（L ms），但 API Key 未通过鉴权（HTTP 401）"},
      {403, false, "地址可达（L ms），但 API Key 未通过鉴权（HTTP 403）"},
      {429, true, "端点与凭据有效（L ms），当前触发限流（HTTP 429）"},
      {500, false, "供应商上游暂时不可用（HTTP 500，L ms）"},
      {503, false, "供应商上游暂时不可用（HTTP 503，L ms）"},
      {404, false, "接口返回 HTTP 404（L ms），请核对 Base URL 路径或填写模型后使用「真实对话测试」"},
      {405, false, "接口返回 HTTP 405（L ms），请核对 Base URL 路径或填写模型后使用「真实对话测试」"},
      {302, false, "供应商返回 HTTP 302（L ms），请核对 Base URL、协议与模型名"},
      {418, false, "供应商返回 HTTP 418（L ms），请核对 Base URL、协议与模型名"},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.status = c.status;
    reply.body = std::string(100000, 'x');  // never read
    // The target is on the same server, so a followed redirect would show up in its log.
    if (c.status == 302) reply.headers = {{"Location", server.root() + "/elsewhere"}};
    server.script("GET", "/v1/models", reply);
    auto r = probe_provider(*client, record("codex"), "models");
    ASSERT_TRUE(r.has_value()) << r.error();
    std::string expected = c.message;
    // The latency differs from run to run, so the reported one is put in: with 12 ms, "（L ms）"
    // becomes "（12 ms）". `find` takes the first "L", which works because the placeholder stands
    // before "URL" in the sentences that have both.
    expected.replace(expected.find('L'), 1, std::to_string(r->latency_ms));
    EXPECT_EQ(r->message, expected);
    EXPECT_EQ(r->ok, c.ok) << c.status;
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->mode, "models");
  }
  EXPECT_TRUE(server.requests("GET", "/elsewhere").empty()) << "a redirect is not followed";
  EXPECT_EQ(provider_probe_result_json({true, "m", 7, "chat", 200}).dump(),
            R"({"ok":true,"message":"m","latencyMs":7,"mode":"chat","statusCode":200})");
}

// The model list is left unscripted and so answers 404. With a model named, the conversation's
// result replaces it; without one, the 404 stands.
TEST_F(Probe, AMissingModelListFallsBackToAConversation) {
  ProviderRecord with_model = record("codex");
  with_model.model = "gpt-x";
  store(with_model);
  server.script("POST", "/v1/responses", Reply{.status = 200});
  auto r = test_provider(db, "p", std::nullopt, options, dirs.clock);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->mode, "chat");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message.rfind("真实对话测试通过（", 0), 0u) << r->message;
  // The time comes from the fixture's clock, so it can be compared exactly.
  EXPECT_EQ(probe_columns(), "1/1767323045000");

  ProviderRecord without = record("codex");
  without.id = "q";
  store(without);
  auto stands = test_provider(db, "q", "models", options, dirs.clock);
  ASSERT_TRUE(stands.has_value()) << stands.error();
  EXPECT_EQ(stands->mode, "models");
  EXPECT_FALSE(stands->ok);
  EXPECT_EQ(stands->status_code, 404);
  // A reply that fails the provider is still stored, as 0, unlike a missing reply.
  EXPECT_EQ(probe_columns("q").substr(0, 2), "0/");

  // "chat" asked for: no list first. A 429 counts as reachable and is stored as such.
  server.clear_log();
  server.script("POST", "/v1/responses", Reply{.status = 429});
  auto limited = test_provider(db, "p", "chat", options, dirs.clock);
  ASSERT_TRUE(limited.has_value());
  EXPECT_TRUE(limited->ok);
  // A single request proves that the model list was not tried first.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(probe_columns().substr(0, 2), "1/");
}

TEST_F(Probe, RowsThatAreNotProbed) {
  EXPECT_EQ(test_provider(db, "nope", std::nullopt, options, dirs.clock).error(), "供应商不存在或已被删除。");
  EXPECT_EQ(test_provider(db, "codex-official", std::nullopt, options, dirs.clock).error(),
            "官方登录由对应 CLI 管理，请在工具中确认登录状态。");
  ProviderRecord env = record("codex");
  env.auth_mode = "env_key";
  // The key has to be cleared, since environment credentials are refused only when no key is
  // stored.
  env.api_key.clear();
  store(env);
  EXPECT_EQ(test_provider(db, "p", std::nullopt, options, dirs.clock).error(),
            "当前为环境变量凭据模式，请确保终端已导出对应变量。");
  ProviderRecord plain = record("codex");
  plain.id = "plain";
  // The probe client itself lets plain http through, so this refusal has to come from
  // `test_provider`.
  plain.base_url = "http://remote.example.com";
  store(plain);
  EXPECT_EQ(test_provider(db, "plain", std::nullopt, options, dirs.clock).error(),
            "远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。");
  EXPECT_TRUE(server.requests().empty());
}

// Uses Gemini because its key is part of the URL, the likeliest thing for a connection error to
// quote.
TEST_F(Probe, NoReplyLeavesTheRowAndNeverShowsTheKey) {
  ProviderRecord gemini = record("gemini-cli");
  gemini.api_key = "AIza-secret-gemini-key";
  // Nothing listens on this port, so the connection fails before any HTTP reply.
  gemini.base_url = "https://127.0.0.1:" + std::to_string(HttpsStandIn::closed_port());
  store(gemini);
  auto refused = test_provider(db, "p", std::nullopt, options, dirs.clock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("无法连接端点：", 0), 0u) << refused.error();
  EXPECT_EQ(refused.error().text().find("AIza-secret"), std::string::npos) << refused.error();
  // Without a reply there is no verdict, so the row stays as unprobed as before.
  EXPECT_EQ(probe_columns(), "NULL/NULL");

  // A reply that never comes: the time limit ends it.
  ASSERT_TRUE(db.run("UPDATE providers SET base_url = ?1 WHERE id = 'p'", {server.root()}));
  server.script("GET", "/v1beta/models", Reply{.gate = "never"});
  // Shortens the 15 s limit so that the held reply ends the probe after 300 ms.
  auto quick = options;
  quick.timeout = std::chrono::milliseconds(300);
  auto timed_out = test_provider(db, "p", std::nullopt, quick, dirs.clock);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text().rfind("无法连接端点：请求超时", 0), 0u) << timed_out.error();
  EXPECT_EQ(timed_out.error().text().find("AIza-secret"), std::string::npos) << timed_out.error();
  EXPECT_EQ(probe_columns(), "NULL/NULL");
}

}  // namespace
}  // namespace quillmoth::workbench::providers
