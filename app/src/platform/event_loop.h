// The shell's event loop: run on the main thread until quit, and closures queued for it
// from any thread.
#pragma once

#include <functional>

namespace quillmoth::platform {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs the loop on the calling (main) thread until quit(); gives the exit code.
  virtual int run() = 0;
  virtual void quit(int exit_code = 0) = 0;
  // Queues a closure for the main thread. Safe from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
};

}  // namespace quillmoth::platform
