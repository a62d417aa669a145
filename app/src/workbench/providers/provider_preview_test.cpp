/*
 * Checks the record a preview builds, the masking of its key and the refusal of apps without a
 * writer. Each preview goes through the fixture's helper, whose key lookup notes the id it was
 * asked for. The fake writer keeps the records it was given in `previewed`, so a test can inspect
 * both the record and the resulting text.
 */
#include "workbench/providers/provider_preview.h"

#include <gtest/gtest.h>

#include "fake/provider_writer_fake.h"

namespace quillmoth::workbench::providers {
namespace {

struct Preview : ::testing::Test {
  std::filesystem::path home = "/home/someone";
  std::shared_ptr<FakeProviderWriter> codex = std::make_shared<FakeProviderWriter>();
  // gemini-cli is left out on purpose: it is the supported app without a writer in the refusal
  // test.
  ProviderWriters writers{{{"codex", codex}, {"claude-code", std::make_shared<FakeProviderWriter>()}}, {}, {}};
  std::vector<std::string> looked_up;

  static ProviderInput input(std::string app = "codex") {
    ProviderInput in;
    in.app = std::move(app);
    in.kind = "custom";
    in.name = "Mine";
    in.base_url = "https://api.example.com";
    return in;
  }
  // Every id yields the same stored key, so a preview ending in 5678 used the stored key and any
  // other ending came from the form.
  Result<std::vector<ProviderWritePreview>> preview(const ProviderInput& in) {
    return preview_provider_write(in, home, writers, [this](const std::string& id) {
      looked_up.push_back(id);
      return std::string("sk-stored-5678");
    });
  }
};

TEST_F(Preview, TheRecordIsTheFormTidiedWithTheAppsDefaults) {
  ProviderInput in = input();
  in.name = " \t ";
  in.base_url = "  https://api.example.com///  ";
  in.model = "  ";
  ProviderConfigExt config;
  config.reasoning_effort = "  high ";
  in.config = config;
  auto files = preview(in);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "/home/someone/fake");
  EXPECT_TRUE(looked_up.empty()) << "a new provider has no stored key";
  const ProviderRecord& r = codex->previewed.back();
  EXPECT_EQ(r.id, "preview");
  EXPECT_EQ(r.name, "新供应商");
  EXPECT_EQ(r.base_url, "https://api.example.com");
  EXPECT_EQ(r.api_key, "");
  EXPECT_EQ(r.model, std::nullopt);
  EXPECT_EQ(r.protocol, "responses");
  EXPECT_EQ(r.auth_mode, "bearer_token");
  EXPECT_EQ(r.config.reasoning_effort, "high");

  in.base_url = "   ";
  in.protocol = "chat";  // not checked here: a preview shows even what a save would refuse
  ASSERT_TRUE(preview(in).has_value());
  EXPECT_EQ(codex->previewed.back().base_url, "");
  EXPECT_EQ(codex->previewed.back().protocol, "chat");

  // These call preview_record directly, which needs no writer and so also works for gemini-cli.
  ProviderInput claude = input("claude-code");
  EXPECT_EQ(preview_record(claude, "").auth_mode, "auth_token");
  EXPECT_EQ(preview_record(claude, "").protocol, "anthropic");
  EXPECT_EQ(preview_record(input("gemini-cli"), "").auth_mode, "api_key");
}

// A missing key, an empty one and one of spaces all fall back to the stored key; a typed key wins
// over it.
TEST_F(Preview, ASavedProviderShowsItsStoredKeyOnlyMasked) {
  struct Case {
    std::optional<std::string> key;
    std::string shown;
  } cases[] = {
      {std::nullopt, "••••••••5678"}, {"", "••••••••5678"}, {"   ", "••••••••5678"}, {"sk-new-key-4321", "••••••••4321"},
  };
  for (const auto& c : cases) {
    ProviderInput in = input();
    in.id = "p1";
    in.api_key = c.key;
    auto files = preview(in);
    ASSERT_TRUE(files.has_value()) << files.error();
    // The fake's text is the name, a line break and the key, so it shows both the choice of key
    // and its masking.
    EXPECT_EQ((*files)[0].content, "Mine\n" + c.shown);
    EXPECT_EQ(codex->previewed.back().id, "p1");
  }
  // Four lookups for four cases: the stored key is fetched even when the form supplies a new one.
  EXPECT_EQ(looked_up, (std::vector<std::string>(4, "p1")));
}

TEST_F(Preview, AppsWithoutAWriterAreRefused) {
  // cursor is no provider app and gemini-cli merely lacks a writer, yet both get the same message.
  EXPECT_EQ(preview(input("cursor")).error(), "工具 cursor 暂不支持写入预览。");
  EXPECT_EQ(preview(input("gemini-cli")).error(), "工具 gemini-cli 暂不支持写入预览。");
  EXPECT_TRUE(codex->written.empty());
}

}  // namespace
}  // namespace quillmoth::workbench::providers
