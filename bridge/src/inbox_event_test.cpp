/*
 * Checks the inbox event from payload to published file. The first tests build events in memory
 * under a fixed clock and compare members, ids and serialised bytes; the later ones publish into a
 * test folder and look at names, modes and what remains after a failure. Because the clock and
 * process id are fixed, expected ids and file names can be written out in full, and two publishes
 * into one folder would aim at the same final name.
 */
#include "inbox_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "bridge_test_support.h"

namespace quillmoth::bridge {
namespace {

using test_support::IsolatedTest;

// 2025-01-02T03:04:06.123Z, pid 4242.
std::uint64_t fixed_ms() { return 1735787046123ull; }
std::uint32_t fixed_pid() { return 4242; }
// Supplies both parts of every generated name: make_unique_id("f", kFixed) is
// "f-1735787046123-4242".
const Clock kFixed{&fixed_ms, &fixed_pid};

// Parses with the library directly instead of parse_json_text, so a malformed payload throws and
// fails the test at once. The timestamp and session in the payload are separate from kFixed, which
// only supplies "occurredAt", fallback ids and file names.
Json event_for(const std::string& payload, std::string source = "codex",
               std::optional<std::string> type = std::nullopt, std::optional<std::string> title = std::nullopt) {
  return build_inbox_event(Json::parse(payload), source, type, title, kFixed);
}

// The cases sit on calendar edges: 2000 is a leap year because 400 divides it, while 2100 is not,
// so one millisecond after 2100-02-28T23:59:59.999Z must be 1 March. The last case is the final
// millisecond with a four-digit year.
TEST(Rfc3339, FormatsUtcWithMillisecondsAndZ) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1735787046123ull, "2025-01-02T03:04:06.123Z"},
      {951782400000ull, "2000-02-29T00:00:00.000Z"},  // leap day
      {4107542399999ull, "2100-02-28T23:59:59.999Z"},
      {253402300799999ull, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_ms(c.ms), c.text);
}

TEST(UniqueId, IsPrefixMillisecondsAndProcessId) {
  EXPECT_EQ(make_unique_id("evt", kFixed), "evt-1735787046123-4242");
  const Clock real = system_clock();
  // A millisecond count has 13 digits from 2001 until 2286, so the pattern holds for any sensible
  // system time.
  EXPECT_TRUE(std::regex_match(make_unique_id("f", real), std::regex(R"(f-\d{13}-\d+)")));
}

// Members come out in byte order of their keys, not in payload order. The prompt itself is left
// out; the title comes from the argument. The bytes end at the brace, without a line break.
TEST(InboxEvent, TheDocumentedExampleGivesExactlyTheseBytes) {
  const Json event = event_for(
      R"({"prompt":"Add a dark theme\nmore","timestamp":"2025-01-02T03:04:05Z","cwd":"C:\\work\\app",
          "session_id":"s1","hook_event_name":"Stop"})",
      "codex", "task.completed", "Add a dark theme");
  EXPECT_EQ(serialise_inbox_event(event).value(),
            "{\n"
            "  \"cwd\": \"C:\\\\work\\\\app\",\n"
            "  \"eventId\": \"hook:codex:s1:Stop:task.completed:2025-01-02T03:04:05Z\",\n"
            "  \"hook_event_name\": \"Stop\",\n"
            "  \"occurredAt\": \"2025-01-02T03:04:06.123Z\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"session_id\": \"s1\",\n"
            "  \"source\": \"codex\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05Z\",\n"
            "  \"title\": \"Add a dark theme\",\n"
            "  \"type\": \"task.completed\"\n"
            "}");
}

