/*
 * Runs the catalogue functions against a store opened from test directories, with a fake writer
 * acting as the codex adapter. The fixture's input() gives a provider that passes validation, and
 * the tests alter only what they are about. The active provider is set with direct SQL, since the
 * catalogue has no call for activating one. The fake's list of written providers shows when a save
 * reached the agent and when it did not.
 */
#include "workbench/providers/provider_catalogue.h"

#include <gtest/gtest.h>

#include "fake/provider_writer_fake.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

// Members are initialised in declaration order and context is built from the ones above it, so it
// has to stay last.
struct Catalogue : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  std::shared_ptr<FakeProviderWriter> writer = std::make_shared<FakeProviderWriter>();
  // Only codex has a writer. context sees later changes to this object, which is how the last test
  // swaps bootstrap_live.
  ProviderWriters writers{{{"codex", writer}}, {}, {}};
  WriteContext context{dirs.home, dirs.backups, writers, dirs.clock};

  static ProviderInput input(std::string app = "codex", std::string name = "P") {
    ProviderInput in;
    in.app = std::move(app);
    in.kind = "custom";
    in.name = std::move(name);
    in.base_url = "https://api.example.com/v1";
    in.api_key = "sk-1";
    return in;
  }
  // Records a failure and returns an empty view instead of aborting, so the calling test goes on
  // to its own checks.
  ProviderView save(const ProviderInput& in) {
    auto v = save_provider(db, in, context);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or(ProviderView{});
  }
  std::vector<std::string> order(const std::string& app) {
    std::vector<std::string> names;
    auto rows = list_provider_rows(db, app);
    for (const auto& v : *rows) names.push_back(v.name);
    return names;
  }
  std::int64_t rows() {
    auto s = db.prepare("SELECT COUNT(*) FROM providers");
    (void)s->step();
    return *s->integer(0);
  }
};

