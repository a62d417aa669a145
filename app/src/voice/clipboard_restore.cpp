/*
 * Runs each delayed clipboard restore on its own thread and keeps the threads in a job list
 * guarded by one mutex. Scheduling first clears out finished jobs, then adds a new one. Waiting
 * and stopping both take the whole list under the lock and join outside it, so a join does not
 * hold up other callers.
 */
#include "voice/clipboard_restore.h"

#include <condition_variable>
#include <system_error>

#include "base/service_thread.h"

namespace quillmoth::voice {

void restore_clipboard_later(platform::Clipboard& clipboard, const std::string& pasted, const std::string& saved) {
  auto now = clipboard.read_text();
  if (!now || *now != pasted) return;
  (void)clipboard.write_text(saved);
}

ClipboardRestorer::ClipboardRestorer(platform::Clipboard& clipboard, std::chrono::milliseconds delay)
    : clipboard_(clipboard), delay_(delay) {}

ClipboardRestorer::~ClipboardRestorer() { stop(); }

// Call with mutex_ held. A set flag means the thread has finished its restore, so the join here is
// brief.
void ClipboardRestorer::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ClipboardRestorer::schedule(std::string pasted, std::string saved) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([this, done, pasted = std::move(pasted), saved = std::move(saved)](std::stop_token stop) {
      name_this_thread("qm-clip-restore");
      // Local to this thread: they serve only as a sleep that a stop request can cut short.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock wait_lock(m);
      // Woken early only by stop(), which means the program is ending: no restore then.
      if (!cv.wait_for(wait_lock, stop, delay_, [] { return false; }) && !stop.stop_requested())
        restore_clipboard_later(clipboard_, pasted, saved);
      done->store(true);
    });
    jobs_.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ClipboardRestorer::wait_idle() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) j.thread.join();
}

void ClipboardRestorer::stop() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no job can be added after the list is taken. A
    // second call finds the list empty.
    stopped_ = true;
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) {
    j.thread.request_stop();
    j.thread.join();
  }
}

}  // namespace quillmoth::voice
