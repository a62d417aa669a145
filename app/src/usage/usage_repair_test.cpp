// tallyfix as a process, with HOME, XDG_CONFIG_HOME and CODEX_HOME in a temporary tree.
#include <zstd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store/task_store.h"
#include "test_env.h"
#include "requirements.h"
#include "usage/usage_collector.h"
#include "usage_test_fixture.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::test_root;
using quillmoth::testing::write_file;
using quillmoth::usage_test::usage_digest;

struct ProgramRun {
  int status;
  std::string out, err;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

ProgramRun tallyfix(const std::string& args) {
  fs::path bin = quillmoth::testing::built_program("QUILLMOTH_TALLYFIX_BIN");
  fs::path root = test_root();
  std::string cmd = "env -u USERPROFILE HOME=" + quote((root / "home").string()) +
                    " XDG_CONFIG_HOME=" + quote((root / "config").string()) + " CODEX_HOME=" +
                    quote((root / "codex").string()) + " TZ=UTC " + quote(bin.string()) + " " + args + " >" +
                    quote((root / "out.txt").string()) + " 2>" + quote((root / "err.txt").string());
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(root / "out.txt"), read_file(root / "err.txt")};
}

std::string token_line(const std::string& ts) {
  return "{\"timestamp\":\"" + ts +
         "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":3,\"output_tokens\":2}}}}\n";
}

const std::string kAgMissing =
    "Antigravity：0 处变更；状态：未找到；未找到 Antigravity 原生会话数据库；尚无可核验 Token，继续检测本地数据\n";

class Tallyfix : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(ctest_environment, !quillmoth::testing::built_program("QUILLMOTH_TALLYFIX_BIN").empty());
  }
};

TEST_F(Tallyfix, NoRolloutFiles) {
  ProgramRun r = tallyfix("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "legacy anonymous usage repair: 0 changes\n" + kAgMissing);
  EXPECT_EQ(r.err, "");
}

TEST_F(Tallyfix, RepairsOldFilesSkipsUnchangedArchivesAndReportsFailures) {
  write_file(test_root() / "codex/archived_sessions/rollout-1.jsonl", token_line("2024-01-01T00:00:00Z"));
  std::string plain = token_line("2024-01-02T00:00:00Z");
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 1));
  write_file(test_root() / "codex/sessions/a/rollout-2.jsonl.zst", z);
  write_file(test_root() / "codex/sessions/b/rollout-3.jsonl", token_line("2024-01-03T00:00:00Z"));

  ProgramRun first = tallyfix("");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "usage repair 1/3: 1 changes\nusage repair 2/3: 1 changes\nusage repair 3/3: 1 changes\n"
                       "legacy anonymous usage repair: 0 changes\n" + kAgMissing);

  // The archive is unchanged: no line for it. Known records give 0 changes.
  ProgramRun second = tallyfix("--Antigravity-only -antigravity-only --antigravity-only=1");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "usage repair 1/3: 0 changes\nusage repair 3/3: 0 changes\n"
                        "legacy anonymous usage repair: 0 changes\n" + kAgMissing);

  write_file(test_root() / "codex/sessions/b/rollout-3.jsonl", "\xff\n");
  ProgramRun failed = tallyfix("");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "usage repair 1/3: 0 changes\nlegacy anonymous usage repair: 0 changes\n" + kAgMissing);
  EXPECT_EQ(failed.err, "usage repair 3/3 failed: stream did not contain valid UTF-8\n1 个日志未完成核对，可安全重试\n");
}

std::string compressed(const std::string& plain) {
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 1));
  return z;
}

// Enough archives for their fingerprints to be read on several threads: every one is
// stored once, then only the one that changed is read again, with its own number.
TEST_F(Tallyfix, ManyArchivesAreSkippedUntilTheyChange) {
  constexpr int kArchives = 700;
  auto archive = [](int n) {
    return test_root() / "codex/archived_sessions" / fmt::format("rollout-{:04d}.jsonl.zst", n);
  };
  for (int n = 0; n < kArchives; ++n) {
    write_file(archive(n), compressed(token_line(fmt::format("2024-02-{:02d}T00:{:02d}:{:02d}Z", n % 28 + 1,
                                                                        n / 60 % 60, n % 60))));
  }
  ProgramRun first = tallyfix("");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), kArchives + 2);
  EXPECT_NE(first.out.find(fmt::format("usage repair {}/{}: 1 changes\n", kArchives, kArchives)), std::string::npos);

  write_file(archive(517), compressed(token_line("2024-03-01T00:00:00Z") + token_line("2024-03-01T00:00:01Z")));
  ProgramRun second = tallyfix("");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, fmt::format("usage repair 518/{}: 2 changes\n", kArchives) +
                            "legacy anonymous usage repair: 0 changes\n" + kAgMissing);
}

