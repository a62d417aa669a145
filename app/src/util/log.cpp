/*
 * Passes log records to one process-wide sink and renders them as single lines of text. write
 * drops records below the minimum level, copies the current sink under the mutex and calls the
 * copy after unlocking. The level is an atomic of its own, so enabled takes no lock.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quillmoth::log {
namespace {

std::mutex g_mutex;
std::atomic<int> g_min_level{static_cast<int>(Level::info)};

void default_sink(const Record& r) {
  // A second filter besides g_min_level: info records pass write by default but stop here.
  if (r.level < Level::warn) return;
  std::string line = format_line(r);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Built on first use, so logging works during static initialisation too. Callers hold g_mutex.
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
  // An empty sink restores the default, so write has a callable target.
  sink_ref() = sink ? std::move(sink) : Sink(default_sink);
  return old;
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(); }

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  Record r{level, std::string(target), std::string(message), std::move(fields)};
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = sink_ref();
  }
  // Called unlocked, so a sink may itself log or call set_sink without deadlock.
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
