// The monthly work usage against a local HTTPS server with a certificate made for the test.
#ifdef QUILLMOTH_HAVE_HTTPLIB
#include "monitors/codex_work/codex_work_usage.h"

#include <gtest/gtest.h>

#include "https_stand_in.h"
#include "second_account.h"
#include "test_env.h"
#include "base/timestamps.h"
#include "usage/usage_time.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using quillmoth::testing::HttpsStandIn;
using quillmoth::testing::RecordedRequest;
using quillmoth::testing::Reply;

constexpr const char* kUsagePath = "/backend-api/wham/usage/daily-token-usage-breakdown";

std::string answer(const std::string& days, const std::string& units = "credits") {
  return R"({"units":")" + units + R"(","group_by":"day","data":[)" + days + "]}";
}
std::string day(const std::string& date, const std::string& values) {
  return R"({"date":")" + date + R"(","product_surface_usage_values":{)" + values + "}}";
}

class CodexWorkUsageTest : public ::testing::Test {
 protected:
  struct Zone {
    Zone() { EXPECT_TRUE(set_local_time_zone("UTC")); }
    ~Zone() { (void)set_local_time_zone(""); }
  } zone;
  HttpsStandIn server;
  WorkUsageState state;
  fs::path home = quillmoth::testing::test_root() / "codex";
  fs::path cache = quillmoth::testing::test_root() / "cache";
  std::chrono::system_clock::time_point now;
  bool codex_on = true;

  void SetUp() override {
    auto t = parse_rfc3339_instant("2025-06-20T12:00:00Z");
    now = std::chrono::system_clock::time_point(t->time_since_epoch());
    sign_in("acct-1", "tok.eyJzdWIiOiJ1c2VyLTEifQ.sig");  // payload {"sub":"user-1"}
  }
  void sign_in(const std::string& account, const std::string& token) {
    quillmoth::testing::write_file(home / "auth.json",
                                   json{{"tokens", {{"access_token", token}, {"account_id", account}}}}.dump());
  }
  WorkUsageContext ctx() {
    WorkUsageContext c;
    c.codex_home = home;
    c.cache_dir = cache;
    c.codex_switch_on = [this] { return codex_on; };
    c.state = &state;
    c.http.service_root = server.root();
    c.http.extra_trust_pem = server.trust_pem();
    c.http.timeout = std::chrono::milliseconds(1500);
    c.now = [this] { return now; };
    return c;
  }
  WorkUsage call(const std::string& month = "2025-06", bool refresh = false) {
    auto r = codex_work_usage_month(ctx(), month, refresh);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : WorkUsage{};
  }
  void reply(Reply r) { server.route("GET", kUsagePath, std::move(r)); }
  void reply(int status, const std::string& body) { reply(Reply{.status = status, .body = body}); }
  std::size_t hits() const { return server.requests("GET", kUsagePath).size(); }
  fs::path cache_file() const {
    return cache / "work-usage" / work_usage_account_key("acct-1", "tok.eyJzdWIiOiJ1c2VyLTEifQ.sig") / "2025-06.json";
  }
};

TEST(CodexWorkUsageParts, MonthRangeAccountKeyAndCacheDocument) {
  for (const char* bad : {"2025-13", "2025-6", "25-06", "", " 2025-06", "2025-00"}) {
    auto r = codex_work_month_range(bad, "2025-07-01");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "无效的用量月份");
  }
  EXPECT_EQ(codex_work_month_range("2025-06", "2025-07-01")->end, "2025-06-30");
  EXPECT_EQ(codex_work_month_range("2025-06", "2025-06-12")->end, "2025-06-12");
  EXPECT_EQ(codex_work_month_range("2024-02", "2025-06-12")->end, "2024-02-29");
  EXPECT_EQ(codex_work_month_range("2025-12", "2026-06-12")->end, "2025-12-31");
  // The subject is the token's "sub"; a token without one stands in whole.
  EXPECT_EQ(work_usage_account_key("a", "x.eyJzdWIiOiJ1c2VyLTEifQ.y"), work_usage_account_key("a", "q.eyJzdWIiOiJ1c2VyLTEifQ"));
  EXPECT_NE(work_usage_account_key("a", "x.eyJzdWIiOiJ1c2VyLTEifQ=.y"), work_usage_account_key("a", "x.eyJzdWIiOiJ1c2VyLTEifQ.y"));
  EXPECT_EQ(work_usage_account_key("a", "plain").size(), 64u);
  WorkUsage u{"ready", "m", std::nullopt, {{"2025-06-01", 2.5}}, std::nullopt};
  EXPECT_EQ(work_usage_json(u).dump(),
            R"({"state":"ready","message":"m","units":null,"days":[{"date":"2025-06-01","value":2.5}],"syncedAt":null})");
  EXPECT_EQ(read_cached_work_usage(work_usage_json(u).dump() + " \n"), Result<WorkUsage>(u));
  EXPECT_FALSE(read_cached_work_usage(R"({"state":"ready","days":[]})"));
  EXPECT_FALSE(read_cached_work_usage(work_usage_json(u).dump() + "x"));
}