// Files at several depths, found on several threads, are numbered in path order (part
// by part: "01" and all below it before "01-x"), whichever thread listed their folder.
TEST_F(Tallyfix, FilesInNestedFoldersComeInPathOrder) {
  const fs::path codex = test_root() / "codex";
  write_file(codex / "archived_sessions/rollout-e.jsonl", token_line("2024-01-05T00:00:00Z"));
  write_file(codex / "sessions/2025/01/01/rollout-a.jsonl", token_line("2024-01-01T00:00:00Z"));
  write_file(codex / "sessions/2025/01/rollout-b.jsonl", token_line("2024-01-02T00:00:00Z"));
  write_file(codex / "sessions/2025/01-x/rollout-c.jsonl", "\xff\n");
  write_file(codex / "sessions/2025/02/03/rollout-d.jsonl", token_line("2024-01-04T00:00:00Z"));
  write_file(codex / "sessions/2025/02/03/notes.jsonl", token_line("2024-01-06T00:00:00Z"));
  ProgramRun r = tallyfix("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "usage repair 1/5: 1 changes\nusage repair 2/5: 1 changes\nusage repair 3/5: 1 changes\n"
                   "usage repair 5/5: 1 changes\nlegacy anonymous usage repair: 0 changes\n" + kAgMissing);
  EXPECT_TRUE(r.err.starts_with("usage repair 4/5 failed: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("1 个日志未完成核对，可安全重试\n")) << r.err;
}

// A token report: the last call's counts and the session's running total.
std::string report(const std::string& ts, int in, int out, int cum) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":)"
      R"({{"input_tokens":{},"cached_input_tokens":1,"output_tokens":{},"total_tokens":{}}},)"
      R"("total_token_usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{}}}}}}}}})" "\n",
      ts, in, out, in + out, cum, cum / 2, cum + cum / 2);
}

std::string session_day(int n) { return fmt::format("2026-11-{:02d}", n % 28 + 1); }

// A session's token reports with their running totals, one of them repeated unchanged
// (a replay), a model from its turn context, and a restart of the totals.
std::string session_lines(int n, const std::string& model = "gpt-5-codex") {
  const std::string day = session_day(n);
  std::string text = R"({"timestamp":")" + day + R"(T11:00:00Z","type":"turn_context","payload":{"model":")" + model +
                     R"("}})" "\n";
  text += report(day + "T12:00:00Z", 10 + n, 4, 10 + n);
  text += report(day + "T12:00:05Z", 3, 2, 13 + n);
  text += report(day + "T12:00:09Z", 3, 2, 13 + n);  // the same total again
  text += R"({"timestamp":")" + day + R"(T13:00:00Z","type":"event_msg","payload":{"type":"task_started"}})" "\n";
  text += report(day + "T13:00:01Z", 7, 1, 13 + n);
  return text;
}

std::string session_name(int n) {
  return fmt::format("rollout-2026-11-01T00-00-00-{:08d}-0000-0000-0000-000000000000.jsonl", n);
}

// The files are written in the order of their sessions, which here runs against their
// paths; the lines still come in path order, a failed file's in its place on the error
// stream, and every file is stored.
TEST_F(Tallyfix, LinesKeepPathOrderWhateverOrderTheFilesAreWritten) {
  const fs::path days = test_root() / "codex/sessions/2026/11";
  write_file(days / "01" / session_name(3), token_line("2026-11-01T00:00:00Z"));
  write_file(days / "02" / session_name(2), "\xff\n");
  write_file(days / "03" / session_name(1), token_line("2026-11-03T00:00:00Z") + token_line("2026-11-03T00:00:01Z"));
  ProgramRun r = tallyfix("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "usage repair 1/3: 1 changes\nusage repair 3/3: 2 changes\n"
                   "legacy anonymous usage repair: 0 changes\n" + kAgMissing);
  EXPECT_EQ(r.err, "usage repair 2/3 failed: stream did not contain valid UTF-8\n1 个日志未完成核对，可安全重试\n");
}