// The payload tries to set the bridge's own members. None of those keys is on the copy list, so
// "source" comes from the argument, and "type" and "title" stay absent because none was given. A
// conversation id alone is not enough for a hook id, hence the "evt" fallback.
TEST(InboxEvent, CopiesOnlyTheListedKeysAndKeepsItsOwnMembers) {
  const Json event = event_for(
      R"({"source":"fake","type":"fake","title":"fake","eventId":"fake","occurredAt":"fake",
          "schemaVersion":9,"prompt":"p","error":"e","other":1,
          "thread_id":1,"threadId":2,"thread-id":3,"conversation_id":"c","conversationId":"C",
          "workspace_roots":["/a","/b"],"project":{"z":1,"a":{"y":null,"b":true}},"fullyIdle":false})");
  EXPECT_EQ(event["source"], "codex");
  // The event is const, and operator[] on a const Json requires the key to exist, so absence has
  // to be asked with contains().
  EXPECT_FALSE(event.contains("type"));
  EXPECT_FALSE(event.contains("title"));
  EXPECT_FALSE(event.contains("prompt"));
  EXPECT_FALSE(event.contains("error"));
  EXPECT_FALSE(event.contains("other"));
  EXPECT_EQ(event["schemaVersion"], 1);
  EXPECT_EQ(event["eventId"], "evt-1735787046123-4242");
  // Similar keys show the byte order: "-" sorts before "I", and "I" before "_", which gives
  // "thread-id", "threadId", "thread_id". Nested objects are sorted as well, while arrays keep
  // their order.
  EXPECT_EQ(serialise_inbox_event(event).value(),
            "{\n"
            "  \"conversationId\": \"C\",\n"
            "  \"conversation_id\": \"c\",\n"
            "  \"eventId\": \"evt-1735787046123-4242\",\n"
            "  \"fullyIdle\": false,\n"
            "  \"occurredAt\": \"2025-01-02T03:04:06.123Z\",\n"
            "  \"project\": {\n"
            "    \"a\": {\n"
            "      \"b\": true,\n"
            "      \"y\": null\n"
            "    },\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"schemaVersion\": 1,\n"
            "  \"source\": \"codex\",\n"
            "  \"thread-id\": 3,\n"
            "  \"threadId\": 2,\n"
            "  \"thread_id\": 1,\n"
            "  \"workspace_roots\": [\n"
            "    \"/a\",\n"
            "    \"/b\"\n"
            "  ]\n"
            "}");
}

// The two integers are the largest unsigned and the smallest signed 64-bit values; passing either
// through a double would change its digits. In strings, control characters below 0x20 are escaped,
// but 0x7f and non-ASCII text are written as raw bytes.
TEST(InboxEvent, StringsAndNumbersAreWrittenInTheirFileForm) {
  const Json event = event_for(
      "{\"cwd\":\"\\u00e4\\u672a\\t\\\"\\\\\\u0001\\u001f\\u007f\\b\\f\\n\\r\",\"invocationNum\":18446744073709551615,"
      "\"executionNum\":-9223372036854775808,\"taskId\":1.5,\"task_id\":[],\"workspace\":{}}");
  const std::string bytes = serialise_inbox_event(event).value();
  EXPECT_NE(bytes.find("\"cwd\": \"\xC3\xA4\xE6\x9C\xAA\\t\\\"\\\\\\u0001\\u001f\x7f\\b\\f\\n\\r\""), std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"invocationNum\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(bytes.find("\"executionNum\": -9223372036854775808"), std::string::npos);
  EXPECT_NE(bytes.find("\"taskId\": 1.5"), std::string::npos);
  EXPECT_NE(bytes.find("\"task_id\": []"), std::string::npos);
  EXPECT_NE(bytes.find("\"workspace\": {}"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("}"));
}

