#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "monitors/codex/codex_monitor.h"
#include "monitors/codex_work/codex_work_live.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "monitors/cursor/cursor_monitor.h"
#include "monitors/dsh/dsh_monitor.h"
#include "monitors/marvis/marvis_monitor.h"
#include "monitors/workbuddy/workbuddy_monitor.h"
#include "monitors/zcode/zcode_monitor.h"

namespace quillmoth::monitors {
namespace {

// Per-thread tools show the names the system keeps (15 bytes): each monitor's must be
// whole and its own.
TEST(MonitorThreadNames, FitTheSystemAndDiffer) {
  const std::string_view names[] = {kCodexMonitorThreadName, kCodexWorkLiveThreadName, kCodexWorkThreadName,
                                    kCursorMonitorThreadName, kDshMonitorThreadName,    kMarvisMonitorThreadName,
                                    kWorkBuddyMonitorThreadName, kZcodeMonitorThreadName,
                                    // the reader of every live watch, and the scan threads of their watchers
                                    platform::kWatchReaderThreadName,
                                    kCodexWatchThreadName, kCodexWorkGateThreadName, kCodexWorkLiveGateThreadName,
                                    kCursorWatchThreadName, kDshWatchThreadName, kMarvisWatchThreadName,
                                    kWorkBuddyWatchThreadName};
  std::set<std::string_view> seen;
  for (std::string_view n : names) {
    EXPECT_LE(n.size(), 15u) << n;
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
}

}  // namespace
}  // namespace quillmoth::monitors