// The application's first collection after a start and the repair read the same history
// into the same rows: enough files for the collection's long form (files parsed ahead,
// written in the order of their sessions, kept bare afterwards), compressed ones among
// them, and a session whose file is there twice with another model (the one first in
// path order gives its model, whichever order the files are written in). Then a few
// files grow as a resumed session does, one report repeating the running total and one
// going on with it: the files kept bare are read again from their start, and the store
// is still the repair's.
TEST_F(Tallyfix, FirstCollectionGivesTheRepairsStore) {
  const fs::path codex = test_root() / "codex";
  auto day_folder = [&](int n) { return codex / "sessions/2026/11" / fmt::format("{:02d}", n % 28 + 1); };
  constexpr int kFiles = 70;
  for (int n = 0; n < kFiles; ++n) {
    const fs::path file = day_folder(n) / session_name(n);
    if (n % 9 == 4) write_file(file.string() + ".zst", compressed(session_lines(n)));
    else write_file(file, session_lines(n));
  }
  write_file(codex / "archived_sessions/rollout-2026-10-01T00-00-00-00000099-0000-0000-0000-000000000000.jsonl",
             session_lines(99));
  write_file(codex / "archived_sessions" / session_name(5), session_lines(5, "gpt-5.1-codex"));

  ProgramRun repaired = tallyfix("");
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  auto repair_store = open_task_store(test_root() / "config/quillmoth-ai/tasks.sqlite");
  ASSERT_TRUE(repair_store) << repair_store.error();

  auto store = open_task_store(test_root() / "app/tasks.sqlite");
  ASSERT_TRUE(store) << store.error();
  std::mutex mutex;
  UsageCollectorContext ctx;
  ctx.with_store = [&](const std::function<void(TaskStore&)>& fn) {
    std::lock_guard lock(mutex);
    fn(*store);
    return true;
  };
  ctx.codex_home = codex;
  UsageCollector collector(ctx);
  collector.scan_usage_logs();

  const std::string digest = usage_digest(*store);
  // 71 files of three records and a replay each (the second file of session 5 adds
  // nothing), and eight checkpoints.
  EXPECT_EQ(digest.substr(0, 4), "292#");
  EXPECT_EQ(digest, usage_digest(*repair_store));
  EXPECT_NE(digest.find(",gpt-5.1-codex,2026-11-06T12:00:00Z,"), std::string::npos);

  // Sessions resumed: the running total reported again, then going on.
  for (int n : {1, 2, 30}) {
    const std::string day = session_day(n);
    std::string more = report(day + "T15:00:00Z", 7, 1, 13 + n) + report(day + "T15:00:07Z", 5, 5, 23 + n);
    write_file(day_folder(n) / session_name(n), session_lines(n) + more);
  }
  collector.scan_usage_logs();
  repaired = tallyfix("");
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  repair_store = open_task_store(test_root() / "config/quillmoth-ai/tasks.sqlite");
  ASSERT_TRUE(repair_store) << repair_store.error();
  const std::string grown = usage_digest(*store);
  // One new record and one more replay for each.
  EXPECT_EQ(grown.substr(0, 4), "298#");
  EXPECT_EQ(grown, usage_digest(*repair_store));
}

TEST_F(Tallyfix, AntigravityOnly) {
  write_file(test_root() / "codex/sessions/rollout-1.jsonl", token_line("2024-01-01T00:00:00Z"));
  ProgramRun r = tallyfix("first --antigravity-only");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kAgMissing);
  // An unreadable database: the line, then the retry message and status 1.
  write_file(test_root() / "home/.gemini/antigravity/conversations/x.db", "not sqlite");
  ProgramRun bad = tallyfix("--antigravity-only");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "Antigravity：0 处变更；状态：出错；已读取 1 个会话库、0 条真实 Token 记录；每 15 秒补查。"
            "1 个数据源读取或写入失败，将自动重试；已有数据保留\n");
  EXPECT_EQ(bad.err, "Antigravity 部分数据源未完成补录，可安全重试\n");
}

TEST_F(Tallyfix, StoreErrorEndsBeforeAnyLine) {
  fs::create_directories(test_root() / "config/quillmoth-ai/tasks.sqlite");
  for (const char* args : {"", "--antigravity-only"}) {
    ProgramRun r = tallyfix(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_FALSE(r.err.empty()) << args;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << args << ": " << r.err;  // exactly one line
  }
}

// The store and the settings are in the application folder: one that others can write is
// not used, and the repair says why and what to run.
TEST_F(Tallyfix, AnApplicationFolderOthersCanWriteIsNotUsed) {
  const fs::path app = test_root() / "config/quillmoth-ai";
  fs::create_directories(app);
  fs::permissions(app, fs::perms::all);
  ProgramRun r = tallyfix("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("应用目录不安全：同组用户或其他用户可以写入 " + app.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chmod 700 '" + app.string() + "'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(app / "tasks.sqlite"));
}

}  // namespace
}  // namespace quillmoth
