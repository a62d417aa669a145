/*
 * Feeds the reader's refusal reasons and real or typical JSON failures to settings_refusal_reason
 * and compares the whole Chinese sentence.
 */
#include "settings/settings_refusal_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "settings/settings_cache_dir.h"

namespace quillmoth {
namespace {

TEST(SettingsRefusalText, TheBannerSaysTheReaderReasonsInChinese) {
  const std::string parse = deserialize_persisted_settings("{\n  \"muted\": \n").error().text();
  // The size is taken from the constant but the Chinese text is fixed, so changing the limit means
  // changing it here too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes",
       "文件大于 1 MB（1048576 字节）的上限"},
      {"the file belongs to another user", "文件属于另一个用户"},
      {"group or other users can write to the file", "同组用户或其他用户可以写入该文件"},
      {"not a regular file", "不是普通文件"},
      {parse, "不是有效的 JSON：第 3 行第 1 列：内容意外结束"},
      {"missing field `app`", "缺少字段 `app`"},
  };
  for (const auto& [why, said] : cases) {
    SCOPED_TRACE(why);
    EXPECT_EQ(settings_refusal_reason(why), said);
    EXPECT_EQ(said.find("json.exception"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmoth
