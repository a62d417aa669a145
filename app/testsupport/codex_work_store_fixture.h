// A real task store with the Codex desktop monitors' services over it, a settable Codex
// switch and retention, refusals on demand, and a recorder of log lines.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "codex_test_fixture.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "codex_work_test_fixture.h"
#include "base/util/log.h"

namespace quillmoth::monitors::testing {

// A real task store with the desktop monitors' services over it and a settable switch.
class WorkStore : public RecordingStore {
 public:
  std::atomic<bool> codex{true};
  std::atomic<std::uint32_t> days{7};
  std::atomic<int> refusals{0};  // the next applies that fail

  CodexWorkServices work_services() {
    CodexWorkServices s;
    s.read_switch = [this] { return CodexWorkSwitch{codex.load(), days.load()}; };
    s.settings_then_store = [this](const std::function<bool(const CodexWorkSwitch&)>& wanted,
                                   const std::function<Result<bool>(TaskStore&)>& apply)
        -> std::optional<Result<bool>> {
      if (!wanted(CodexWorkSwitch{codex.load(), days.load()})) return std::nullopt;
      return run(apply);
    };
    s.with_store = [this](const std::function<Result<bool>(TaskStore&)>& apply) { return run(apply); };
    s.broadcast_task_list = [this] { ++broadcasts; };
    return s;
  }

 private:
  Result<bool> run(const std::function<Result<bool>(TaskStore&)>& apply) {
    std::lock_guard lock(mutex());
    if (refusals > 0) {
      --refusals;
      return fail("database is locked");
    }
    return apply(store());
  }
};

struct LogRecorder {
  std::vector<log::Record> records;
  std::mutex mutex;
  log::Sink previous = log::set_sink([this](const log::Record& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });
  ~LogRecorder() { log::set_sink(previous); }
  int count(std::string_view message) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& r : records) n += r.message == message;
    return n;
  }
};

}  // namespace quillmoth::monitors::testing
