/*
 * Drives the workbench commands by name with JSON arguments, the way the front end does, and
 * checks the JSON or the error text that comes back. One fixture registers the commands over the
 * harness's folders, clock and event recorder, with a fake writer installed for codex. Calls
 * within a test build on each other: what one command stores, the next one reads back from the
 * store it opens itself. The cases go from the normal life of a provider row to refused arguments,
 * the live configuration, and a missing home folder.
 */
#include "workbench/workbench_commands.h"

#include <gtest/gtest.h>

#include "recording_event_sink.h"

#include "seams/app_handle.h"
#include "test_services.h"
#include "fake/known_folders_fake.h"
#include "fake/provider_writer_fake.h"
#include "workbench_command_harness.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench {
namespace {

using Reply = workbench::testing::CommandReply;

// The harness is a base class, so it is complete before `events` binds to a part of it and before
// the constructor registers into its registry.
struct Commands : ::testing::Test, workbench::testing::CommandHarness {
  RecordingEventSink& events = t.events;
  // Held here as well as in the writer table, so a test can change `live` after registration and
  // the commands see the change at their next call.
  std::shared_ptr<providers::FakeProviderWriter> codex = std::make_shared<providers::FakeProviderWriter>();

  Commands() {
    auto writers = std::make_shared<providers::ProviderWriters>();
    writers->by_app["codex"] = codex;
    register_workbench_commands(registry, {folders, dirs.app_dir, events, dirs.clock, writers});
  }
  // A complete form that the commands accept. Tests copy it and drop or spoil one field, so a
  // refusal can be traced to that field alone.
  static OrderedJson input() {
    return OrderedJson{{"app", "codex"}, {"kind", "custom"}, {"name", "Mine"}, {"baseUrl", "https://api.example.com"},
                {"apiKey", "sk-secret-1234"}};
  }
};

TEST_F(Commands, RegistrationsMatchTheTable) {
  // The streamed `front()` is evaluated only when the expectation fails, which is exactly when the
  // list has a first element.
  EXPECT_TRUE(registry.problems().empty()) << registry.problems().front();
  // Adds up as 1 capability list, 7 provider commands, 1 activation, 3 for drift, import and
  // back-fill, 1 preview, 1 probe and 3 backup commands.
  EXPECT_EQ(dispatcher.size(), 17u);
}

TEST_F(Commands, AddListActivateAndReveal) {
  auto saved = call("upsert_provider", OrderedJson{{"input", input()}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["maskedApiKey"], "••••••••1234");
  // Searches the whole reply, so the key may not slip out through some other field either.
  EXPECT_EQ(saved.value.dump().find("sk-secret"), std::string::npos);
  std::string id = saved.value["id"];
  auto list = call("list_providers", OrderedJson{{"app", "codex"}});
  ASSERT_TRUE(list.ok);
  // The official codex row seeded at opening, then the row just saved.
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[1]["id"], id);
  auto activated = call("activate_provider", OrderedJson{{"id", id}});
  ASSERT_TRUE(activated.ok) << activated.value;
  EXPECT_EQ(activated.value["active"], true);
  // The payload is JSON text, so the app name arrives with its quotes.
  EXPECT_EQ(events.events().back().payload, "\"codex\"");
  EXPECT_EQ(call("reveal_provider_key", OrderedJson{{"id", id}}).value, "sk-secret-1234");
  // Three official rows, one for each seeded app, plus the one added here.
  EXPECT_EQ(call("list_all_providers").value.size(), 4u);
  auto caps = call("list_tool_capabilities");
  ASSERT_EQ(caps.value.size(), 6u);
  EXPECT_EQ(caps.value[0]["id"], "codex");
  // The row was activated above and is still in use, so the refusal text comes back as the value.
  EXPECT_EQ(call("delete_provider", OrderedJson{{"id", id}}).value,
            "正在使用的供应商不能删除，请先启用另一套连接。");
}

TEST_F(Commands, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  OrderedJson no_url = input();
  no_url.erase("baseUrl");
  EXPECT_EQ(call("upsert_provider", OrderedJson{{"input", no_url}}).value,
            "invalid args `input` for command `upsert_provider`: missing field `baseUrl`");
  OrderedJson bad_config = input();
  // A string where the form expects its settings. Only the prefix of the message is compared,
  // which leaves the parser's wording free.
  bad_config["config"] = "x";
  auto r = call("upsert_provider", OrderedJson{{"input", bad_config}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `input` for command `upsert_provider`: ")) << r.value;
  EXPECT_FALSE(call("upsert_provider").ok);
  EXPECT_FALSE(call("list_providers", OrderedJson{{"app", 3}}).ok);
  EXPECT_FALSE(call("reorder_providers", OrderedJson{{"app", "codex"}, {"orderedIds", "a"}}).ok);
  EXPECT_EQ(call("list_config_backups", OrderedJson{{"limit", -1}}).ok, false);
  EXPECT_EQ(call("restore_config_backup", OrderedJson{{"id", "nope"}}).value, "找不到指定的配置备份记录。");
  EXPECT_EQ(call("list_config_backups").value, OrderedJson::array());
  // Only the seeded official row is there, so none of the refused calls stored a provider.
  auto count = call("list_providers", OrderedJson{{"app", "codex"}});
  EXPECT_EQ(count.value.size(), 1u);
}

TEST_F(Commands, LiveConfigurationPreviewAndProbe) {
  codex->live.hash = "h1";
  codex->live.name = "Live";
  codex->live.base_url = "https://live.example.com";
  codex->live.api_key = "sk-live-0000";
  codex->live.custom = true;
  auto drift = call("check_provider_drift", OrderedJson{{"app", "codex"}});
  ASSERT_TRUE(drift.ok) << drift.value;
  // Compared as text, which pins the order of the fields along with their values.
  EXPECT_EQ(drift.value.dump(),
            R"({"app":"codex","drifted":false,"summary":"本机配置与 Quillmoth 记录一致。",)"
            R"("liveBaseUrl":"https://live.example.com","liveModel":null,"staleAuthWarning":null,"canImport":true})");
  auto listed = call("list_providers", OrderedJson{{"app", "codex"}});
  // The live connection has become a stored row by now, named with the import suffix.
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[1]["name"], "Live（本机导入）");

  auto imported = call("import_live_provider", OrderedJson{{"app", "codex"}, {"name", "Again"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value["name"], "Again");
  EXPECT_EQ(imported.value["active"], true);
  auto filled = call("backfill_live_provider", OrderedJson{{"app", "codex"}});
  ASSERT_TRUE(filled.ok) << filled.value;
  // Back-fill answers with the row that the import made active, not with a new one.
  EXPECT_EQ(filled.value["id"], imported.value["id"]);

  OrderedJson form = input();
  form["id"] = imported.value["id"];
  // Without a key in the form, the preview has to take the stored one: the masked text ends in
  // 0000 from the live key, not in the form's 1234.
  form.erase("apiKey");
  auto preview = call("preview_provider_write", OrderedJson{{"input", form}});
  ASSERT_TRUE(preview.ok) << preview.value;
  EXPECT_EQ(preview.value, OrderedJson::parse(R"([{"path":")" + (dirs.home / "fake").string() +
                                              R"(","format":"text","content":"Mine\n••••••••0000"}])"));
  EXPECT_EQ(call("preview_provider_write", OrderedJson{{"input", OrderedJson{{"app", "codex"}}}}).value,
            "invalid args `input` for command `preview_provider_write`: missing field `kind`");

  EXPECT_EQ(call("test_provider", OrderedJson{{"id", "codex-official"}}).value,
            "官方登录由对应 CLI 管理，请在工具中确认登录状态。");
  EXPECT_EQ(call("test_provider", OrderedJson{{"id", "nope"}, {"mode", "chat"}}).value, "供应商不存在或已被删除。");
}

TEST_F(Commands, WithoutAHomeFolderTheProviderCommandsRefuse) {
  // The ports hold the folders by reference, so this reaches commands that are already registered.
  folders.home.reset();
  EXPECT_EQ(call("list_providers", OrderedJson{{"app", "codex"}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("upsert_provider", OrderedJson{{"input", input()}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("activate_provider", OrderedJson{{"id", "codex-official"}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("check_provider_drift", OrderedJson{{"app", "codex"}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("preview_provider_write", OrderedJson{{"input", input()}}).value, "无法定位用户主目录。");
  // The capability list still answers without a home folder; the tool checked here is just
  // reported as not detected.
  auto caps = call("list_tool_capabilities");
  ASSERT_TRUE(caps.ok);
  EXPECT_EQ(caps.value[2]["detected"], false);
}

}  // namespace
}  // namespace quillmoth::workbench
