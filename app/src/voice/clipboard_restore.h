// Putting the user's own clipboard text back shortly after a voice paste, once the
// application in front has had time to read the pasted text; each restore is one short
// thread, all of them joined at stop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace quillmoth::voice {

// Writes `saved` back when the clipboard still holds exactly `pasted`; something else,
// no text or an unreadable clipboard is left alone. Failures are ignored.
void restore_clipboard_later(platform::Clipboard& clipboard, const std::string& pasted, const std::string& saved);

class ClipboardRestorer {
 public:
  // `clipboard` outlives this object.
  explicit ClipboardRestorer(platform::Clipboard& clipboard,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(280));
  ~ClipboardRestorer();
  ClipboardRestorer(const ClipboardRestorer&) = delete;
  ClipboardRestorer& operator=(const ClipboardRestorer&) = delete;

  // Starts a "qm-clip-restore" thread that waits the delay and then runs
  // restore_clipboard_later. False when the thread could not be started or the
  // restorer is stopped.
  bool schedule(std::string pasted, std::string saved);
  // Waits until every scheduled restore has run.
  void wait_idle();
  // Ends restores that are still waiting, without restoring, and joins them.
  void stop();

 private:
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  platform::Clipboard& clipboard_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::vector<Job> jobs_;
  bool stopped_ = false;
};

}  // namespace quillmoth::voice
