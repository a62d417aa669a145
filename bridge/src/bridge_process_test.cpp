// The real program, started through `sh -c` the way an agent's hook entry starts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <set>

#include "bridge_test_support.h"
#include "command_line.h"
#include "settings/settings_cache_dir_cases.h"
#include "json_text.h"

namespace quillmoth::bridge {
namespace {

using test_support::IsolatedTest;
using test_support::ProcessResult;

// Checks the bridge from outside, by what a hook's caller can observe: the exit status, the answer
// on standard output, the line on standard error and the files left in the inbox. A typical test
// stores a payload under work_, turns it into shell redirection text, hands that to run, then
// reads the inbox back. Settings cases put a settings.json in the application folder before the
// run. Two tests leave this path: one spawns the program directly to control its descriptors and
// signals, the other starts many shells before waiting for the first.
class BridgeProcessTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_FALSE(test_support::bridge_binary().empty()) << "QUILLMOTH_BRIDGE_BIN is not set";
    work_ = root() / "work";
    std::filesystem::create_directories(work_);
  }

  // Each payload gets a file of its own, so a table of cases can be built up front.
  std::string payload_file(const std::string& bytes, std::string name = {}) {
    // The counter rises before use, so the first unnamed payload is payload1.json. A caller that
    // passes a name leaves the counter alone and must keep its names distinct, or two payloads
    // share one path.
    if (name.empty()) name = "payload" + std::to_string(++payloads_) + ".json";
    test_support::write_file(work_ / name, bytes);
    // What comes back is shell text, not a path, so it can stand beside "</dev/null" or "<&-" in
    // the same table column. The path is quoted because the shell would split it at a space.
    return "< " + test_support::shell_quote((work_ / name).string());
  }
  ProcessResult run(const std::string& args, const std::string& stdin_redirect) {
    return test_support::run_bridge(args, stdin_redirect, work_);
  }
  // Every entry of the default inbox folder, temporaries included.
  std::vector<std::filesystem::path> inbox() const { return test_support::files_in(default_inbox()); }

  std::filesystem::path work_;
  int payloads_ = 0;
};

// A-f-B-P.json: A and B are two clock readings, normally equal but apart by as long as
// the process was held between them, so only their form is checked.
const std::regex kEventFileName(R"(\d+-f-\d+-\d+\.json)");

