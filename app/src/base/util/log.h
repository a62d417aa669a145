// Structured log lines: a short English message with named fields. Every module logs
// through here; start-up installs the daily file writer, tests install a recorder.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoth {
class Error;
}

namespace quillmoth::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  Field(std::string key_, std::string value_) : key(std::move(key_)), value(std::move(value_)) {}
  // A failure logs as its text.
  template <std::same_as<Error> E>
  Field(std::string key_, const E& error) : key(std::move(key_)), value(error.text()) {}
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

// Which records pass: a default level and per-target levels ("info,inbox=debug").
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // target prefix → level
  bool allows(Level level, std::string_view target) const;
};

// Reads the usual directive syntax: comma-separated items, each a level word
// ("error", "warn", "info", "debug", "trace", "off" is not supported) or "target=level".
// None when any item is unreadable or the text is blank.
std::optional<Filter> parse_filter(std::string_view text);

// Replaces the process-wide filter (default: info for every target).
void set_filter(Filter filter);
// The lowest level that is passed to the sink for every target.
void set_min_level(Level level);
bool enabled(Level level, std::string_view target = {});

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
