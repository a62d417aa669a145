// Fixtures for the Codex desktop monitor tests: log lines in the desktop app's own
// format, log files in day folders of a temporary log root, and a fixed clock.
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitors/codex_work/codex_work_logs.h"
#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth::monitors::testing {
namespace fs = std::filesystem;

inline constexpr const char* kConv = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline constexpr const char* kConv2 = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kThread = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A route line of the browser session registry ("prepared", "canceled" or "bound").
inline std::string route_line(const std::string& time, const std::string& kind, const std::string& conv,
                              unsigned window = 1, unsigned owner = 7) {
  std::string phrase = kind == "bound" ? "bound local Work Codex session route " : kind + " local Work session route ";
  std::string key = kind == "bound" ? "browserConversationId" : "conversationId";
  return time + " info [browser-session-registry] IAB_LIFECYCLE " + phrase + "windowId=" + std::to_string(window) +
         " ownerWebContentsId=" + std::to_string(owner) + " " + key + "=local-chatgpt:" + conv + "\n";
}

// A conversation refetch line of the message handler ("started" or "completed").
inline std::string refetch_line(const std::string& time, const std::string& phase, const std::string& thread,
                                unsigned renderer = 7, const std::string& reason = "explicit_update",
                                const std::string& status = "idle") {
  std::string line = time + " info [electron-message-handler] chatgpt_conversation_refetch_" + phase +
                     " reason=" + reason + " rendererWebContentsId=" + std::to_string(renderer) +
                     " conversationId=" + thread;
  if (phase == "completed") line += " currentNodeApplied=true statusAfter=" + status;
  return line + "\n";
}

inline std::chrono::system_clock::time_point at(const std::string& rfc3339) {
  auto t = parse_rfc3339_instant(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::system_clock::time_point(t ? t->time_since_epoch() : std::chrono::microseconds{});
}

// A settable pair of clocks.
struct ManualClock {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::chrono::system_clock::time_point system = at("2026-12-14T10:00:00Z");
  WorkClock clock() {
    return WorkClock{[this] { return steady; }, [this] { return system; }};
  }
  void advance(std::chrono::milliseconds d) {
    steady += d;
    system += d;
  }
};

// A log root with the app's day folders.
class WorkLogRoot {
 public:
  explicit WorkLogRoot(fs::path root = quillmoth::testing::test_root() / "Codex" / "Logs") : root_(std::move(root)) {}
  const fs::path& root() const { return root_; }

  fs::path file(const std::string& name, const std::string& day = "2026/12/14") const { return root_ / day / name; }

  static void append(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  // Sets the file's last-write time.
  static void touch(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct utimbuf times {static_cast<time_t>(s), static_cast<time_t>(s)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }

 private:
  fs::path root_;
};

}  // namespace quillmoth::monitors::testing
