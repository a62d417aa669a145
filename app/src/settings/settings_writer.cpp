/*
 * Passes documents from callers to one writer thread through a single slot. put() overwrites the
 * slot and numbers the document, run() empties it and calls write_ with the lock released, and
 * wait() sleeps until written_ reaches its number. mutex_ guards the slot, the counters and the
 * last result.
 */
#include "settings/settings_writer.h"

#include <utility>

#include "base/service_thread.h"

namespace quillmoth {

SettingsWriter::SettingsWriter(std::function<Status(const std::string&)> write) : write_(std::move(write)) {}

SettingsWriter::~SettingsWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Without a put() no thread was ever started, and there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

std::uint64_t SettingsWriter::put(std::string document) {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(document);
    number = ++handed_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
  return number;
}

Status SettingsWriter::wait(std::uint64_t number) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return written_ >= number; });
  return last_;
}

void SettingsWriter::flush() {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = handed_;
  }
  (void)wait(number);
}

void SettingsWriter::run() {
  name_this_thread("qm-settings");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    // What is waiting is written before the thread stops: the last change made before
    // the program ends reaches the disk.
    if (!pending_) return;
    std::string document = std::move(*pending_);
    pending_.reset();
    // Read under the same lock that emptied the slot, so it covers merged documents: if 2, 3 and 4
    // were handed over, written_ becomes 4 and a waiter for 2 wakes too.
    const std::uint64_t number = handed_;
    lock.unlock();
    Status st = write_(document);
    lock.lock();
    written_ = number;
    last_ = std::move(st);
    done_.notify_all();
  }
}

}  // namespace quillmoth
