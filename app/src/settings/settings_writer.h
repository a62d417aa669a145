// Writes the settings document on a thread of its own, so that a change made on the main
// thread never waits for the disk (a write ends with an fsync and a rename, which a busy
// disk can hold for hundreds of milliseconds). Documents handed over while one is being
// written are merged: only the newest of them is written next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/util/result.h"

namespace quillmoth {

class SettingsWriter {
 public:
  // `write` puts one whole document on disk; it runs on the writer's thread, one call at a
  // time, and its failure is given to whoever waits for that document.
  explicit SettingsWriter(std::function<Status(const std::string&)> write);
  // Writes what is still waiting, then stops.
  ~SettingsWriter();
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

  // Hands over the newest document and gives its number; an older one not yet begun is
  // dropped. Callers keep the numbers in the order of their documents (under their lock).
  std::uint64_t put(std::string document);
  // Waits until document `number`, or one handed over after it, was written; gives that
  // write's result.
  Status wait(std::uint64_t number);
  // Waits until everything handed over so far was written.
  void flush();

 private:
  void run();

  std::function<Status(const std::string&)> write_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<std::string> pending_;
  std::uint64_t handed_ = 0;   // the number of the newest document handed over
  std::uint64_t written_ = 0;  // the number of the newest document written (or failed)
  Status last_;                // the result of that write
  bool stopping_ = false;
  std::thread thread_;          // started with the first document
};

}  // namespace quillmoth
