// The WorkBuddy monitor without sleeping: the transcript filter, the start step, the
// start-up read, live reads fed by hand, settling on an injected clock, the switch, a
// read that fails part-way and a store that refuses an event.
#include "monitors/workbuddy/workbuddy_monitor.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/util/log.h"
#include "workbuddy_test_fixture.h"
#include "fake/directory_watcher_fake.h"
#include "fake/known_folders_fake.h"
#include "tasks/agent_homes.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeKind;
using platform::ChangeNotice;
using testing::kSessionA;
using testing::kSessionB;
using testing::RecordingStore;
using testing::wb_answer;
using testing::wb_call;
using testing::wb_user;
using testing::WorkBuddyHome;

// The tests pass instants counted from this one into the monitor, so settling is checked without
// waiting.
const MonotonicTime t0 = MonotonicTime{} + 1h;

TEST(WorkBuddyMonitor, TranscriptFilter) {
  fs::path dir = quillmoth::testing::test_root() / "p";
  fs::create_directories(dir);
  // The rejected names each break one rule. The one ending in a hyphen still has 32 digits, four
  // hyphens and 36 characters, but the hyphens stand in the wrong places. For ".jsonl" the
  // filesystem library sees a stem and no extension.
  struct Case {
    std::string name;
    bool transcript;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e.jsonl", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.jsonl", true},
      {"0f8fad5bd9cb469fa16570867728950e.jsonl", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}.jsonl", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e.jsonl", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e.json", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e.JSONL", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g.jsonl", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950.jsonl", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e-.jsonl", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e.jsonl", false},
      {"notes.jsonl", false},
      {".jsonl", false},
  };
  for (const auto& c : cases) {
    // The file is created before the check, so a rejected name fails by its form and not because
    // the file is missing.
    quillmoth::testing::write_file(dir / c.name, "");
    EXPECT_EQ(is_workbuddy_transcript(dir / c.name), c.transcript) << c.name;
  }
  EXPECT_FALSE(is_workbuddy_transcript(dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl"));  // no such file
  // The same valid name is now a directory, so only the file type can reject it.
  fs::create_directories(dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl");
  EXPECT_FALSE(is_workbuddy_transcript(dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl"));
}

TEST(WorkBuddyMonitor, StartStep) {
  platform::FakeKnownFolders folders;
  EXPECT_FALSE(workbuddy_projects_dir(folders));
  folders.home = "/home/u";
  EXPECT_EQ(workbuddy_projects_dir(folders), fs::path("/home/u/.workbuddy/projects"));
  folders.vars["WORKBUDDY_HOME"] = "";
  EXPECT_EQ(workbuddy_projects_dir(folders), fs::path("projects"));

  RecordingStore store;
  platform::FakeDirectoryWatchers watchers;
  WorkBuddyHome home;
  folders.vars["WORKBUDDY_HOME"] = (home.root() / "absent").string();
  auto none = start_workbuddy_monitor(folders, watchers, testing::workbuddy_services(store));
  // The outer result is a success and the pointer inside is null: an absent folder is not an
  // error, and nothing gets watched.
  ASSERT_TRUE(none && !*none);
  EXPECT_TRUE(watchers.watched().empty());

  folders.vars["WORKBUDDY_HOME"] = home.root().string();
  watchers.create_error = "too many instances";
  auto failed = start_workbuddy_monitor(folders, watchers, testing::workbuddy_services(store));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "too many instances");
  // With the error cleared, the same folder starts normally, which shows that the failed attempt
  // left nothing in the way.
  watchers.create_error.reset();

  auto started = start_workbuddy_monitor(folders, watchers, testing::workbuddy_services(store));
  ASSERT_TRUE(started && *started);
  // One entry after three starts: neither the absent folder nor the failed creation recorded a
  // watch.
  ASSERT_EQ(watchers.watched().size(), 1u);
  EXPECT_EQ(watchers.watched()[0], std::make_pair(home.projects(), true));
  (*started)->stop();
}

// Five transcripts cover the start-up cases: a running turn, a stale one, a finished one, a file
// directly in the projects folder and a file one folder too deep.
TEST(WorkBuddyMonitor, StartUpReadAnnouncesOnlyTurnsStillRunning) {
  WorkBuddyHome home;
  RecordingStore store;
  const std::string running = "11111111-1111-4111-8111-111111111111", old = "22222222-2222-4222-8222-222222222222",
                    done = "33333333-3333-4333-8333-333333333333", flat = "44444444-4444-4444-8444-444444444444",
                    deep = "55555555-5555-4555-8555-555555555555";
  WorkBuddyHome::append(home.transcript("p1", running), wb_user("u-7", "Fix the build", "s-run") + wb_call("f1"));
  WorkBuddyHome::append(home.transcript("p1", old), wb_user("u-1", "Old work", "s-old") + wb_call("f1"));
  // One hour past the 24 hour limit, so the open turn in this transcript is stale.
  WorkBuddyHome::age(home.transcript("p1", old), 25h);
  WorkBuddyHome::append(home.transcript("p2", done), wb_user("u-2", "Done work", "s-done") + wb_answer("a", "completed"));
  WorkBuddyHome::append(home.projects() / (flat + ".jsonl"), wb_user("u-3", "Flat", "s-flat"));
  WorkBuddyHome::append(home.projects() / "p3" / "sub" / (deep + ".jsonl"), wb_user("u-4", "Deep", "s-deep"));

  // Only the steady clock is injected. The wall clock stays real because staleness compares it
  // with the modification times of real files.
  WorkBuddyMonitor monitor(home.projects(), testing::workbuddy_services(store), [] { return t0; });
  monitor.bootstrap();
  // The activity line after the prompt brings no progress event, since the quiet read adds no
  // records; the one event comes from the turn left open.
  EXPECT_EQ(store.event_ids("s-run"), std::vector<std::string>{"workbuddy-monitor:s-run:u-7:started:u-7-bootstrap"});
  // The start time is the prompt's own timestamp, not the moment of the start-up read.
  EXPECT_EQ(store.task("s-run")->started_at, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(store.task("s-run")->title, "Fix the build");
  EXPECT_TRUE(store.event_ids("s-old").empty());
  EXPECT_TRUE(store.event_ids("s-done").empty());
  // The running, stale and finished transcripts have cursors; the flat and the deep one were not
  // read.
  EXPECT_EQ(monitor.cursors().size(), 3u);
  // A stale turn is not announced, yet it stays open in the cursor, so lines added later can still
  // report on it.
  EXPECT_TRUE(monitor.cursors().find(home.transcript("p1", old))->open_turn);
  auto closed = monitor.cursors().find(home.transcript("p2", done));
  // The completion was taken without an event and closed the turn, so a later flush finds nothing
  // to announce.
  EXPECT_FALSE(closed->open_turn || closed->pending_completion);
  EXPECT_FALSE(monitor.cursors().find(home.projects() / (flat + ".jsonl")));

  // Files outside the one-level layout are read from their start once they change.
  monitor.on_notice({ChangeKind::modify, {home.projects() / "p3" / "sub" / (deep + ".jsonl")}, {}}, t0);
  EXPECT_EQ(store.event_ids("s-deep"), std::vector<std::string>{"workbuddy-monitor:s-deep:u-4:started:u-4"});
  // The live read of the same prompt gives an id of its own.
  WorkBuddyHome::append(home.transcript("p1", running), wb_answer("a-9", "completed"));
  // The cursor already stands behind the prompt and the call, so this read sees the answer alone
  // and attaches it to the turn kept from the start-up read.
  monitor.on_notice({ChangeKind::modify, {home.transcript("p1", running)}, {}}, t0);
  monitor.flush_settled_workbuddy_turns(t0 + 1500ms);
  // The last part of the id is the line that caused the event, here the answer a-9, while u-7
  // still names the turn.
  EXPECT_EQ(store.event_ids("s-run").back(), "workbuddy-monitor:s-run:u-7:completed:a-9");
  EXPECT_EQ(store.task("s-run")->status, TaskStatus::completed);
}

// The time given with a notice becomes the time a completion was noted, and the time given to the
// flush decides whether it has stood long enough.
TEST(WorkBuddyMonitor, CompletionsSettleAfterOneAndAHalfSeconds) {
  WorkBuddyHome home;
  RecordingStore store;
  WorkBuddyMonitor monitor(home.projects(), testing::workbuddy_services(store));
  fs::path a = home.transcript("p", kSessionA), b = home.transcript("q", kSessionB);
  auto changed = [&](const fs::path& p, MonotonicTime at) { monitor.on_notice({ChangeKind::modify, {p}, {}}, at); };

  WorkBuddyHome::append(a, wb_user("u1", "One", "s-1") + wb_call("f1") + wb_answer("a1", "completed"));
  changed(a, t0);
  // The completed answer is in the same read but only becomes a pending completion, so it adds no
  // third broadcast.
  EXPECT_EQ(store.broadcasts, 2);  // started, progress
  // Noted at t0, the completion is one millisecond short here and due at exactly 1500 ms in the
  // next flush: the limit is inclusive.
  monitor.flush_settled_workbuddy_turns(t0 + 1499ms);
  EXPECT_EQ(store.task("s-1")->status, TaskStatus::running);
  monitor.flush_settled_workbuddy_turns(t0 + 1500ms);
  EXPECT_EQ(store.task("s-1")->status, TaskStatus::completed);
  EXPECT_EQ(store.task("s-1")->summary, "Done.");
  EXPECT_EQ(store.broadcasts, 3);

  // A second transcript of the same session reports on the same task; an activity line
  // before the completion settles keeps the turn going.
  WorkBuddyHome::append(b, wb_user("u2", "Two", "s-1", 1700000100000) + wb_answer("a2", "success"));
  // This leaves a completion pending since t0 + 2s, which would be due at t0 + 3.5s.
  changed(b, t0 + 2s);
  WorkBuddyHome::append(b, wb_call("f2"));
  changed(b, t0 + 3s);
  // Eight seconds after the answer the flush still finds nothing, because the activity line
  // withdrew the pending completion.
  monitor.flush_settled_workbuddy_turns(t0 + 10s);
  EXPECT_EQ(store.task("s-1")->status, TaskStatus::running);
  EXPECT_EQ(store.task("s-1")->title, "Two");

  // Removal, access and other notices change nothing; the cursor stays.
  fs::remove(b);
  monitor.on_notice({ChangeKind::remove, {b}, {}}, t0 + 11s);
  monitor.on_notice({ChangeKind::access, {a}, {}}, t0 + 11s);
  EXPECT_TRUE(monitor.cursors().find(b));
  // Read again from a truncated file: the same ids, nothing new stored.
  int before = store.broadcasts;
  // The file is now shorter than the cursor's offset, so the next read starts over with a fresh
  // cursor and produces the started event of u1 a second time.
  quillmoth::testing::write_file(a, wb_user("u1", "One", "s-1"));
  changed(a, t0 + 12s);
  EXPECT_EQ(store.broadcasts, before);
}

TEST(WorkBuddyMonitor, TheSwitchAndTheSessionGateEveryRecord) {
  WorkBuddyHome home;
  RecordingStore store;
  store.switch_on = false;
  WorkBuddyMonitor monitor(home.projects(), testing::workbuddy_services(store));
  fs::path a = home.transcript("p", kSessionA);
  WorkBuddyHome::append(a, wb_user("u1", "One"));
  monitor.on_notice({ChangeKind::create, {a}, {}}, t0);
  // The switch is asked before the store, so not even a refused apply is counted.
  EXPECT_EQ(store.applies, 0);
  // Switched on later, the lines already passed do not come back.
  store.switch_on = true;
  // The first read moved the cursor past the prompt although its record was dropped, so this read
  // finds no new line.
  monitor.on_notice({ChangeKind::modify, {a}, {}}, t0);
  EXPECT_EQ(store.applies, 0);
  // Without a session id nothing is applied either.
  fs::path b = home.transcript("p", kSessionB);
  WorkBuddyHome::append(b, nlohmann::json{{"type", "message"}, {"role", "user"}, {"id", "u"}, {"timestamp", 1},
                                          {"content", "no session"}}.dump() + "\n");
  // The new name of a renamed file is read like a modified one.
  monitor.on_notice({ChangeKind::rename_to, {b}, {}}, t0);
  EXPECT_EQ(store.applies, 0);
  // Only applying depends on the session id; the cursor follows the turn all the same.
  EXPECT_EQ(monitor.cursors().find(b)->open_turn->title, "no session");
}

TEST(WorkBuddyMonitor, ARecordReadBeforeAFailedReadIsNotLost) {
  WorkBuddyHome home;
  RecordingStore store;
  WorkBuddyMonitor monitor(home.projects(), testing::workbuddy_services(store));
  fs::path a = home.transcript("p", kSessionA);
  WorkBuddyHome::append(a, wb_user("u1", "One") + wb_call("f1"));
  // The disk fails after the first line: the read reports it with what it had read.
  monitor.set_reader([](const fs::path& path, WorkBuddyCursor& cursor, WorkBuddyReadMode mode, MonotonicTime now) {
    // The real reader handles both lines, and the lines below wind its result back to the state
    // after the first. Records, offset and turn have to agree, or the next read would repeat or
    // lose something.
    WorkBuddyRead read = parse_workbuddy_record(path, cursor, mode, now);
    read.records.resize(1);
    cursor.offset = wb_user("u1", "One").size();
    // The call line had set this flag. Left set, it would make the next read treat progress as
    // already sent, and the event expected at the end would not come.
    cursor.open_turn->progress_sent = false;
    read.error = "Input/output error";
    return read;
  });
  std::vector<log::Record> logged;
  auto old = log::set_sink([&](const log::Record& r) { logged.push_back(r); });
  // The deferred read is logged at debug, below the info level that the test puts back afterwards.
  log::set_min_level(log::Level::debug);
  monitor.on_notice({ChangeKind::modify, {a}, {}}, t0);
  log::set_min_level(log::Level::info);
  log::set_sink(old);
  // The started event is applied although the same read returned an error.
  EXPECT_EQ(store.event_ids("s-1"), std::vector<std::string>{"workbuddy-monitor:s-1:u1:started:u1"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "WorkBuddy JSONL read deferred");
  EXPECT_EQ(logged[0].level, log::Level::debug);
  // The next change reads on from where the failed read stopped.
  monitor.set_reader(parse_workbuddy_record);
  monitor.on_notice({ChangeKind::modify, {a}, {}}, t0);
  EXPECT_EQ(store.event_ids("s-1").back(), "workbuddy-monitor:s-1:u1:progress:f1");
}

TEST(WorkBuddyMonitor, UnreadableTranscriptsAndRefusedEvents) {
  WorkBuddyHome home;
  RecordingStore store;
  fs::path a = home.transcript("p", kSessionA);
  WorkBuddyHome::append(a, wb_user("u1", "One"));
  WorkBuddyMonitor monitor(home.projects(), testing::workbuddy_services(store));
  monitor.set_reader([](const fs::path&, WorkBuddyCursor&, WorkBuddyReadMode, MonotonicTime) {
    // No records and an error, as when the file cannot be opened; the cursor is left untouched.
    return WorkBuddyRead{{}, Error::from_errno(EACCES)};
  });
  std::vector<log::Record> logged;
  auto old = log::set_sink([&](const log::Record& r) { logged.push_back(r); });
  log::set_min_level(log::Level::debug);
  monitor.bootstrap();
  // Without a cursor, the next change reads the transcript from its first line, which the second
  // half of this test relies on.
  EXPECT_FALSE(monitor.cursors().find(a));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "WorkBuddy bootstrap read skipped");
  EXPECT_EQ(logged[0].fields[1].value, a.string());

  // The store refuses the event: a warning with its id; the monitor goes on.
  monitor.set_reader(parse_workbuddy_record);
  {
    // The table is dropped under the store's lock. The braces release it before the notice below,
    // whose event is applied under that lock.
    std::lock_guard lock(store.mutex());
    ASSERT_TRUE(store.store().db().exec("DROP TABLE tasks;"));
  }
  // No cursor exists, so the prompt is read live from the start and its started event reaches the
  // store, which can no longer write it.
  monitor.on_notice({ChangeKind::modify, {a}, {}}, t0);
  log::set_min_level(log::Level::info);
  log::set_sink(old);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].message, "WorkBuddy monitor event failed");
  EXPECT_EQ(logged[1].level, log::Level::warn);
  EXPECT_EQ(logged[1].fields[1].key, "event_id");
  EXPECT_EQ(logged[1].fields[1].value, "workbuddy-monitor:s-1:u1:started:u1");
  // A broadcast follows only a task that was written.
  EXPECT_EQ(store.broadcasts, 0);
  // An error notice without paths must still be taken calmly after the failure. The sink is
  // already restored, so its log record is not counted here.
  monitor.on_notice({ChangeKind::any, {}, std::string("queue overflowed")}, t0);
}

}  // namespace
}  // namespace quillmoth::monitors