TEST(CodexWorkUsageParts, AnswerChecks) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"group_by":"day","data":[]})", "Work 接口未返回用量单位"},
      {R"({"units":"tokens","group_by":"day","data":[]})", "Work 接口返回了暂不支持的单位或日期粒度"},
      {R"({"units":"percent","group_by":"week","data":[]})", "Work 接口返回了暂不支持的单位或日期粒度"},
      {R"({"units":"percent","group_by":"day"})", "Work 接口缺少每日用量"},
      {answer(R"({"product_surface_usage_values":{}})"), "Work 日期缺失"},
      {answer(day("2025-06-31", R"("work_web":1)")), "Work 日期无效"},
      {answer(day("2025-07-01", R"("work_web":1)")), "Work 日期范围或唯一性无效"},
      {answer(day("2025-06-02", R"("work_web":1)") + "," + day("2025-06-02", R"("work_web":1)")),
       "Work 日期范围或唯一性无效"},
      {answer(R"({"date":"2025-06-02"})"), "Work 接口未区分用量来源"},
      {answer(day("2025-06-02", "")), "Work 接口未提供 Work 来源的用量"},
      {answer(day("2025-06-02", R"("work_web":-1)")), "Work 用量数值无效"},
      {answer(day("2025-06-02", R"("work_web":"1")")), "Work 用量数值无效"},
      {answer(day("2025-06-02", R"("work_web":null)")), "Work 用量数值无效"},
  };
  for (const Case& c : cases) {
    auto r = parse_codex_work_usage_days(json::parse(c.body), "2025-06-01", "2025-06-30", "s");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
  auto ok = parse_codex_work_usage_days(
      json::parse(answer(day("2025-06-03", R"("work_mobile":2,"other":9)") + "," +
                         day("2025-06-01", R"("work_web":0,"work_desktop":-0,"work_mobile":0.5)"))),
      "2025-06-01", "2025-06-30", "s");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->days, (std::vector<WorkDay>{{"2025-06-01", 0.5}, {"2025-06-03", 2}}));
}

TEST_F(CodexWorkUsageTest, AnAnswerIsStoredAndServedForAMinute) {
  reply(200, answer(day("2025-06-02", R"("work_web":1.5,"work_desktop":2)")));
  WorkUsage first = call();
  EXPECT_EQ(first.state, "ready");
  EXPECT_EQ(first.message, "官方额度用量 · 未提供 Token");
  EXPECT_EQ(first.units, "credits");
  EXPECT_EQ(first.days, (std::vector<WorkDay>{{"2025-06-02", 3.5}}));
  EXPECT_EQ(first.synced_at, "2025-06-20T12:00:00.000Z");
  const RecordedRequest sent = server.last_request("GET", kUsagePath);
  EXPECT_EQ(sent.target.substr(sent.target.find('?') + 1), "start_date=2025-06-01&end_date=2025-06-20&group_by=day");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok.eyJzdWIiOiJ1c2VyLTEifQ.sig");
  EXPECT_EQ(sent.header("ChatGPT-Account-ID"), "acct-1");
  EXPECT_EQ(sent.header("x-openai-codex-usage-categories"), "1");
  EXPECT_EQ(read_cached_work_usage(quillmoth::testing::read_file(cache_file())), Result<WorkUsage>(first));
  now += std::chrono::seconds(59);
  EXPECT_EQ(call(), first);
  EXPECT_EQ(hits(), 1u);
  call("2025-06", true);
  EXPECT_EQ(hits(), 2u);
}

