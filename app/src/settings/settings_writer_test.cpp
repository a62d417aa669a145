/*
 * Tests the writer against a fake disk whose writes block until the test opens it, which fixes the
 * order of events without sleeping. wait_started() proves that a document has left the writer's
 * slot, so whatever is put next must wait behind it. In each test the disk is declared before the
 * writer, so the writer's thread is joined while the disk still exists.
 */
#include "settings/settings_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quillmoth {
namespace {

// A disk that holds each write until the test lets it go, and records what reached it.
class HeldDisk {
 public:
  Status write(const std::string& document) {
    std::unique_lock lock(mutex_);
    started_.push_back(document);
    changed_.notify_all();
    // Once open() has run, open_ stays true and later writes pass straight through.
    changed_.wait(lock, [&] { return open_; });
    written_.push_back(document);
    // The document is recorded even when its write is made to fail, so written() lists attempts
    // and not successes.
    if (document == fail_on_) return fail("disk full");
    return {};
  }
  void wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::string fail_on_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> started_, written_;
};

TEST(SettingsWriter, HandingOverNeverWaitsForTheDiskAndOnlyTheNewestWaitingDocumentIsWritten) {
  HeldDisk disk;
  SettingsWriter writer([&](const std::string& d) { return disk.write(d); });
  const auto a = writer.put("a");
  disk.wait_started(1);  // "a" is on its way and the disk holds it
  const auto b = writer.put("b");
  (void)writer.put("c");
  const auto d = writer.put("d");
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  disk.open();
  // "b" was overtaken before its write began: the write of "d" answers for it.
  EXPECT_TRUE(writer.wait(b));
  writer.flush();
  // "b" and "c" were replaced in the slot while "a" was held, so they never reach the disk.
  EXPECT_EQ(disk.written(), (std::vector<std::string>{"a", "d"}));
}

TEST(SettingsWriter, AWaiterIsToldTheFailureOfTheWriteThatCarriedItsDocument) {
  HeldDisk disk;
  disk.fail_on_ = "full";
  disk.open();
  SettingsWriter writer([&](const std::string& d) { return disk.write(d); });
  EXPECT_TRUE(writer.wait(writer.put("fits")));
  auto failed = writer.wait(writer.put("full"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  // A failure does not stick: the next write replaces the stored result.
  EXPECT_TRUE(writer.wait(writer.put("fits again")));
}

TEST(SettingsWriter, WhatStillWaitsIsWrittenBeforeTheWriterGoes) {
  HeldDisk disk;
  {
    // The inner scope ends the writer before the check, so its destructor has to write "last".
    SettingsWriter writer([&](const std::string& d) { return disk.write(d); });
    (void)writer.put("first");
    disk.wait_started(1);
    (void)writer.put("last");
    disk.open();
  }
  EXPECT_EQ(disk.written(), (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace quillmoth
