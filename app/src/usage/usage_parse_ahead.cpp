/*
 * Parses the wanted files on worker threads while one thread takes the results in list order.
 * Workers claim files in rising order under mutex_, parse without it and put each result in a ring
 * of window_ slots, which take() empties in the same order. A full ring makes workers wait on
 * room_; a result not yet there makes the taking thread wait on ready_.
 */
#include "usage/usage_parse_ahead.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/service_thread.h"

namespace quillmoth {

namespace {

// An exception leaving a worker's thread function would end the process, so it becomes a failed
// result here.
Result<ParsedUsage> parse_whole(const std::string& path) {
  try {
    return parse_usage_log_lines(std::filesystem::path(path), TaskSource::codex, UsageCursor{});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// A window of 64 gives a refill_ of 8; a window below 16 gives 1. There are never more threads
// than wanted files.
UsageParseAhead::UsageParseAhead(std::vector<std::string> files, std::vector<bool> wanted,
                                 std::size_t threads, std::size_t window)
    : files_(std::move(files)),
      wanted_(std::move(wanted)),
      window_(std::max<std::size_t>(window, 1)),
      refill_(std::max<std::size_t>(window_ / 8, 1)) {
  wanted_.resize(files_.size(), false);
  // Sized before the first worker starts and not resized later, so workers may keep a reference to
  // a slot while unlocked.
  slots_.resize(window_);
  const std::size_t wanted_count = static_cast<std::size_t>(std::count(wanted_.begin(), wanted_.end(), true));
  threads = std::min(std::max<std::size_t>(threads, 1), std::max<std::size_t>(wanted_count, 1));
  for (std::size_t t = 0; t < threads && wanted_count > 0; ++t) {
    try {
      workers_.emplace_back([this, t] {
        name_this_thread("qm-parse", t + 1);
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, take() reads the file itself
    }
  }
}

UsageParseAhead::~UsageParseAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to wait on room_ cannot miss it.
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::size_t UsageParseAhead::default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  // 4 processors give 3 threads, 16 give 8, and a failed query gives 1.
  return std::clamp<std::size_t>(cpus - 1, 1, 8);
}

void UsageParseAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && claimed_waiting_ >= window_) {
      ++room_waiters_;
      // With a window of 16 and a refill_ of 2, a worker that stopped at 16 goes on at 14.
      room_.wait(lock, [&] { return stopping_ || claimed_waiting_ + refill_ <= window_; });
      --room_waiters_;
    }
    while (next_ < files_.size() && !wanted_[next_]) ++next_;
    if (stopping_ || next_ >= files_.size()) return;
    const std::size_t index = next_++;
    // Slots follow the order of claims, not file numbers, so take() finds the same slot by
    // counting the files taken.
    Slot& slot = slots_[claimed_++ % window_];
    ++claimed_waiting_;
    lock.unlock();
    Result<ParsedUsage> parsed = parse_whole(files_[index]);
    lock.lock();
    slot.index = index;
    slot.parsed = std::move(parsed);
    if (index == awaited_) ready_.notify_one();
  }
}

bool UsageParseAhead::ready(std::size_t index) { return wait_ready(index, std::chrono::microseconds(0)); }

bool UsageParseAhead::wait_ready(std::size_t index, std::chrono::microseconds timeout) {
  if (workers_.empty()) return true;
  std::unique_lock lock(mutex_);
  // Only the next file to be taken is looked at; an index further on gives false even if it is
  // parsed.
  const Slot& slot = slots_[taken_ % window_];
  auto parsed = [&] { return slot.parsed.has_value() && slot.index == index; };
  if (parsed() || timeout.count() <= 0) return parsed();
  awaited_ = index;
  const bool got = ready_.wait_for(lock, timeout, parsed);
  awaited_ = kNone;
  return got;
}

Result<ParsedUsage> UsageParseAhead::take(std::size_t index) {
  if (index >= files_.size() || !wanted_[index]) return fail("the file was not asked for");
  if (workers_.empty()) return parse_whole(files_[index]);
  std::unique_lock lock(mutex_);
  while (next_take_ < files_.size() && !wanted_[next_take_]) ++next_take_;
  if (index != next_take_) return fail("the files were not taken in order");
  Slot& slot = slots_[taken_ % window_];
  awaited_ = index;
  ready_.wait(lock, [&] { return slot.parsed.has_value() && slot.index == index; });
  awaited_ = kNone;
  Result<ParsedUsage> out = std::move(*slot.parsed);
  // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
  slot.parsed.reset();
  ++taken_;
  ++next_take_;
  --claimed_waiting_;
  // The parse threads waiting for room are woken together once there is room for a
  // few files each, so a woken thread finds a run of work rather than one file, and the
  // taking thread does not wake a parser for every file it takes.
  const bool wake = room_waiters_ > 0 && claimed_waiting_ + refill_ == window_;
  lock.unlock();
  if (wake) room_.notify_all();
  return out;
}

}  // namespace quillmoth
