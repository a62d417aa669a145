#include "adapters/hook_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/util/json_types.h"
#include "base/util/regular_file_read.h"
#include "crafted_files.h"
#include "file_size_limit.h"
#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadHooksConfig, RefusesAnythingButOneStrictObject) {
  fs::path p = testing::test_root() / "h.json";
  const std::string shown = p.string();
  struct Case {
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"\xEF\xBB\xBF{}", shown + " 不是有效 JSON，已停止修改："},
      {"", shown + " 不是有效 JSON，已停止修改："},
      {"{ // note\n}", shown + " 不是有效 JSON，已停止修改："},
      {R"({"a":1,})", shown + " 不是有效 JSON，已停止修改："},
      {"{} x", shown + " 不是有效 JSON，已停止修改："},
      {"[1]", shown + " 的顶层必须是 JSON 对象"},
      {"null", shown + " 的顶层必须是 JSON 对象"},
      {"{\"a\":\"\xC3\x28\"}", "读取 " + shown + " 失败："},
      // Copying or comparing so deep a value would overflow the stack.
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       shown + " 不是有效 JSON，已停止修改：nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    testing::write_file(p, c.bytes);
    auto r = read_hooks_config(p);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error();
  }
  EXPECT_TRUE(read_hooks_config(testing::test_root() / "missing.json").error().text().starts_with("读取 "));
  testing::write_file(p, "{\"名\": \"\xEF\xBF\xBD\"}");  // a literal replacement character is fine
  EXPECT_TRUE(read_hooks_config(p));
  // Brackets inside strings are no nesting.
  testing::write_file(p, "{\"a\": \"" + std::string(1000, '[') + "\\\"[\"}");
  EXPECT_TRUE(read_hooks_config(p));
}

// A hook file the app starts by reading: a named pipe there (or a link to /dev/zero) no
// longer holds the start, a file past the bound is refused unread, a socket is named as
// one (its open fails as "No such device or address"), a parse failure is
// said in Chinese with its line and column.
TEST(ReadHooksConfig, PipesDevicesAndOversizedFilesAreRefusedAtOnce) {
  using testing::Crafted;
  const fs::path p = testing::test_root() / ".codex" / "hooks.json";
  const std::string shown = p.string();
  const std::pair<Crafted, std::string> refused[] = {
      {Crafted::fifo, "读取 " + shown + " 失败：不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "读取 " + shown + " 失败：不是普通文件（字符设备），已拒绝读取"},
      {Crafted::over_limit,
       "读取 " + shown + " 失败：文件大小为 8.0 MB，超过配置文件的上限 8 MB；请缩减该文件后重试。"},
      {Crafted::socket, "读取 " + shown + " 失败：不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, "读取 " + shown + " 失败：Is a directory"},
  };
  for (const auto& [kind, error] : refused) {
    SCOPED_TRACE(std::string(testing::crafted_name(kind)));
    testing::craft_file(p, kind, kMaxAgentConfigBytes);
    auto r = read_hooks_config(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  testing::craft_file(p, Crafted::link_to_regular, kMaxAgentConfigBytes, "{\"hooks\": {}}");
  EXPECT_TRUE(read_hooks_config(p));
  testing::write_file(p, "{} x");
  EXPECT_EQ(read_hooks_config(p).error(), shown + " 不是有效 JSON，已停止修改：第 1 行第 4 列：值的后面还有多余的内容");
}

TEST(WriteHooksConfig, SortsIndentsBacksUpOnceAndKeepsTheMode) {
  fs::path dir = testing::test_root() / ".gemini";
  fs::path p = dir / "settings.json";
  const std::string original = "{\"zeta\": 1, \"Alpha\": {\"b\": [], \"a\": {}}, \"apiKey\": \"秘密\"}";
  testing::write_file(p, original);
  ::chmod(p.c_str(), 0600);

  auto doc = read_hooks_config(p);
  ASSERT_TRUE(doc);
  (*doc)["hooks"] = SortedJson::object();
  ASSERT_TRUE(write_hooks_config(p, *doc));
  EXPECT_EQ(testing::read_file(p),
            "{\n  \"Alpha\": {\n    \"a\": {},\n    \"b\": []\n  },\n  \"apiKey\": \"秘密\",\n  \"hooks\": {},\n"
            "  \"zeta\": 1\n}\n");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(testing::read_file(dir / "settings.json.quillmoth.bak"), original);
  EXPECT_EQ(mode_of(dir / "settings.json.quillmoth.bak"), 0600u);

  // A later replacement leaves the first backup alone; no side file stays behind.
  ASSERT_TRUE(write_hooks_config(p, SortedJson::object()));
  EXPECT_EQ(testing::read_file(p), "{}\n");
  EXPECT_EQ(testing::read_file(dir / "settings.json.quillmoth.bak"), original);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"settings.json", "settings.json.quillmoth.bak"}));
}

TEST(WriteHooksConfig, NewFileGetsFoldersAndNoBackup) {
  fs::path p = testing::test_root() / "a" / "b" / "hooks.json";
  ASSERT_TRUE(write_hooks_config(p, SortedJson::parse(R"({"k":[1,2]})")));
  EXPECT_EQ(testing::read_file(p), "{\n  \"k\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"hooks.json"});
  EXPECT_EQ(write_hooks_config("hooks.json", SortedJson::object()).error(), "hooks.json 没有父目录");
}

TEST(WriteHooksConfig, ALinkedFileIsWrittenThroughAndStaysALink) {
  const fs::path real = testing::test_root() / "dotfiles" / "hooks.json";
  const fs::path p = testing::test_root() / ".codex" / "hooks.json";
  testing::write_file(real, "{\"own\": true}");
  fs::create_directories(p.parent_path());
  fs::create_symlink(real, p);
  ASSERT_TRUE(write_hooks_config(p, SortedJson::parse(R"({"hooks":{}})")));
  EXPECT_TRUE(fs::is_symlink(p));
  EXPECT_EQ(testing::read_file(real), "{\n  \"hooks\": {}\n}\n");
  // The backup sits beside the name the agent uses and holds the old bytes.
  EXPECT_EQ(testing::read_file(p.parent_path() / "hooks.json.quillmoth.bak"), "{\"own\": true}");
  EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"hooks.json"});
}

TEST(WriteHooksConfig, FailedReplacementLeavesTheOldFileInPlace) {
  fs::path dir = testing::test_root() / "full";
  fs::path p = dir / "hooks.json";
  testing::write_file(p, "{}");
  testing::write_file(dir / "hooks.json.quillmoth.bak", "{}");
  Status r;
  {
    // The new bytes do not fit, as on a full disk: the write of the temporary file fails.
    testing::FileSizeLimit full(4);
    ASSERT_TRUE(full.active());
    r = write_hooks_config(p, SortedJson::parse(R"({"a":1})"));
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("写入 hooks 配置失败：")) << r.error();
  EXPECT_EQ(testing::read_file(p), "{}");
  // No half-written temporary file is left beside it.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hooks.json", "hooks.json.quillmoth.bak"}));
}

}  // namespace
}  // namespace quillmoth::adapters
