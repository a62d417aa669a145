// Test table shared by the application's and the bridge's tests: settings files and the
// cache directory each must lead to, so the two programs are held to one answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmoth::settings_cases {

// A settings file the application accepts, with `extra` members added at the end
// (e.g. R"(,"cacheDirectory":"/c")").
inline std::string settings_file(const std::string& extra) {
  return R"({"dockSide":"top","alwaysOnTop":true,"autostart":false,"focusMode":false,)"
         R"("historyRetentionDays":7,"adapters":{"codex":true,"cursor":true,"grokCli":true})" +
         extra + "}";
}

// `text` with the first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

struct CacheDirCase {
  std::string name;
  std::string file;                      // the bytes of settings.json
  std::optional<std::string> directory;  // none: the application folder
  bool refused;                          // the application refuses the whole file
};

inline std::vector<CacheDirCase> cache_dir_cases() {
  return {
      {"chosen folder", settings_file(R"(,"cacheDirectory":"/data/cache")"), "/data/cache", false},
      {"trimmed", settings_file(R"(,"cacheDirectory":"  /data/cache \u3000")"), "/data/cache", false},
      {"unknown members ignored", settings_file(R"(,"theme":"x","cacheDirectory":"/a b/c/")"), "/a b/c/", false},
      {"no folder chosen", settings_file(""), std::nullopt, false},
      {"relative", settings_file(R"(,"cacheDirectory":"cache")"), std::nullopt, false},
      {"home shorthand", settings_file(R"(,"cacheDirectory":"~/cache")"), std::nullopt, false},
      {"windows form", settings_file(R"(,"cacheDirectory":"D:\\Cache")"), std::nullopt, false},
      {"blank", settings_file(R"(,"cacheDirectory":"   ")"), std::nullopt, false},
      {"null", settings_file(R"(,"cacheDirectory":null)"), std::nullopt, false},
      {"with NUL", settings_file(R"(,"cacheDirectory":"/tmp/x\u0000/../elsewhere")"), std::nullopt, false},
      // Files the application refuses as a whole; the folder in them is not used.
      {"only the folder", R"({"cacheDirectory":"/data/cache"})", std::nullopt, true},
      {"required member missing",
       R"({"dockSide":"top","alwaysOnTop":true,"autostart":false,"focusMode":false,)"
       R"("adapters":{"codex":true,"cursor":true,"grokCli":true},"cacheDirectory":"/data/cache"})",
       std::nullopt, true},
      {"unknown dock word", replaced(settings_file(R"(,"cacheDirectory":"/data/cache")"), "\"top\"", "\"Top\""),
       std::nullopt, true},
      {"repeated key", settings_file(R"(,"cacheDirectory":"/first","cacheDirectory":"/last")"), std::nullopt, true},
      {"wrong kind", settings_file(R"(,"cacheDirectory":5)"), std::nullopt, true},
      {"retention 7.0", replaced(settings_file(R"(,"cacheDirectory":"/data/cache")"), ":7,", ":7.0,"), std::nullopt,
       true},
      {"byte-order mark", "\xEF\xBB\xBF" + settings_file(R"(,"cacheDirectory":"/data/cache")"), std::nullopt, true},
      {"not UTF-8", settings_file(",\"cacheDirectory\":\"/da\xFFta\""), std::nullopt, true},
      {"cut short", settings_file(R"(,"cacheDirectory":"/data/cache")").substr(0, 60), std::nullopt, true},
      {"array", R"(["/data/cache"])", std::nullopt, true},
      {"empty", "", std::nullopt, true},
  };
}

}  // namespace quillmoth::settings_cases
