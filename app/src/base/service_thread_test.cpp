/*
 * Runs real threads through ServiceThread and checks their names, the two ways of driving them and
 * how they stop. Results come back through promises, atomics or a locked Trace, since they are
 * written on the service thread and read on the test's. Timing checks use wide limits, so that a
 * slow machine does not fail them.
 */
#include "base/service_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillmoth {
namespace {
using namespace std::chrono_literals;

std::string own_name() {
  // The zeroed buffer is longer than the 16 bytes Linux needs, and yields an empty name if the
  // call fails.
  char buffer[32] = {};
  ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(ServiceThread, NamesItsThreadCutToWhatTheSystemKeeps) {
  // The second name fills the 15 bytes exactly and must stay whole; the third loses everything
  // after its fifteenth byte.
  const std::pair<std::string_view, std::string> cases[] = {
      {"qm-test", "qm-test"},
      {"qm-exactly-15ch", "qm-exactly-15ch"},
      {"quillmoth-antigravity-usage", "quillmoth-antig"},
  };
  for (const auto& [given, kept] : cases) {
    std::promise<std::string> seen;
    ServiceThread thread;
    ASSERT_TRUE(thread.start(given, [&](std::stop_token) { seen.set_value(own_name()); }));
    // get() waits until the body has run, so the name compared is the one the thread read of
    // itself.
    EXPECT_EQ(seen.get_future().get(), kept) << given;
  }
  // One of several alike keeps its number whole.
  std::promise<std::string> numbered;
  std::jthread([&] {
    // "-12" takes 3 of the 15 bytes, which leaves 12 for "qm-usage-par".
    name_this_thread("qm-usage-parse", 12);
    numbered.set_value(own_name());
  }).join();
  EXPECT_EQ(numbered.get_future().get(), "qm-usage-par-12");
}

// Name -> how many threads of this process carry it.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    // A thread that ends during the walk can no longer be read and is left out of the count.
    if (std::getline(in, name)) ++out[name];
  }
  return out;
}

// A new thread starts with the name of the thread that made it and named itself only once
// it ran, which on a busy machine may be a while: a list of the process's threads then
// showed two alike. Pinned to the one processor of the thread that starts it, the new
// thread cannot run before start() returns.
TEST(ServiceThread, ANewThreadCarriesItsOwnNameAsSoonAsItIsStarted) {
  // A new thread inherits its maker's processor affinity, which is what keeps `started` on the
  // same one. The pin and the name are set on a thread made for this, so they do not stay with the
  // test runner.
  std::jthread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    name_this_thread("qm-starter");
    ServiceThread started;
    ASSERT_TRUE(started.start("qm-started", [](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }));
    // The list is taken before stop(), since a joined thread has no entry any more.
    auto names = thread_names();
    started.stop();
    EXPECT_EQ(names["qm-starter"], 1);
    EXPECT_EQ(names["qm-started"], 1);
  }).join();
}

TEST(ServiceThread, StopIsSafeTwiceAndAStoppedThreadRunsAgain) {
  ServiceThread thread;
  thread.stop();  // never started
  std::atomic<int> bodies = 0;
  auto body = [&](std::stop_token stop) {
    // The count goes up before the token is looked at, so a stop that overtakes the start still
    // leaves one body counted.
    ++bodies;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(thread.start("qm-test", body));
  EXPECT_TRUE(thread.running());
  thread.stop();
  thread.stop();
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(bodies, 1);
  // stop() leaves an empty jthread behind, so start() makes a new thread here and does not return
  // early.
  ASSERT_TRUE(thread.start("qm-test", body));
  thread.stop();
  EXPECT_EQ(bodies, 2);
}

TEST(ServiceThread, PassesRunAtOnceAndAStopCutsTheLongPauseShort) {
  ServiceThread thread;
  std::promise<void> first;
  std::atomic<int> passes = 0;
  // With a pause of an hour, a stop that waited it out would hang the test; the count of 1 shows
  // that the stop starts no further pass.
  ASSERT_TRUE(thread.start_passes("qm-test", std::chrono::hours(1), [&](std::stop_token) {
    if (passes++ == 0) first.set_value();
  }));
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  const auto before = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(passes, 1);
}

TEST(ServiceThread, PassesRepeatAfterTheInterval) {
  ServiceThread thread;
  std::promise<void> third;
  std::atomic<int> passes = 0;
  // Passes go on after the third, and a second set_value would throw, hence the test for exactly
  // 3.
  ASSERT_TRUE(thread.start_passes("qm-test", 5ms, [&](std::stop_token) {
    if (++passes == 3) third.set_value();
  }));
  EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
}

// What a notice-driven thread did, in order.
struct Trace {
  std::mutex m;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(m);
    steps.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while the thread may still
  // add steps.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return steps;
  }
};