// A "status" member blocks the mark by being present, even when null. The hook name is read from
// "hookEventName" whenever that key exists, so the number 5 there hides the valid "Stop" under the
// other key and no mark is made.
TEST(InboxEvent, StopWithErrorMarksStatusOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* payload;
    std::optional<Json> status;  // none: no "status" member
  };
  const Case cases[] = {
      {R"({"hookEventName":"STOP","error":"boom"})", Json("error")},
      {R"({"hook_event_name":"sToP","error":" x "})", Json("error")},
      {R"({"hookEventName":"Stop","error":"boom","status":null})", Json(nullptr)},
      {R"({"hookEventName":"Stop","error":"boom","status":"done"})", Json("done")},
      {R"({"hookEventName":"Stop","error":"  "})", std::nullopt},
      {R"({"hookEventName":"Stop","error":3})", std::nullopt},
      {R"({"hookEventName":5,"hook_event_name":"Stop","error":"boom"})", std::nullopt},
      {R"({"hookEventName":"Stops","error":"boom"})", std::nullopt},
      {R"({"hookEventName":"SessionEnd","error":"boom"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json event = event_for(c.payload);
    // A missing member yields "absent" and so fails the comparison, which keeps it distinct from a
    // status that is present but null.
    if (c.status) { EXPECT_EQ(event.value("status", Json("absent")), *c.status) << c.payload; }
    else EXPECT_FALSE(event.contains("status")) << c.payload;
  }
}

