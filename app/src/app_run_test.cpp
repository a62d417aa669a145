/*
 * Checks how program_entry chooses between repair and application, using stub callbacks and a
 * string stream for the error text.
 */
#include "app_run.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmoth {
namespace {

// Only a whole, case-exact argument selects the repair, at any position. The application stub
// returns 42, which cannot be mistaken for the repair's 0 or 1.
TEST(ProgramEntry, RepairFlagRunsOnlyTheRepair) {
  struct Case {
    std::vector<std::string> args;
    bool repair_ok;
    bool repaired;
    int status;
  } cases[] = {
      {{"app", "--tallyfix"}, true, true, 0},
      {{"app", "--settings", "--tallyfix"}, false, true, 1},
      {{"--tallyfix"}, true, true, 0},
      {{"app", "--TALLYFIX"}, true, false, 42},
      {{"app", "--tallyfix=1"}, true, false, 42},
      {{"app", "-tallyfix"}, true, false, 42},
  };
  for (const auto& c : cases) {
    bool repaired = false;
    std::ostringstream err;
    int status = program_entry(
        c.args, [&]() -> Status {
          repaired = true;
          if (c.repair_ok) return {};
          return fail("3 个日志未完成核对，可安全重试");
        },
        [] { return 42; }, err);
    EXPECT_EQ(status, c.status) << c.args.back();
    EXPECT_EQ(repaired, c.repaired) << c.args.back();
    // A failed repair's message ends in one added line break.
    EXPECT_EQ(err.str(), c.repair_ok ? "" : "3 个日志未完成核对，可安全重试\n");
  }
}

}  // namespace
}  // namespace quillmoth