// The event id joins the source, session, hook name, event type and payload timestamp. The title
// is the first line of the prompt, while the prompt itself, the empty error and the extra object
// do not reach the file.
TEST_F(BridgeProcessTest, HookCallWritesTheEventFileAndAnswers) {
  const auto r = run("emit --source codex --event task.completed",
                     payload_file(R"({"hook_event_name":"Stop","session_id":"s1","cwd":"/work/app",
                                      "timestamp":"2025-01-02T03:04:05Z","prompt":"Add a dark theme\nand more",
                                      "error":"","extra":{"ignored":true}})"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  const auto files = inbox();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), kEventFileName)) << files[0];
  EXPECT_EQ(r.err, "quillmoth-bridge: wrote " + files[0].string() + "\n");

  const std::string bytes = test_support::read_file(files[0]);
  // The payload's timestamp has no milliseconds, so this field is not a verbatim copy of it. Its
  // form is checked first, then the same text goes into the expected document, which lets the
  // remaining bytes, key order and indentation included, be compared exactly.
  const std::string occurred = Json::parse(bytes)["occurredAt"];
  EXPECT_TRUE(std::regex_match(occurred, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << occurred;
  EXPECT_EQ(bytes,
            "{\n"
            "  \"cwd\": \"/work/app\",\n"
            "  \"eventId\": \"hook:codex:s1:Stop:task.completed:2025-01-02T03:04:05Z\",\n"
            "  \"hook_event_name\": \"Stop\",\n"
            "  \"occurredAt\": \"" + occurred + "\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"session_id\": \"s1\",\n"
            "  \"source\": \"codex\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05Z\",\n"
            "  \"title\": \"Add a dark theme\",\n"
            "  \"type\": \"task.completed\"\n"
            "}");
}

TEST_F(BridgeProcessTest, AcceptedInputsWriteOneEvent) {
  struct Case {
    std::string name, args, input;  // input "" with name "devnull" means </dev/null
    std::string source, answer;
  };
  // The answer depends on the hook and the agent: UserPromptSubmit gets a continue object, Stop
  // from antigravity gets a decision, and input without a hook name gets {}. Without --source the
  // source is "unknown". Blank input may hold a byte order mark between line breaks and still
  // counts as no payload.
  const Case cases[] = {
      {"devnull", "emit", "", "unknown", "{}\n"},
      {"blank", "emit --source zcode", " \n\xEF\xBB\xBF\n", "zcode", "{}\n"},
      {"unknown words", "emit --source my-agent --event whatever.happened --verbose",
       R"({"hook_event_name":"UserPromptSubmit"})", "my-agent", "{\"continue\":true}\n"},
      {"antigravity", "emit --source antigravity", R"({"hookEventName":"Stop"})", "antigravity",
       "{\"decision\":\"allow\"}\n"},
  };
  for (const auto& c : cases) {
    // An event left by the previous case would break the count of one below. Removing the whole
    // folder also makes the program create it again for the next case.
    std::filesystem::remove_all(default_inbox());
    const auto r = run(c.args, c.name == "devnull" ? "</dev/null" : payload_file(c.input));
    ASSERT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.answer) << c.name;
    const auto files = inbox();
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(Json::parse(test_support::read_file(files[0]))["source"], c.source) << c.name;
  }
}

TEST_F(BridgeProcessTest, BadInputFailsWithOneLineAndNoFile) {
  // 64u << 20 is 67108864 letters, and the JSON around them adds 13 bytes. That is about eight
  // times the 8388608 bytes named in the expected message, and the text is valid JSON, so size is
  // the reason for the refusal.
  std::string huge = R"({"prompt":")" + std::string(64u << 20, 'x') + "\"}";
  struct Case {
    std::string name, args, redirect, err;
  };
  // Each case carries one fault: the two usage cases have a good payload, and the others have good
  // arguments. "<&-" starts the program with descriptor 0 closed, hence the system's text for a
  // bad descriptor.
  const Case cases[] = {
      {"no arguments", "", payload_file("{}"), "quillmoth-bridge: " + std::string(kUsage) + "\n"},
      {"capital Emit", "Emit --source codex", payload_file("{}"), "quillmoth-bridge: " + std::string(kUsage) + "\n"},
      {"closed stdin", "emit --source codex", "<&-", "quillmoth-bridge: Bad file descriptor\n"},
      {"64 MB", "emit --source codex", payload_file(huge, "huge.json"),
       "quillmoth-bridge: stdin payload is larger than 8388608 bytes\n"},
      {"not JSON", "emit --source codex", payload_file("hello"),
       "quillmoth-bridge: stdin json: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'h'\n"},
      {"array", "emit --source codex", payload_file("[1,2]"), "quillmoth-bridge: stdin json must be an object\n"},
      {"null", "emit --source codex", payload_file("null"), "quillmoth-bridge: stdin json must be an object\n"},
      {"invalid UTF-8", "emit --source codex", payload_file("{\"prompt\":\"caf\xE9\"}"),
       "quillmoth-bridge: stream did not contain valid UTF-8\n"},
      // The parser quotes the first byte of the mark it stopped at; the line stays UTF-8.
      {"mark after white space", "emit --source codex", payload_file("\xEF\xBB\xBF \xEF\xBB\xBF{}"),
       "quillmoth-bridge: stdin json: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: ' \xEF\xBF\xBD'\n"},
  };
  huge.clear();
  for (const auto& c : cases) {
    const auto r = run(c.args, c.redirect);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // This asks for no folder at all, not just an empty one: bad input has to be refused before
    // the inbox is created. A folder left by one case would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(default_inbox())) << c.name;
  }
}

TEST_F(BridgeProcessTest, SettingsProblemsFallBackToTheApplicationFolder) {
  // The redirection is reused for all three runs, since each shell opens the file afresh and reads
  // from its start. The inbox is not cleared between them, so the counts 1, 2 and 3 show that
  // every run added one event there.
  const std::string payload = payload_file(R"({"session_id":"s"})");
  // Missing settings.json.
  ASSERT_EQ(run("emit --source codex", payload).exit_status, 0);
  EXPECT_EQ(inbox().size(), 1u);
  // A settings.json that cannot be read as a file.
  std::filesystem::create_directories(app_dir() / "settings.json");
  ASSERT_EQ(run("emit --source codex", payload).exit_status, 0);
  EXPECT_EQ(inbox().size(), 2u);
  // A 300 MB file (sparse, so the test writes little) naming another folder: not read,
  // said on standard error before the usual line.
  std::filesystem::remove(app_dir() / "settings.json");
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\"cacheDirectory\":\"" + (root() / "big").string() + "\""));
  // 300u << 20 is 314572800 bytes, far above the 1048576 in the message. The settings text stays
  // at the front, so a reader that took just the beginning would find the other folder's name; the
  // last check shows that folder was not made.
  std::filesystem::resize_file(app_dir() / "settings.json", 300u << 20);
  const auto r = run("emit --source codex", payload);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(inbox().size(), 3u);
  EXPECT_TRUE(r.err.starts_with("quillmoth-bridge: " + (app_dir() / "settings.json").string() +
                                " is larger than 1048576 bytes and was not read; using the application folder\n"
                                "quillmoth-bridge: wrote " + default_inbox().string()))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(root() / "big"));
}

