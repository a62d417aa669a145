// Codex rollout files read on a few worker threads ahead of the one thread that stores
// them: each file parsed from its start (parse_usage_log_lines with a fresh cursor) and
// handed back in list order, so the caller sees exactly what a parse of one file after
// the other would give, cursor included, while the next files are already being read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usage/usage_log_parser.h"
#include "base/util/result.h"

namespace quillmoth {

class UsageParseAhead {
 public:
  // Starts `threads` workers ("qm-parse-1", "qm-parse-2", ...) over the files whose `wanted` entry is
  // true; at most `window` parsed files wait for take() at any time (memory stays
  // bounded however long the list). `wanted` has one entry per file.
  UsageParseAhead(std::vector<std::string> files, std::vector<bool> wanted, std::size_t threads,
                  std::size_t window);
  // Stops the workers (a parse under way is finished first) and joins them; files not
  // taken are dropped.
  ~UsageParseAhead();
  UsageParseAhead(const UsageParseAhead&) = delete;
  UsageParseAhead& operator=(const UsageParseAhead&) = delete;

  // Waits for file `index` and gives what parse_usage_log_lines gave for it, or the text
  // of an exception it threw. Every wanted file is taken once, in rising order; a file
  // not wanted, or taken out of that order, gives an error.
  Result<ParsedUsage> take(std::size_t index);

  // Whether take(index) would give without waiting for a parse thread (also when there
  // are none: take() then reads the file itself); wait_ready waits up to `timeout` for it.
  bool ready(std::size_t index);
  bool wait_ready(std::size_t index, std::chrono::microseconds timeout);

  // The number of parse threads for this process: one fewer than the processors it may
  // run on (the storing thread has one), at least 1 and at most 8.
  static std::size_t default_threads();

 private:
  void work();

  std::vector<std::string> files_;  // paths as the system spells them
  std::vector<bool> wanted_;
  std::size_t window_;
  std::mutex mutex_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t refill_;  // room a waiting parse thread waits for: a part of the window
  std::condition_variable ready_;  // the file take() waits for was parsed
  std::condition_variable room_;   // there is room for `refill_` more files, or stopping
  // One slot per file the window holds, by the file's place among the wanted ones:
  // the files claimed and not yet taken are the next `claimed_waiting_` wanted files
  // after the ones taken, so no two of them share a slot.
  struct Slot {
    std::size_t index = 0;  // the file whose result this is
    std::optional<Result<ParsedUsage>> parsed;
  };
  std::vector<Slot> slots_;
  std::size_t next_ = 0;     // the next file a worker claims
  std::size_t claimed_ = 0;  // wanted files claimed so far
  std::size_t taken_ = 0;    // wanted files taken so far
  std::size_t next_take_ = 0;  // no wanted file before this one is left to take
  std::size_t claimed_waiting_ = 0;  // parsed or being parsed, not yet taken
  std::size_t room_waiters_ = 0;     // parse threads waiting on room_
  std::size_t awaited_ = kNone;      // the file take() waits for
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quillmoth