// Each case starts from valid input. Where one breaks two rules, the expected message shows which
// check runs first: kind "official" with an empty URL is refused for its kind, and an official id
// of another app is refused as official, not as a move. The name of 129 letters is one past the
// limit.
TEST_F(Catalogue, ValidationRefusesInItsOrderAndWritesNothing) {
  struct Case {
    std::function<void(ProviderInput&)> change;
    std::string message;
  } cases[] = {
      {[](ProviderInput& i) { i.id = "claude-official"; }, "官方登录项不能编辑。"},
      {[](ProviderInput& i) { i.app = "cursor"; }, "这个 AI 工具还没有可靠的配置写入适配器。"},
      {[](ProviderInput& i) { i.kind = "official"; i.base_url = ""; }, "供应商类型无效。"},
      {[](ProviderInput& i) { i.name = " \u3000 "; }, "请填写供应商名称。"},
      {[](ProviderInput& i) { i.name = std::string(129, 'n'); }, "供应商名称不能超过 128 个字符。"},
      {[](ProviderInput& i) { i.base_url = "api.example.com"; }, "请输入完整、有效的 Base URL。"},
      {[](ProviderInput& i) { i.base_url = "https://api.exa\nmple.com"; }, "请输入完整、有效的 Base URL。"},
      {[](ProviderInput& i) { i.base_url = "https://user@api.example.com"; }, "请输入完整、有效的 Base URL。"},
      {[](ProviderInput& i) { i.base_url = "http://api.example.com"; }, "远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。"},
      {[](ProviderInput& i) { i.base_url = "ftp://localhost"; }, "远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。"},
      {[](ProviderInput& i) { i.auth_mode = " api_key "; }, "不支持的认证模式：api_key"},
      {[](ProviderInput& i) { i.api_key = "   "; }, "新增供应商需要填写 API Key。"},
      {[](ProviderInput& i) { i.protocol = "chat"; }, "当前 Codex 只支持 Responses API；Chat Completions 已被上游移除。"},
      {[](ProviderInput& i) { i.app = "gemini-cli"; i.auth_mode = "auth_token"; }, "不支持的认证模式：auth_token"},
      {[](ProviderInput& i) { i.app = "claude-code"; i.protocol = "gemini"; }, "Claude Code 当前只支持 Anthropic API 协议。"},
      {[](ProviderInput& i) { i.id = "codex-official"; }, "官方登录项不能编辑。"},
      {[](ProviderInput& i) { i.id = "cc"; }, "不能把供应商移动到另一个 AI 工具。"},
      {[](ProviderInput& i) { i.id = "missing"; }, "供应商不存在或已被删除。"},
  };
  // Gives the move case a claude-code row to point at, while input() asks for codex.
  ASSERT_TRUE(db.run("INSERT INTO providers(id, app, kind, name, created_at, updated_at) "
                     "VALUES ('cc', 'claude-code', 'custom', 'C', 1, 1)"));
  for (auto& c : cases) {
    ProviderInput in = input();
    c.change(in);
    auto r = save_provider(db, in, context);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // The three official rows of a new store plus 'cc': no refused save added a row.
  EXPECT_EQ(rows(), 4);
}

TEST_F(Catalogue, SaveNormalisesAndResolvesDefaults) {
  ProviderInput in = input("claude-code");
  // Only the outer spaces and the trailing slashes may go; the capitals have to survive.
  in.base_url = "  HTTPS://API.Example.com/v1//  ";
  in.notes = "  ";
  in.model = " m ";
  in.config = ProviderConfigExt{};
  // Shows that the nested config is normalised too, not just the top-level fields.
  in.config->opus_model = " o ";
  auto v = save(in);
  EXPECT_EQ(v.base_url, "HTTPS://API.Example.com/v1");
  EXPECT_EQ(v.auth_mode, "auth_token");
  EXPECT_EQ(v.protocol, "anthropic");
  EXPECT_EQ(v.model, "m");
  EXPECT_FALSE(v.notes);
  EXPECT_EQ(v.config.opus_model, "o");
  EXPECT_EQ(v.sort_order, 1);
  EXPECT_FALSE(v.active);
  // Plain HTTP is accepted for these loopback hosts, while the refusal test expects it to fail for
  // a remote one.
  for (const char* url : {"http://localhost:8080", "http://127.0.0.1", "http://[::1]:9/x"}) {
    ProviderInput local = input();
    local.base_url = url;
    EXPECT_TRUE(save_provider(db, local, context).has_value()) << url;
  }
  // env_key is the one mode in which a new provider may come without a key.
  ProviderInput env = input();
  env.api_key.reset();
  env.auth_mode = "env_key";
  EXPECT_EQ(save(env).has_api_key, false);
  ProviderInput def = input();
  // "default" is not stored as such but as the mode it resolves to, bearer_token for codex.
  def.auth_mode = "default";
  EXPECT_EQ(save(def).auth_mode, "bearer_token");
}

TEST_F(Catalogue, AnUpdateKeepsTheKeyClearsOptionalsAndSortOrder) {
  ProviderInput in = input();
  in.notes = "n";
  in.preset_id = "p";
  auto first = save(in);
  save(input("codex", "Q"));
  ProviderInput edit = input("codex", "P2");
  // The padding checks that the lookup uses the trimmed id; the raw one would match no row.
  edit.id = "  " + first.id + " ";
  edit.api_key.reset();
  auto edited = save(edit);
  EXPECT_EQ(edited.id, first.id);
  EXPECT_EQ(edited.name, "P2");
  EXPECT_EQ(edited.masked_api_key, "••••••••sk-1");
  // edit was built from a new input() without notes or preset_id, so both stored values are
  // cleared.
  EXPECT_FALSE(edited.notes);
  EXPECT_FALSE(edited.preset_id);
  EXPECT_EQ(edited.sort_order, 1);
  EXPECT_EQ(edited.created_at, first.created_at);
  // Needs the fixture's clock to move on between the two saves.
  EXPECT_GT(edited.updated_at, first.updated_at);
  ProviderInput blank_id = input("codex", "R");
  // A blank id counts as none, so this inserts a third row after P at 1 and Q at 2.
  blank_id.id = "   ";
  EXPECT_EQ(save(blank_id).sort_order, 3);
  // None of these providers is the active one, so no save may reach the writer.
  EXPECT_TRUE(writer->written.empty());
}

TEST_F(Catalogue, SavingTheActiveProviderRewritesTheAgentAndTheLiveHash) {
  auto p = save(input());
  // An UPDATE is enough because a new store already has the codex state row.
  ASSERT_TRUE(db.run("UPDATE provider_state SET active_id = ?1 WHERE app = 'codex'", {p.id}));
  ProviderInput edit = input("codex", "Renamed");
  edit.id = p.id;
  auto v = save(edit);
  EXPECT_TRUE(v.active);
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->written[0].name, "Renamed");
  auto s = db.prepare("SELECT live_hash FROM provider_state WHERE app = 'codex'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->text(0)->size(), 64u);
  // The writer fails after the commit, so the caller gets its message although the new name is
  // already stored.
  writer->fail_with = "writer says no";
  edit.name = "Again";
  EXPECT_EQ(save_provider(db, edit, context).error(), "writer says no");
  EXPECT_EQ(order("codex").back(), "Again");  // the row stays saved
}

TEST_F(Catalogue, ReorderDuplicateDeleteAndReveal) {
  auto a = save(input("codex", "A"));
  auto b = save(input("codex", "B"));
  auto c = save(input("codex", "C"));
  // C takes 1, the official and unknown ids use up 2 and 3, and A takes 4. B is not listed and
  // keeps its 2, which puts it between them.
  auto moved = reorder_providers(db, "codex", {c.id, "codex-official", "nope", a.id});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(order("codex"), (std::vector<std::string>{"ChatGPT 官方登录", "C", "B", "A"}));
  EXPECT_EQ(reorder_providers(db, "cursor", {}).error(), "不支持的 AI 工具。");

  auto copy = duplicate_provider(db, a.id, 99);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->name, "A 副本");
  EXPECT_EQ(copy->notes, "复制自现有供应商");
  EXPECT_EQ(copy->preset_id, "custom");
  EXPECT_EQ(copy->sort_order, 5);  // positions count every listed id, so A went to 4
  EXPECT_EQ(*reveal_provider_key(db, copy->id), "sk-1");
  EXPECT_EQ(duplicate_provider(db, "codex-official", 1).error(), "官方登录项不需要复制。");

  EXPECT_EQ(delete_provider(db, "codex-official").error(), "官方登录项不能删除。");
  // Makes B active so that its delete is refused, while A, which is not active, can go.
  ASSERT_TRUE(db.run("UPDATE provider_state SET active_id = ?1 WHERE app = 'codex'", {b.id}));
  EXPECT_EQ(delete_provider(db, b.id).error(), "正在使用的供应商不能删除，请先启用另一套连接。");
  EXPECT_TRUE(delete_provider(db, a.id).has_value());
  EXPECT_EQ(delete_provider(db, a.id).error(), "供应商不存在或已被删除。");

  EXPECT_EQ(reveal_provider_key(db, "codex-official").error(), "这套连接没有由 Quillmoth 保存的 API Key。");
  EXPECT_EQ(list_provider_rows(db, "cursor").error(), "这个 AI 工具还没有可靠的配置写入适配器。");
}

// The replaced hook notes the app and imports nothing, so the result holds just the three official
// rows.
TEST_F(Catalogue, ListAllRunsTheFirstImportOfEachAppInOrder) {
  std::vector<std::string> boots;
  writers.bootstrap_live = [&](sqlite::Db&, std::string_view app, const std::filesystem::path&) -> Status {
    boots.emplace_back(app);
    return {};
  };
  auto all = list_all_providers(db, context);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(boots, (std::vector<std::string>{"codex", "claude-code", "gemini-cli"}));
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].active);
  // context picks up the new hook, and the first app's failure becomes the whole result.
  writers.bootstrap_live = [](sqlite::Db&, std::string_view, const std::filesystem::path&) -> Status {
    return fail("live unreadable");
  };
  EXPECT_EQ(list_all_providers(db, context).error(), "live unreadable");
}

}  // namespace
}  // namespace quillmoth::workbench::providers