TEST_F(CodexWorkUsageTest, FailuresFallBackToTheStoredMonth) {
  reply(401, "{}");
  WorkUsage none = call();
  EXPECT_EQ(none.state, "error");
  EXPECT_EQ(none.message, "Codex 登录已过期，请在 Codex 中重新登录后重试");
  EXPECT_TRUE(none.days.empty());
  reply(200, answer(day("2025-06-02", R"("work_web":1)")));
  WorkUsage good = call();
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{401, "{}", "Codex 登录已过期，请在 Codex 中重新登录后重试"},
                                         {403, "{}", "当前账号无权读取 Work 用量"},
                                         {429, "{}", "Work 用量请求过于频繁，请稍后重试"},
                                         {500, "{}", "Work 用量服务返回 HTTP 500，请稍后重试"},
                                         {204, "", "Work 用量服务返回 HTTP 204，请稍后重试"},
                                         {302, "", "Work 用量服务返回 HTTP 302，请稍后重试"},
                                         {200, "not json", "Work 用量响应无法解析"},
                                         {200, "[1]", "Work 接口未返回用量单位"}}) {
    Reply answer_with{.status = c.status, .body = c.body};
    if (c.status == 302) answer_with.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
    reply(answer_with);
    WorkUsage r = call("2025-06", true);
    EXPECT_EQ(r.state, "cached") << c.status;
    EXPECT_EQ(r.message, c.message) << c.status;
    EXPECT_EQ(r.days, good.days);
  }
  // A reply that never comes, and a body that stops after its first bytes, run into the
  // time-out.
  for (const Reply& r : {Reply{.body = "{}", .gate = "never"}, Reply{.body = R"({"units":"credits"})", .stall_after = 5}}) {
    reply(r);
    WorkUsage stalled = call("2025-06", true);
    EXPECT_EQ(stalled.message, "Work 用量同步失败，请检查网络后重试") << r.gate;
  }
  EXPECT_EQ(read_cached_work_usage(quillmoth::testing::read_file(cache_file())), Result<WorkUsage>(good));
}

// The cache folder removed, and another account makes one of its own at the name with a
// month of its numbers where the offline copy was: those are never shown as the user's,
// and the user's answer is kept in the application folder instead.
TEST_F(CodexWorkUsageTest, AFolderAnotherAccountMadeAtTheCacheFoldersNameIsNeitherReadNorWritten) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  quillmoth::testing::LocalAccounts accounts;
  auto other = accounts.add("w");
  ASSERT_TRUE(other);
  const fs::path app = quillmoth::testing::test_root() / "app";
  fs::create_directory(app);
  fs::permissions(app, fs::perms::owner_all);
  reply(200, answer(day("2025-06-02", R"("work_web":1)")));
  (void)call();
  fs::remove_all(cache);
  const std::string forged = work_usage_json(WorkUsage{"ready", "m", "credits", {{"2025-06-02", 9999}},
                                                       "2025-06-20T12:00:00.000Z"}).dump();
  quillmoth::testing::write_file(cache_file(), forged);
  for (fs::path p = cache_file(); p != cache.parent_path(); p = p.parent_path()) {
    ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    ::chmod(p.c_str(), fs::is_directory(p) ? 0777 : 0666);
  }
  WorkUsageContext c = ctx();
  c.fallback_dir = app;
  auto served = codex_work_usage_month(c, "2025-06", false);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->days, (std::vector<WorkDay>{{"2025-06-02", 1}}));
  EXPECT_EQ(hits(), 2u);
  EXPECT_EQ(quillmoth::testing::read_file(cache_file()), forged);
  const fs::path kept = app / cache_file().lexically_relative(cache);
  EXPECT_EQ(read_cached_work_usage(quillmoth::testing::read_file(kept)), Result<WorkUsage>(*served));
}

TEST_F(CodexWorkUsageTest, StatesBeforeAnyRequest) {
  EXPECT_EQ(call("2025-07").message, "所选月份尚未开始");
  codex_on = false;
  EXPECT_EQ(call().state, "disabled");
  codex_on = true;
  quillmoth::testing::write_file(home / "auth.json", R"({"tokens":{"access_token":"t","account_id":5}})");
  EXPECT_EQ(call().state, "auth-required");
  fs::remove(home / "auth.json");
  EXPECT_EQ(call().message, "请先在 Codex 中使用 ChatGPT 账号登录");
  EXPECT_EQ(hits(), 0u);
  auto bad = codex_work_usage_month(ctx(), "2025-6", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "无效的用量月份");
}

TEST_F(CodexWorkUsageTest, AnUnwritableCacheStillGivesTheDays) {
  reply(200, answer(day("2025-06-02", R"("work_web":1)")));
  quillmoth::testing::write_file(cache / "work-usage", "a file where the folder should be");
  WorkUsage r = call();
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.message, "已同步，但无法保存离线缓存");
  EXPECT_EQ(r.days.size(), 1u);
}

}  // namespace
}  // namespace quillmoth::monitors
#endif
