// Starting another program with a pipe on its standard input, feeding it and waiting
// for it with a time bound. One port so tests can script children; Linux uses posix_spawn.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  // Standard output and standard error go nowhere when true; else they are inherited.
  bool discard_output = true;
};

// A started child. Destroying it closes our ends of its pipes and lets the child run
// on (it is reaped in the background, never left as a zombie).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes all bytes to the child's standard input. Fails with the system's reason
  // (a child that already closed its input gives an error, never a signal).
  virtual Status write_stdin(std::string_view bytes) = 0;
  // Closes the child's standard input so it sees the end of its input.
  virtual void close_stdin() = 0;
  // Waits at most `timeout` for the child to end. Gives its exit status (128 + signal
  // number when a signal ended it), none when it is still running at the deadline,
  // or an error when waiting itself failed.
  virtual Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) = 0;
  // Ends the child at once and reaps it.
  virtual void kill() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program with a pipe on its standard input, the caller's environment
  // and working folder. Fails with the system's reason when it cannot be started.
  virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) = 0;
};

// The real launcher of this platform; the run sequence makes one and hands it down.
std::shared_ptr<ProcessLauncher> make_system_process_launcher();

}  // namespace quillmoth::platform
