// The thread of a background service: started under a name the system's thread lists
// show, driven by passes (one now and again after every pause) or by notices (a queue fed
// by a directory watcher, with an optional deadline), and stopped by a stop request and a
// join. Every long-lived thread of the application runs on one of these, so that each is
// named, owned and joined the same way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/notice_queue.h"
#include "base/util/result.h"

namespace quillmoth {

// The system keeps at most this many bytes of a thread's name (Linux: 15 and the NUL).
inline constexpr std::size_t kThreadNameBytes = 15;

// Names the calling thread `name`, cut to kThreadNameBytes. A name the system refuses
// leaves the thread's name as it was; it is never an error.
void name_this_thread(std::string_view name);

// The same for one of several threads alike: `name`, "-" and `number`, the name cut so
// that the number stays whole ("qm-parse", 3 → "qm-parse-3").
void name_this_thread(std::string_view name, std::size_t number);

// On the calling thread: names it `name`, then runs `pass` at once and again after every
// `interval` until a stop is requested on `stop`. A pass under way is finished; the pause
// ends at once.
void run_passes_until_stopped(const std::stop_token& stop, std::string_view name, std::chrono::milliseconds interval,
                              const std::function<void(std::stop_token)>& pass);

// What a notice-driven service does on its thread (see ServiceThread::start_notices).
// Every member may be empty.
struct NoticeHandlers {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Once, on the thread, before the first wait.
  std::function<void()> first;
  // Asked before every wait: when the wait ends without a notice. None: the thread sleeps
  // until a notice comes or it is stopped.
  std::function<std::optional<TimePoint>()> deadline;
  // One notice taken from the queue.
  std::function<void(const ChangeNotice&)> on_notice;
  // After every wake that was not a stop: the notices taken, or the deadline passed.
  std::function<void()> after;
  // How many notices one wake takes at most (those queued already, without waiting),
  // before `after` runs once for all of them.
  int batch = 1;
};

class ServiceThread {
 public:
  using Body = std::function<void(std::stop_token)>;

  ServiceThread() = default;
  // stop().
  ~ServiceThread() { stop(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Starts a thread that names itself `name` (cut to kThreadNameBytes) and runs `body`
  // with the thread's stop token; the body should return soon after a stop is requested.
  // Does nothing while a thread runs. Fails with the system's text when no thread can be
  // made.
  Status start(std::string_view name, Body body);

  // start() with run_passes_until_stopped: `pass` at once and after every `interval`.
  Status start_passes(std::string_view name, std::chrono::milliseconds interval, Body pass);

  // start() with a loop over `queue`: `handlers.first`, then for ever: wait for a notice
  // until `handlers.deadline()` (none: no time limit), hand every notice taken (up to
  // `handlers.batch`) to `on_notice`, then run `after`. A stop ends the wait at once and
  // the loop after the wake under way: the notices queued by then, up to one batch, are
  // handled and `after` runs for them; later ones stay in the queue. With none queued
  // the loop ends without `after`.
  Status start_notices(std::string_view name, std::shared_ptr<NoticeQueue> queue, NoticeHandlers handlers);

  // Asks the thread to stop without waiting for it.
  void request_stop();
  // Asks the thread to stop and joins it. Safe when never started, and when called twice;
  // not from the thread itself.
  void stop();

  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace quillmoth
