// What the usage benchmarks share: the machine's load as they report it, and the
// collector's periodic scan over a repaired history as they time it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "store/task_store.h"
#include "usage/usage_collector.h"

namespace quillmoth::bench {

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  if (!(f >> a >> b >> c)) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// A first scan takes up every file's cursor; the measured ones find nothing changed.

// Opens the store at `store_path`, scans `codex_home` once, then hands `measure` one scan
// `rounds` times over (it runs the scan it is given, timing it as it likes). False, with
// the reason on standard error, when the store does not open.
inline bool measure_unchanged_rescans(const std::filesystem::path& store_path, const std::filesystem::path& codex_home,
                                      int rounds, const std::function<void(const std::function<void()>& scan)>& measure) {
  auto store = open_task_store(store_path);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return false;
  }
  UsageCollectorContext ctx;
  ctx.with_store = [&](const std::function<void(TaskStore&)>& fn) {
    fn(*store);
    return true;
  };
  ctx.codex_home = codex_home;
  UsageCollector collector(std::move(ctx));
  collector.scan_usage_logs();
  for (int i = 0; i < rounds; ++i) measure([&] { collector.scan_usage_logs(); });
  return true;
}

}  // namespace quillmoth::bench