TEST_F(BridgeProcessTest, ConfiguredCacheDirectoryIsCreatedAndUsed) {
  // Neither "new" nor "cache dir" exists yet, so both levels must be created. The setting wraps
  // the path in two spaces on each side: those have to be trimmed, while the space inside the name
  // has to stay.
  const auto cache = root() / "new" / "cache dir";
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\n  \"cacheDirectory\": \"  " + cache.string() +
                                                         "  \",\n  \"theme\": \"dark\"\n"));
  const auto r = run("emit --source gemini-cli --event task.started", payload_file("{}"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto files = test_support::files_in(cache / "inbox");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r.err, "quillmoth-bridge: wrote " + files[0].string() + "\n");
  EXPECT_TRUE(inbox().empty());
}

// No cache directory is configured here, so there is no second place to fall back to. The agent
// gets no {} for an event that was not stored.
TEST_F(BridgeProcessTest, InboxThatCannotBeCreatedIsReportedWithoutAnAnswer) {
  test_support::write_file(default_inbox(), "a file where a folder should be");
  const auto r = run("emit --source codex --event task.completed", payload_file(R"({"session_id":"s"})"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillmoth-bridge: Not a directory\n");
}

// A configured folder that the application would not take (here: no folder can be made
// under a file) leaves the event where the application then reads: its own inbox.
TEST_F(BridgeProcessTest, ARefusedCacheDirectoryStillDeliversToTheApplicationFolder) {
  test_support::write_file(root() / "blocker", "a file where a folder should be");
  const auto cache = root() / "blocker" / "cache";
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\"cacheDirectory\":\"" + cache.string() + "\""));
  const auto r = run("emit --source codex --event task.completed", payload_file(R"({"session_id":"s"})"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(inbox().size(), 1u);
  // The refusal comes before the usual line, and the exit status stays 0 because the event was
  // delivered. Indexing the inbox is valid here because the count of one was asserted above.
  EXPECT_EQ(r.err, "quillmoth-bridge: the cache directory " + cache.string() +
                       " was not used (缓存目录不可用：该路径不是一个文件夹。请选择一个文件夹。); using the application "
                       "folder\nquillmoth-bridge: wrote " + inbox()[0].string() + "\n");
}

TEST_F(BridgeProcessTest, AnAgentThatStopsReadingStillGetsItsEventDelivered) {
  int out[2];
  // The read end must be closed before the spawn. If the child inherited it, the pipe would still
  // have a reader and the write of the answer would succeed.
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // nobody will read the answer
  const std::string input = (work_ / "in.json").string();
  test_support::write_file(input, R"({"hook_event_name":"Stop"})");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a test runner that ignores SIGPIPE would hide
  // the problem. Resetting it to the default means an unhandled write to the broken pipe kills the
  // child. The set takes effect through the POSIX_SPAWN_SETSIGDEF flag below.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string bin = test_support::bridge_binary();
  const char* argv[] = {bin.c_str(), "emit", "--source", "codex", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGPIPE makes WIFEXITED false, so this tells a killed program from one that exited
  // with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(BridgeProcessTest, TwoHundredConcurrentRunsLeaveTwoHundredCompleteFiles) {
  constexpr int kRuns = 200;
  std::vector<test_support::StartedShell> started;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "p" + std::to_string(i) + ".json";
    // The prompt is one line of 2000 equal letters, cycling through the alphabet: run 0 uses 'a',
    // run 27 uses 'b'. The title keeps 80 of them, as checked at the end.
    const std::string redirect = payload_file(
        R"({"session_id":"s)" + std::to_string(i) + R"(","hook_event_name":"Stop","timestamp":"t","prompt":")" +
            std::string(2000, 'a' + i % 26) + "\"}",
        name);
    const std::string script = test_support::shell_quote(test_support::bridge_binary()) +
                               " emit --source codex --event task.completed " + redirect;
    // All shells are started before any is waited for, which lets the runs overlap and compete for
    // file names in one inbox.
    started.push_back(test_support::start_shell(script, work_, "c" + std::to_string(i)));
  }
  int succeeded = 0;
  for (const auto& s : started) {
    const auto r = test_support::finish_shell(s);
    // A failed run is recorded without leaving the loop, so the remaining shells are still waited
    // for.
    if (r.exit_status == 0 && r.out == "{}\n") ++succeeded;
    else ADD_FAILURE() << "exit " << r.exit_status << ": " << r.err;
  }
  EXPECT_EQ(succeeded, kRuns);

  std::set<std::string> sessions;
  // The listing includes temporaries, so a leftover one fails the name check and a half-written
  // file fails to parse. The set drops repeats: 200 distinct sessions mean no run overwrote
  // another's event.
  for (const auto& file : inbox()) {
    ASSERT_TRUE(std::regex_match(file.filename().string(), kEventFileName)) << file;
    auto doc = parse_json_text(test_support::read_file(file));
    ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error();
    sessions.insert((*doc)["session_id"].get<std::string>());
    EXPECT_EQ((*doc)["title"].get<std::string>().size(), 80u);
  }
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace quillmoth::bridge
