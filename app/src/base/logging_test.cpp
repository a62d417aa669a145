#include "base/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <date/date.h>

#include <atomic>

#include "test_env.h"
#include "base/util/log.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::test_root;

system_clock::time_point at(int y, unsigned m, unsigned d, int h) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours{h};
}

TEST(Logging, DefaultFilterWritesInfoAndAboveWithFields) {
  ::unsetenv(kLogFilterVariable);
  fs::path dir = test_root() / "logs";
  auto t = at(2025, 1, 31, 10);
  auto guard = init_logging_in(dir, [t] { return t; });
  ASSERT_TRUE(guard) << guard.error();
  log::debug("test", "hidden line");
  log::info("test", "shown line", {{"source", "codex"}});
  log::warn("test", "warned\nforged", {{"error", "a\r\nb"}});
  (*guard)->flush();
  std::string text = read_file(dir / "quillmoth.log.2025-01-31");
  EXPECT_EQ(text,
            "2025-01-31T10:00:00.000Z INFO test: shown line source=codex\n"
            "2025-01-31T10:00:00.000Z WARN test: warned\\nforged error=a\\r\\nb\n");
}

TEST(Logging, FilterVariableAndInvalidFallback) {
  struct Case {
    const char* filter;
    bool debug_shown;
    bool info_shown;
  } cases[] = {{"debug", true, true}, {"warn", false, false}, {"warn,test=debug", true, true},
               {"bogus!", false, true}, {"", false, true}};
  for (const auto& c : cases) {
    ::setenv(kLogFilterVariable, c.filter, 1);
    fs::path dir = test_root() / "logs" / (std::string("f") + c.filter);
    auto guard = init_logging_in(dir, [] { return system_clock::time_point(date::sys_days{date::year{2025} / 1 / 1}); });
    ASSERT_TRUE(guard);
    log::debug("test", "d");
    log::info("test", "i");
    (*guard)->flush();
    std::string text = read_file(dir / "quillmoth.log.2025-01-01");
    EXPECT_EQ(text.find("DEBUG") != std::string::npos, c.debug_shown) << c.filter;
    EXPECT_EQ(text.find("INFO") != std::string::npos, c.info_shown) << c.filter;
  }
  ::unsetenv(kLogFilterVariable);
}

TEST(Logging, NewUtcDayStartsNewFileAndKeepsOldOnes) {
  fs::path dir = test_root() / "logs";
  std::atomic<int64_t> now_ms{duration_cast<milliseconds>(at(2025, 1, 31, 23).time_since_epoch()).count()};
  auto guard = init_logging_in(dir, [&] { return system_clock::time_point(milliseconds(now_ms.load())); });
  ASSERT_TRUE(guard);
  log::info("test", "before midnight");
  (*guard)->flush();
  now_ms = duration_cast<milliseconds>(at(2025, 2, 1, 0).time_since_epoch()).count();
  log::info("test", "after midnight");
  (*guard)->flush();
  EXPECT_NE(read_file(dir / "quillmoth.log.2025-01-31").find("before midnight"), std::string::npos);
  EXPECT_NE(read_file(dir / "quillmoth.log.2025-02-01").find("after midnight"), std::string::npos);
}

TEST(Logging, SecondInstallAndUnwritableFolderFail) {
  auto first = init_logging_in(test_root() / "logs");
  ASSERT_TRUE(first);
  auto second = init_logging_in(test_root() / "logs2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to install global subscriber");
  first->reset();
  testing::write_file(test_root() / "plainfile", "x");
  auto bad = init_logging_in(test_root() / "plainfile" / "logs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "initializing rolling file appender failed");
}

}  // namespace
}  // namespace quillmoth
