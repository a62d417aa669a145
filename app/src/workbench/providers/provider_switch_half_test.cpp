// A switch whose writer fails after the first of two agent files is written: Gemini's
// settings.json behind a link that cannot be written, and Codex's second file refused by
// a writer that fails after its real write.
#include <gtest/gtest.h>

#include "recording_event_sink.h"
#include "test_env.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_drift.h"
#include "fake/provider_writer_fake.h"
#include "workbench/providers/writers/codex_writer.h"
#include "workbench/providers/writers/gemini_writer.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {
namespace fs = std::filesystem;

// The real writer, then a failure of its last file the first `failures` times.
class SecondFileFails final : public WrappedProviderWriter {
 public:
  SecondFileFails(std::shared_ptr<ProviderWriter> inner, int failures)
      : WrappedProviderWriter(std::move(inner)), left_(failures) {}
  Result<std::string> write(sqlite::Db& store, const ProviderRecord& p, const fs::path& home,
                            const fs::path& backups) override {
    auto written = inner_->write(store, p, home, backups);
    if (written && left_-- > 0) return fail("写入 ~/.codex/auth.json 失败：无法替换配置文件：Read-only file system (os error 30)");
    return written;
  }

 private:
  int left_;
};

struct HalfSwitch : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  RecordingEventSink events;
  std::shared_ptr<const ProviderWriters> writers;
  std::optional<WriteContext> context;

  void use(const std::string& app, std::shared_ptr<ProviderWriter> writer) {
    writers = with_live_steps(std::make_shared<ProviderWriters>(ProviderWriters{{{app, writer}}, {}, {}}), dirs.clock);
    context.emplace(WriteContext{dirs.home, dirs.backups, *writers, dirs.clock});
  }
  std::string add(const std::string& app, const std::string& name) {
    ProviderInput in;
    in.app = app;
    in.kind = "custom";
    in.name = name;
    in.base_url = "https://" + name + ".example.com/v1";
    in.api_key = "sk-" + name;
    if (app == "gemini-cli") in.model = "gemini-" + name;
    auto v = save_provider(db, in, *context);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v->id;
  }
  const fs::path settings = dirs.home / ".gemini" / "settings.json";
  // Gemini providers A (active, written) and B, then settings.json turned into a dotfile
  // manager's link whose folder cannot be made, for root as well.
  std::pair<std::string, std::string> gemini_a_then_blocked_settings() {
    use("gemini-cli", make_gemini_writer());
    const std::string a = add("gemini-cli", "a");
    const std::string b = add("gemini-cli", "b");
    EXPECT_TRUE(activate_provider(db, a, *context, events).has_value());
    fs::remove(settings);
    fs::create_symlink("/proc/self/quillmoth-none/settings.json", settings);
    return {a, b};
  }
  std::string active(const std::string& app) { return read_active_provider_id(db, app)->value_or(""); }
  // The stored provider keeps its own address and key.
  void expect_own(const std::string& id, const std::string& name) {
    auto p = load_provider(db, id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->base_url, "https://" + name + ".example.com/v1");
    EXPECT_EQ(p->api_key, "sk-" + name);
  }
};

TEST_F(HalfSwitch, GeminiSettingsBehindAnUnwritableLinkLeaveTheSwitchPendingUntilItCanFinish) {
  const auto [a, b] = gemini_a_then_blocked_settings();
  auto failed = activate_provider(db, b, *context, events);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("写入 Gemini settings.json 失败：")) << failed.error();
  EXPECT_TRUE(failed.error().text().ends_with(kUnfinishedSwitchNote)) << failed.error();
  EXPECT_NE(quillmoth::testing::read_file(dirs.home / ".gemini" / ".env").find("sk-b"), std::string::npos);
  EXPECT_EQ(active("gemini-cli"), a);

  // Nothing reads the half-written files into the provider the store still names.
  auto drift = check_provider_drift(db, "gemini-cli", *context);
  ASSERT_TRUE(drift.has_value()) << drift.error();
  EXPECT_TRUE(drift->drifted);
  EXPECT_FALSE(drift->can_import);
  EXPECT_TRUE(drift->summary.starts_with("上次切换供应商未完成（写入 Gemini settings.json 失败：")) << drift->summary;
  EXPECT_FALSE(backfill_live_provider(db, "gemini-cli", *context).has_value());
  EXPECT_FALSE(import_live_provider(db, "gemini-cli", std::nullopt, *context).has_value());
  expect_own(a, "a");

  // The link mended, the next drift check finishes the switch the user asked for.
  fs::remove(settings);
  quillmoth::testing::write_file(settings, "{}\n");
  drift = check_provider_drift(db, "gemini-cli", *context);
  ASSERT_TRUE(drift.has_value()) << drift.error();
  EXPECT_FALSE(drift->drifted) << drift->summary;
  EXPECT_EQ(active("gemini-cli"), b);
  expect_own(a, "a");
  expect_own(b, "b");
}

TEST_F(HalfSwitch, GoingBackWhileTheFileStaysUnwritableKeepsTheOldProvidersOwnValues) {
  const auto [a, b] = gemini_a_then_blocked_settings();
  ASSERT_FALSE(activate_provider(db, b, *context, events).has_value());

  // Back to A: its .env is written again and the files are as the store says, so the
  // pending record goes with the failure said plainly.
  auto back = activate_provider(db, a, *context, events);
  ASSERT_FALSE(back.has_value());
  EXPECT_FALSE(back.error().text().ends_with(kUnfinishedSwitchNote)) << back.error();
  expect_own(a, "a");
  expect_own(b, "b");
  EXPECT_FALSE(unfinished_switch(db, "gemini-cli")->has_value());
  EXPECT_EQ(active("gemini-cli"), a);
}

TEST_F(HalfSwitch, CodexSecondFileFailingIsFinishedBeforeTheNextSwitchCopiesAnything) {
  auto flaky = std::make_shared<SecondFileFails>(std::make_shared<CodexWriter>(), 0);
  use("codex", flaky);
  const std::string a = add("codex", "a");
  const std::string b = add("codex", "b");
  ASSERT_TRUE(activate_provider(db, a, *context, events).has_value());

  use("codex", std::make_shared<SecondFileFails>(std::make_shared<CodexWriter>(), 1));
  auto failed = activate_provider(db, b, *context, events);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("写入 ~/.codex/auth.json 失败：")) << failed.error();
  EXPECT_TRUE(failed.error().text().ends_with(kUnfinishedSwitchNote)) << failed.error();
  EXPECT_EQ(active("codex"), a);
  EXPECT_EQ(events.events().size(), 1u);

  // The next activation (of A) settles B's switch first: the back-fill then finds B live
  // as recorded, and A is written with its own values.
  auto back = activate_provider(db, a, *context, events);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(active("codex"), a);
  expect_own(a, "a");
  expect_own(b, "b");
  EXPECT_FALSE(unfinished_switch(db, "codex")->has_value());
  EXPECT_FALSE(check_provider_drift(db, "codex", *context)->drifted);
}

}  // namespace
}  // namespace quillmoth::workbench::providers
