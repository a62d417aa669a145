// Structured log lines: a short English message with named fields. Every module logs
// through here; start-up installs the daily file writer, tests install a recorder.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoth::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;   // the module that logs ("settings_store", "inbox", ...)
  std::string message;  // e.g. "duplicate event ignored"
  std::vector<Field> fields;
};

// Where records go. Must be safe to call from any thread.
using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink and gives back the previous one. The default sink
// writes warnings and errors to standard error.
Sink set_sink(Sink sink);

// The lowest level that is passed to the sink (default info).
void set_min_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::error, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::debug, target, message, std::move(fields));
}

std::string_view level_name(Level level);

// One line of text for a record: "LEVEL target: message key=value ...". Carriage
// returns and line feeds inside values are escaped so one record is one line.
std::string format_line(const Record& record);

}  // namespace quillmoth::log
