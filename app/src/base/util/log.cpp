/*
 * Filters log records and hands those that pass to one process-wide sink. The check has two
 * stages: an atomic floor turns away low levels without locking, then the filter decides under the
 * mutex, which also guards the sink. The floor has to follow the filter, or the quick check would
 * drop records the filter allows.
 */
#include "base/util/log.h"

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <mutex>

namespace quillmoth::log {
namespace {

std::mutex g_mutex;
Filter g_filter;
// Fast path: the lowest level any target lets through.
std::atomic<int> g_floor{static_cast<int>(Level::info)};

void default_sink(const Record& r) {
  // A second threshold after the filter: info records pass the default filter but stop here.
  if (r.level < Level::warn) return;
  std::string line = format_line(r);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Built on first use. Its callers hold g_mutex while they use the reference.
Sink& sink_ref() {
  static Sink sink = default_sink;
  return sink;
}

void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  Sink old = std::move(sink_ref());
  // An empty function restores the default, since calling an empty std::function would throw.
  sink_ref() = sink ? std::move(sink) : Sink(default_sink);
  return old;
}

bool Filter::allows(Level level, std::string_view target) const {
  Level threshold = default_level;
  size_t best = 0;
  for (const auto& [prefix, lvl] : targets) {
    // The longest matching prefix wins, and among equal ones the later. With
    // "inbox=debug,inbox.store=warn", target "inbox.store" gets warn while "inbox.read" gets
    // debug.
    if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      threshold = lvl;
    }
  }
  return level >= threshold;
}

namespace {

std::optional<Level> parse_level(std::string_view w) {
  if (w == "error") return Level::error;
  if (w == "warn" || w == "warning") return Level::warn;
  if (w == "info") return Level::info;
  if (w == "debug") return Level::debug;
  if (w == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma the count is npos, so substr takes the whole rest.
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(item);
        if (!lvl) return std::nullopt;
        f.default_level = *lvl;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        f.targets.emplace_back(std::string(target), *lvl);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Blank items are skipped, so a text of only commas and spaces gets this far with nothing read.
  if (!any) return std::nullopt;
  return f;
}

void set_filter(Filter filter) {
  std::lock_guard lock(g_mutex);
  int floor = static_cast<int>(filter.default_level);
  // With default info (2) and inbox=debug (1) the floor is 1, so debug records of other targets
  // pass the quick check and are refused by the filter.
  for (const auto& t : filter.targets) floor = std::min(floor, static_cast<int>(t.second));
  g_filter = std::move(filter);
  g_floor.store(floor);
}

void set_min_level(Level level) { set_filter(Filter{level, {}}); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_floor.load()) return false;
  std::lock_guard lock(g_mutex);
  return g_filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (static_cast<int>(level) < g_floor.load()) return;
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    if (!g_filter.allows(level, target)) return;
    // The sink is copied under the lock and called after its release, so a sink that logs or
    // replaces itself does not deadlock. A record already on its way can still reach the old sink
    // after set_sink returns.
    sink = sink_ref();
  }
  Record r{level, std::string(target), std::string(message), std::move(fields)};
  sink(r);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string format_line(const Record& r) {
  std::string out;
  out += level_name(r.level);
  out += ' ';
  append_escaped(out, r.target);
  out += ": ";
  append_escaped(out, r.message);
  for (const auto& f : r.fields) {
    out += ' ';
    append_escaped(out, f.key);
    out += '=';
    append_escaped(out, f.value);
  }
  return out;
}

}  // namespace quillmoth::log
