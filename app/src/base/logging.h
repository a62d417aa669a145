// The application's diagnostic log: plain-text lines in one file per UTC day
// ("quillmoth.log.YYYY-MM-DD" in the cache directory's "logs" folder), written by a
// background thread so that no caller ever waits for the disk. The folder is 0700 and
// the files 0600; a link or any other name planted at a day's file is replaced by a
// fresh file (said on standard error), never appended through.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/util/result.h"

namespace quillmoth {

// Owns the background writer. While it lives, queued lines are written; destroying it
// flushes the queue, stops the writer and uninstalls the file logger.
class LogWriterGuard {
 public:
  virtual ~LogWriterGuard() = default;
  // Blocks until every line queued so far is written (tests, orderly shutdown).
  virtual void flush() = 0;
};

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// The name of the environment variable that holds the log filter
// ("info", "warn,inbox=debug", ...). Unset or unreadable means "info".
inline constexpr const char* kLogFilterVariable = "QUILLMOTH_LOG";

// The largest number of lines waiting for the writer; further lines are dropped.
inline constexpr size_t kLogQueueLimit = 128000;
// How long the log file must have been gone (removed, moved away) before a new one is
// opened at its path.
inline constexpr std::chrono::milliseconds kLogReopenAfterGone{2000};

// Where the log goes once the folder that holds `logs_dir` (the cache directory) is no
// longer the user's sound folder, or something other than the user's folder stands at
// "logs" (its folder deleted, and another user made one of the same name, or a link of
// theirs in its place), and who is told.
struct LogRelink {
  // The application folder, whose "logs" is then written; empty: nowhere else, the
  // lines are dropped until the folder is sound again.
  std::filesystem::path fallback_dir;
  // Told (on the writer's thread) the sentence for the user and why the folder was
  // refused, when the log moved to the fallback.
  std::function<void(const std::string& notice, const std::string& refused)> tell;
};

// Installs the process-wide file logger writing into `logs_dir` (created if missing).
// Fails with "initializing rolling file appender failed" when the folder cannot be
// created or written, and with "Unable to install global subscriber" when a file
// logger is already installed. `clock` decides the line times and the day of the file.
// Each log file is opened only after its folder passes the cache-directory rule
// (relink_place; `relink` says where it goes otherwise): a folder that went while the
// application ran may have been made again by someone else.
Result<std::unique_ptr<LogWriterGuard>> init_logging_in(const std::filesystem::path& logs_dir,
                                                        LogClock clock = {}, LogRelink relink = {});

// The file name of one day's log: "quillmoth.log.2025-01-31".
std::string log_file_name(std::chrono::system_clock::time_point t);

}  // namespace quillmoth
