#include "base/service_thread.h"

#include <pthread.h>

#include <system_error>

#include "base/stop_wait.h"

namespace quillmoth {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kThreadNameBytes));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void name_this_thread(std::string_view name, std::size_t number) {
  const std::string suffix = "-" + std::to_string(number);
  const std::size_t room = kThreadNameBytes > suffix.size() ? kThreadNameBytes - suffix.size() : 0;
  name_this_thread(std::string(name.substr(0, room)) + suffix);
}

void run_passes_until_stopped(const std::stop_token& stop, std::string_view name, std::chrono::milliseconds interval,
                              const std::function<void(std::stop_token)>& pass) {
  name_this_thread(name);
  while (!stop.stop_requested()) {
    pass(stop);
    if (wait_or_stop(stop, interval)) break;
  }
}

namespace {

void run_notices(const std::stop_token& stop, NoticeQueue& queue, const NoticeHandlers& h) {
  if (h.first) h.first();
  for (;;) {
    std::optional<NoticeHandlers::TimePoint> deadline;
    if (h.deadline) deadline = h.deadline();
    // Once a stop is asked the pop waits no more, but still gives a notice already queued.
    auto notice = queue.pop(stop, deadline);
    if (!notice && stop.stop_requested()) return;
    if (notice) {
      if (h.on_notice) h.on_notice(*notice);
      for (int n = 1; n < h.batch; ++n) {
        auto more = queue.pop(stop, std::chrono::steady_clock::now());
        if (!more) break;
        if (h.on_notice) h.on_notice(*more);
      }
    }
    if (h.after) h.after();
    if (stop.stop_requested()) return;
  }
}

}  // namespace

Status ServiceThread::start(std::string_view name, Body body) {
  if (thread_.joinable()) return {};
  const std::string cut(name.substr(0, kThreadNameBytes));
  try {
    thread_ = std::jthread([cut, body = std::move(body)](std::stop_token stop) {
      name_this_thread(cut);
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // A new thread carries the name of the one that made it until it names itself, which on
  // a busy machine may be a while: named from here too, it shows its own name as soon as
  // start returns, not its maker's.
  ::pthread_setname_np(thread_.native_handle(), cut.c_str());
  return {};
}

Status ServiceThread::start_passes(std::string_view name, std::chrono::milliseconds interval, Body pass) {
  return start(name, [name = std::string(name), interval, pass = std::move(pass)](std::stop_token stop) {
    run_passes_until_stopped(stop, name, interval, pass);
  });
}

Status ServiceThread::start_notices(std::string_view name, std::shared_ptr<NoticeQueue> queue,
                                    NoticeHandlers handlers) {
  return start(name, [queue = std::move(queue), handlers = std::move(handlers)](std::stop_token stop) {
    run_notices(stop, *queue, handlers);
  });
}

void ServiceThread::request_stop() { thread_.request_stop(); }

void ServiceThread::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

}  // namespace quillmoth
