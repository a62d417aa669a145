/*
 * Checks the parts of the start that need no display: how the command line picks between help,
 * repair and the application, and how a failed description build is reported. The entry tests pass
 * lambdas that record whether they ran, and string streams in place of the process's output, so no
 * window or real repair is involved. The last test instead inspects the built program itself.
 */
#include "app/app_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "test_env.h"

namespace quillmoth {
namespace {

TEST(ProgramEntry, RepairFlagRunsOnlyTheRepair) {
  // A row with repair_ok false must also expect the repair to run, since the error text below is
  // derived from repair_ok alone.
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
    std::ostringstream err, out;
    // The run callback gives 42, which differs from the repair's 0 and 1, so the status alone
    // tells which branch was taken. For "--tallyfix=1" no whole argument matches, and 42 comes
    // back.
    int status = program_entry(
        c.args, [&]() -> Status {
          repaired = true;
          if (c.repair_ok) return {};
          return fail("3 个日志未完成核对，可安全重试");
        },
        [] { return 42; }, err, out);
    EXPECT_EQ(status, c.status) << c.args.back();
    EXPECT_EQ(repaired, c.repaired) << c.args.back();
    EXPECT_EQ(err.str(), c.repair_ok ? "" : "3 个日志未完成核对，可安全重试\n");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ProgramEntry, HelpPrintsTheOptionsAndRunsNothingElse) {
  // Unlike the repair flag, help is not looked for in the program path, so a lone "--help" still
  // reaches run.
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"app", "--help"}, true},
      {{"app", "-h"}, true},
      {{"app", "--tallyfix", "--help"}, true},
      {{"app", "--voice", "-h"}, true},
      {{"--help"}, false},  // the program path only
      {{"app", "--HELP"}, false},
      {{"app", "--help=1"}, false},
  };
  for (const auto& c : cases) {
    // Both callbacks set the same flag, so help given together with "--tallyfix" proves that the
    // repair was skipped too.
    bool ran = false;
    std::ostringstream err, out;
    int status = program_entry(
        c.args, [&]() -> Status { ran = true; return {}; }, [&] { ran = true; return 42; }, err, out);
    EXPECT_EQ(status, c.help ? 0 : (c.args.back() == "--tallyfix" ? 0 : 42)) << c.args.back();
    EXPECT_EQ(ran, !c.help) << c.args.back();
    EXPECT_EQ(out.str(), c.help ? program_help_text() : "") << c.args.back();
    EXPECT_EQ(err.str(), "");
  }
  for (const char* option : {"--settings", "--voice", "--tallyfix", "--help"})
    EXPECT_NE(program_help_text().find(option), std::string::npos) << option;
}

// A description that cannot be built ends the start with status 101 and one line, before
// the display is opened or any window exists.
TEST(ApplicationDescriptionBuild, FailureOrExceptionIsOneLineAndNoDescription) {
  EXPECT_EQ(kDescriptionFailureStatus, 101);
  std::ostringstream err;
  auto failed = build_application_description(
      []() -> Result<app_config::ApplicationDescription> { return fail("invalid version `0.x`"); }, err);
  EXPECT_FALSE(failed);
  EXPECT_EQ(err.str(), "the generated application context panicked during creation: invalid version `0.x`\n");

  // A fresh stream keeps the first failure's line out of this exact comparison.
  std::ostringstream thrown_err;
  auto thrown = build_application_description(
      []() -> Result<app_config::ApplicationDescription> { throw std::runtime_error("out of memory"); },
      thrown_err);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(thrown_err.str(), "the generated application context panicked during creation: out of memory\n");

  std::ostringstream quiet;
  auto built = build_application_description(
      [] { return app_config::generate_app_context_on_startup_thread(app_config::AssetTable{}); }, quiet);
  // Stops the test here on an empty optional, which the next line would otherwise dereference.
  ASSERT_TRUE(built);
  EXPECT_EQ(built->identifier, "ai.quillmoth.app");
  EXPECT_EQ(quiet.str(), "");
}

TEST(ReleaseBuild, TheApplicationCarriesItsBuildFolderOnlyInDevelopmentBuilds) {
#ifdef QUILLMOTH_DEV_BRIDGE_CANDIDATE
  // The expectation follows the macro this test was compiled with, so test and program must be
  // built with the same setting.
  const bool development = true;
#else
  const bool development = false;
#endif
  EXPECT_EQ(testing::carries_build_bridge_dir(testing::built_program("QUILLMOTH_APP_BIN")), development);
}

}  // namespace
}  // namespace quillmoth
