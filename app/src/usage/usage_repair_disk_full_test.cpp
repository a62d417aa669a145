// The repair on a full disk: SQLite's files get a write budget through a file layer of
// the test's own (writes past it fail as on a full disk, SQLITE_FULL), and the repair
// says so once, in Chinese, instead of a line per file.
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "test_env.h"
#include "usage/usage_repair.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

// The bytes SQLite has written since the layer was put in, and how many it may write
// (negative: no bound).
std::atomic<long long> g_written{0};
std::atomic<long long> g_budget{-1};

struct BudgetFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<BudgetFile*>(f)->real; }

int budget_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  const long long budget = g_budget.load();
  if (budget >= 0 && g_written.load() + amount > budget) return SQLITE_FULL;
  g_written += amount;
  return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
}

int budget_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int budget_read(sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), d, n, o); }
int budget_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int budget_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int budget_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int budget_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int budget_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int budget_check(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int budget_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int budget_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int budget_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int budget_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int budget_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void budget_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int budget_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }

// Version 2 of the methods: shared memory for the store's log, no memory mapping.
const sqlite3_io_methods kBudgetMethods = {
    2, budget_close, budget_read, budget_write, budget_truncate, budget_sync, budget_size, budget_lock,
    budget_unlock, budget_check, budget_control, budget_sector, budget_device, budget_shm_map, budget_shm_lock,
    budget_shm_barrier, budget_shm_unmap, nullptr, nullptr};

sqlite3_vfs g_budget_vfs;

int budget_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* file = reinterpret_cast<BudgetFile*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  file->base.pMethods = file->real->pMethods ? &kBudgetMethods : nullptr;
  return rc;
}

// Puts the layer in as the default for the test's life.
class DiskBudget {
 public:
  DiskBudget() {
    sqlite3_initialize();
    real_ = sqlite3_vfs_find(nullptr);
    g_budget_vfs = *real_;
    g_budget_vfs.zName = "qm-budget";
    g_budget_vfs.szOsFile = static_cast<int>(sizeof(BudgetFile)) + real_->szOsFile;
    g_budget_vfs.pAppData = real_;
    g_budget_vfs.xOpen = budget_open;
    sqlite3_vfs_register(&g_budget_vfs, 1);
  }
  ~DiskBudget() {
    sqlite3_vfs_unregister(&g_budget_vfs);
    sqlite3_vfs_register(real_, 1);
    g_budget = -1;
  }
  // Writes from now on may add up to `bytes` (none: no bound).
  void allow(std::optional<long long> bytes) {
    g_written = 0;
    g_budget = bytes ? *bytes : -1;
  }

 private:
  sqlite3_vfs* real_ = nullptr;
};

struct DiskFullRun {
  int status;
  std::string out, err;
};

DiskFullRun repair_in_process(const platform::KnownFolders& folders) {
  std::ostringstream out, err;
  char program[] = "tallyfix";
  char* argv[] = {program, nullptr};
  const int status = tallyfix_main(folders, 1, argv, out, err);
  return {status, out.str(), err.str()};
}

std::size_t lines_with(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

TEST(TallyfixDiskFull, SaysOnceInChineseThatTheDiskIsFullAndRepairsOnceSpaceIsBack) {
  constexpr int kFiles = 30;
  constexpr int kRecords = 300;
  const fs::path sessions = testing::test_home() / ".codex/sessions";
  for (int f = 0; f < kFiles; ++f) {
    std::string lines;
    for (int r = 0; r < kRecords; ++r) {
      lines += fmt::format(R"({{"timestamp":"2024-01-{:02}T{:02}:{:02}:{:02}Z","type":"event_msg","payload":{{"type":"token_count",)"
                           R"("info":{{"last_token_usage":{{"input_tokens":{},"output_tokens":2}}}}}}}})"
                           "\n",
                           f % 28 + 1, f / 28, r / 60, r % 60, r + 1);
    }
    testing::write_file(sessions / fmt::format("rollout-{:03}.jsonl", f), lines);
  }
  auto folders = platform::make_system_known_folders();
  DiskBudget disk;

  // What a whole repair writes, on a store of its own; then the same repair on a fresh
  // store with room for half of it.
  const fs::path store = testing::test_config_home() / "quillmoth-ai";
  disk.allow(std::nullopt);
  ASSERT_EQ(repair_in_process(*folders).status, 0);
  const long long whole = g_written.load();
  fs::remove_all(store);
  disk.allow(whole / 2);
  const DiskFullRun full = repair_in_process(*folders);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, fmt::format("磁盘已满，{} 个日志未完成核对；腾出磁盘空间后可安全重试\n", kFiles)) << full.err;
  EXPECT_EQ(lines_with(full.out, "usage repair"), 0u) << full.out;

  // The space is back: every file is repaired, and the last line is Chinese throughout.
  disk.allow(std::nullopt);
  const DiskFullRun again = repair_in_process(*folders);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lines_with(again.out, fmt::format("/{}: {} changes", kFiles, kRecords)), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(again.out.ends_with("Antigravity：0 处变更；状态：未找到；未找到 Antigravity 原生会话数据库；尚无可核验 Token，继续检测本地数据\n"))
      << again.out;
}

}  // namespace
}  // namespace quillmoth
