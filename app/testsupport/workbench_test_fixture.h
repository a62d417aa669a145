// A workbench under a test's own folder: the application folder, the home folder, a
// pinned clock that moves one second per reading, and a store opened there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "test_env.h"
#include "workbench/safe_fs.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench::testing {

struct WorkbenchDirs {
  std::filesystem::path app_dir = quillmoth::testing::test_root() / "app" / "quillmoth-ai";
  std::filesystem::path home = quillmoth::testing::test_home();
  std::filesystem::path backups = backups_root_of(app_dir);
  // 2026-01-02 03:04:05 UTC, one second later at every reading.
  std::shared_ptr<std::chrono::system_clock::time_point> now = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)));
  Clock clock = [t = now] {
    auto v = *t;
    *t += std::chrono::seconds(1);
    return v;
  };

  sqlite::Db open() {
    auto db = open_workbench_store(app_dir, 1000);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }
  SafeWriteOptions options() {
    SafeWriteOptions o;
    o.clock = clock;
    return o;
  }
};

}  // namespace quillmoth::workbench::testing