// Unlike the stop check, the id skips members that are not strings and tries the next spelling:
// session 7 gives way to "abc", and a null hook name to "H". Empty strings do count, so four empty
// parts leave "hook:codex::::". Parts are not escaped, as "a:b" shows. A missing or non-string
// timestamp, or no session, gives the "evt" id.
TEST(InboxEvent, EventIdUsesTheFirstStringMembersOrFallsBackToEvt) {
  struct Case {
    const char* payload;
    std::optional<std::string> type;
    const char* id;
  };
  const Case cases[] = {
      {R"({"sessionId":7,"session_id":"abc","hookEventName":"Stop","timestamp":"t"})", "x", "hook:codex:abc:Stop:x:t"},
      {R"({"conversationId":"c2","conversation_id":"c1","hook_event_name":"H","timestamp":"t"})", std::nullopt,
       "hook:codex:c1:H:lifecycle:t"},
      {R"({"session_id":"s","hookEventName":null,"hook_event_name":"H","timestamp":"t"})", std::nullopt,
       "hook:codex:s:H:lifecycle:t"},
      {R"({"session_id":"","hook_event_name":"","timestamp":""})", "", "hook:codex::::"},
      {R"({"session_id":"a:b","hook_event_name":"H","timestamp":"t"})", "y", "hook:codex:a:b:H:y:t"},
      {R"({"session_id":"s","hook_event_name":"H","timestamp":17})", std::nullopt, "evt-1735787046123-4242"},
      {R"({"session_id":"s","hook_event_name":"H"})", std::nullopt, "evt-1735787046123-4242"},
      {R"({"hook_event_name":"H","timestamp":"t"})", std::nullopt, "evt-1735787046123-4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_for(c.payload, "codex", c.type)["eventId"], c.id) << c.payload;
}

// A hook id is made from the event's own members, without clock or process id; only the "evt"
// fallback uses those.
TEST(InboxEvent, SameCallTwiceGivesTheSameId) {
  const char* payload = R"({"session_id":"s","hook_event_name":"Stop","timestamp":"t"})";
  EXPECT_EQ(event_for(payload)["eventId"], event_for(payload)["eventId"]);
}

class PublishTest : public IsolatedTest {};

// The name holds the time twice: once in front, from the publisher's own clock reading, and once
// inside the unique id. Mode 0600 is set when the temporary file is created and survives the
// rename.
TEST_F(PublishTest, WritesOneCompleteFileUnderTheTimedNameAndNoTemporary) {
  const Json event = event_for(R"({"cwd":"/w"})");
  const auto cache = (root() / "deep" / "cache").string();  // missing parents are made
  auto path = publish_inbox_event(event, cache, kFixed);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, cache + "/inbox/1735787046123-f-1735787046123-4242.json");
  EXPECT_EQ(test_support::read_file(*path), serialise_inbox_event(event).value());
  EXPECT_EQ(test_support::files_in(cache + "/inbox").size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Names planted in the inbox redirect nothing: a link at the temporary name earlier
// versions used and a link at the final name leave the file they point to as it was
// (the event replaces the final name's link), and an older leftover is the
// application's to adopt, so it stays.
TEST_F(PublishTest, PlantedLinksAndLeftoversRedirectNothing) {
  namespace fs = std::filesystem;
  const auto cache = root().string();
  const std::string name = cache + "/inbox/1735787046123-f-1735787046123-4242.json";
  const fs::path victim = root() / "victim";
  test_support::write_file(victim, "the user's own file");
  fs::create_directories(cache + "/inbox");
  // The publisher's temporary name has 16 hex digits before ".json.tmp", so it does not meet this
  // link.
  fs::create_symlink(victim, name + ".tmp");
  // A rename replaces the directory entry itself and does not follow a link there, so the victim
  // keeps its text.
  fs::create_symlink(victim, name);
  test_support::write_file(cache + "/inbox/1-f-1-1.json.tmp", "{\"left\":1}");
  auto path = publish_inbox_event(event_for("{}"), cache, kFixed);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(test_support::read_file(victim), "the user's own file");
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(test_support::read_file(name), serialise_inbox_event(event_for("{}")).value());
  EXPECT_TRUE(fs::is_symlink(name + ".tmp"));
  EXPECT_EQ(test_support::files_in(cache + "/inbox").size(), 3u);  // the event, the old link, the leftover
}

// The inbox and any folder made for it are 0700 whatever the umask; an inbox that is a
// link or another user's folder is not written to.
TEST_F(PublishTest, InboxIsPrivateAndOnlyTheUsersOwn) {
  namespace fs = std::filesystem;
  // With a mask of 0 nothing trims the requested modes, so a folder made with looser bits would
  // show. The old mask is put back before the first assertion, since a failing ASSERT leaves the
  // test early.
  const mode_t old_mask = ::umask(0);
  const auto cache = root() / "made" / "cache";
  auto made = publish_inbox_event(event_for("{}"), cache.string(), kFixed);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error();
  for (const fs::path& dir : {root() / "made", cache, cache / "inbox"}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }

  fs::create_directories(root() / "elsewhere");
  fs::create_directories(root() / "linked");
  // Making the folder reports that the name exists, which counts as success; the link is refused
  // only when the inbox is opened with O_NOFOLLOW and O_DIRECTORY.
  fs::create_directory_symlink(root() / "elsewhere", root() / "linked" / "inbox");
  auto linked = publish_inbox_event(event_for("{}"), (root() / "linked").string(), kFixed);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Not a directory");
  EXPECT_TRUE(test_support::files_in(root() / "elsewhere").empty());

  if (::geteuid() == 0) {  // only root can give a folder away
    fs::create_directories(root() / "foreign" / "inbox");
    // The owner is compared with the effective user, so even root, who could write there, is
    // refused.
    ASSERT_EQ(::chown((root() / "foreign" / "inbox").c_str(), 65534, 65534), 0);
    auto foreign = publish_inbox_event(event_for("{}"), (root() / "foreign").string(), kFixed);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), "the inbox folder " + (root() / "foreign" / "inbox").string() + " belongs to another user");
    EXPECT_TRUE(test_support::files_in(root() / "foreign" / "inbox").empty());
  }
}

// mkdir on "plainfile/inbox" fails with ENOTDIR. Only ENOENT makes the publisher go on to create
// parents, so this error is returned straight away.
TEST_F(PublishTest, AnInboxThatCannotBeMadeGivesTheSystemText) {
  test_support::write_file(root() / "plainfile", "x");
  auto r = publish_inbox_event(event_for("{}"), (root() / "plainfile").string(), kFixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory");
}

// The temporary file is created and written normally, then renameat refuses to put a file over a
// folder (EISDIR). That error must survive the clean-up calls that follow, which is why the
// publisher saves errno first.
TEST_F(PublishTest, ARenameThatFailsLeavesNothingBehind) {
  const auto cache = root().string();
  // A folder in the way of the final name makes the rename fail after the write.
  std::filesystem::create_directories(cache + "/inbox/1735787046123-f-1735787046123-4242.json/x");
  auto r = publish_inbox_event(event_for("{}"), cache, kFixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(test_support::files_in(cache + "/inbox").size(), 1u);  // only the folder in the way
}

}  // namespace
}  // namespace quillmoth::bridge