ChangeNotice notice_of(const std::string& path) { return {ChangeKind::create, {path}, {}}; }

TEST(ServiceThread, NoticesQueuedTogetherAreHandledInOneWakeAfterTheFirstStep) {
  auto queue = std::make_shared<NoticeQueue>();
  // All three are queued before the thread exists, so its first wait finds them together.
  for (const char* p : {"a", "b", "c"}) queue->push(notice_of(p));
  Trace trace;
  std::promise<void> done;
  NoticeHandlers h;
  h.first = [&] { trace.add("first"); };
  h.on_notice = [&](const ChangeNotice& n) { trace.add(n.paths.front().string()); };
  // A second wake would throw at set_value, so this also holds the loop to a single `after`.
  h.after = [&] {
    trace.add("after");
    done.set_value();
  };
  // Larger than the queue: the batch ends when the fourth pop, whose deadline is already due,
  // finds nothing.
  h.batch = 8;
  ServiceThread thread;
  ASSERT_TRUE(thread.start_notices("qm-test", queue, std::move(h)));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  thread.stop();
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "a", "b", "c", "after"}));
}

// Notices queued when the stop comes are handled, up to one batch, and `after` runs for
// them; with none queued the stop ends the loop without `after`.
TEST(ServiceThread, AStopHandlesTheNoticesQueuedByThenFirst) {
  // With a batch of 2, two notices fill it exactly, and of three the last stays in the queue.
  for (int queued : {0, 2, 3}) {
    auto queue = std::make_shared<NoticeQueue>();
    Trace trace;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    NoticeHandlers h;
    // Holds the thread before its first wait until the notices are queued and the stop is asked,
    // so the loop meets both at once.
    h.first = [&] { released.wait(); };
    h.on_notice = [&](const ChangeNotice& n) { trace.add(n.paths.front().string()); };
    h.after = [&] { trace.add("after"); };
    h.batch = 2;
    ServiceThread thread;
    ASSERT_TRUE(thread.start_notices("qm-test", queue, std::move(h)));
    for (int i = 0; i < queued; ++i) queue->push(notice_of(std::to_string(i)));
    // Only request_stop() will do here: stop() would join a thread that is still blocked in
    // `first`.
    thread.request_stop();
    release.set_value();
    thread.stop();
    const std::vector<std::string> expected =
        queued == 0 ? std::vector<std::string>{} : std::vector<std::string>{"0", "1", "after"};
    EXPECT_EQ(trace.get(), expected) << queued << " queued";
  }
}

TEST(ServiceThread, WithoutADeadlineTheThreadSleepsUntilANotice) {
  auto queue = std::make_shared<NoticeQueue>();
  std::atomic<int> wakes = 0;
  std::promise<void> woke;
  NoticeHandlers h;
  // on_notice is left empty; the notice is still taken from the queue and counts as a wake.
  h.after = [&] {
    if (wakes++ == 0) woke.set_value();
  };
  ServiceThread thread;
  ASSERT_TRUE(thread.start_notices("qm-test", queue, std::move(h)));
  // A fixed sleep is enough to show that nothing happens: a slow machine cannot make it fail
  // wrongly.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(wakes, 0);
  queue->push(notice_of("x"));
  ASSERT_EQ(woke.get_future().wait_for(10s), std::future_status::ready);
  const auto before = std::chrono::steady_clock::now();
  // The thread is asleep again with no time limit, so only the stop request can end its wait. The
  // queue is empty, so `after` does not run again and the count stays 1.
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(wakes, 1);
}

TEST(ServiceThread, ADeadlineWakesTheThreadWithoutANotice) {
  auto queue = std::make_shared<NoticeQueue>();
  std::atomic<int> notices = 0, wakes = 0;
  std::promise<void> twice;
  NoticeHandlers h;
  // Asked before every wait, so each wait gets a fresh 5 ms; a fixed time, once past, would no
  // longer make the loop pause.
  h.deadline = [] { return std::chrono::steady_clock::now() + 5ms; };
  h.on_notice = [&](const ChangeNotice&) { ++notices; };
  // Wakes continue until the stop, so the promise is set at exactly the second one.
  h.after = [&] {
    if (++wakes == 2) twice.set_value();
  };
  ServiceThread thread;
  ASSERT_TRUE(thread.start_notices("qm-test", queue, std::move(h)));
  EXPECT_EQ(twice.get_future().wait_for(10s), std::future_status::ready);
  thread.stop();
  EXPECT_EQ(notices, 0);
}

}  // namespace
}  // namespace quillmoth
