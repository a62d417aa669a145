// The Codex desktop app's log files: where they lie, which file names are its logs, and a
// reader that follows them with one cursor per file and hands on every complete line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.h"

namespace quillmoth::monitors {

// Limits of the reader: the tail read of all files at the first listing, of one file,
// what one poll reads of a file, the size of one read, the longest line kept.
inline constexpr std::uint64_t kWorkLogListingBudget = 8'388'608;
inline constexpr std::uint64_t kWorkLogTailPerFile = 1'048'576;
inline constexpr std::uint64_t kWorkLogReadPerPoll = 2'097'152;
inline constexpr std::size_t kWorkLogPieceSize = 16'384;
inline constexpr std::size_t kWorkLogLineLimit = 65'536;

using WorkTime = std::chrono::sys_time<std::chrono::microseconds>;

// The clocks the Codex desktop monitors read; empty members read the system's clocks.
struct WorkClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<std::chrono::system_clock::time_point()> system;
  std::chrono::steady_clock::time_point steady_now() const;
  std::chrono::system_clock::time_point system_now() const;
};

// An unsigned decimal number of at least one digit with one optional leading "+" and
// nothing else, no larger than `max`; none otherwise.
std::optional<std::uint64_t> parse_work_decimal(std::string_view text, std::uint64_t max);
std::optional<std::uint32_t> parse_work_u32(std::string_view text);

// A UUID of exactly 36 characters in the hyphenated form (either letter case), written in
// lower case; none for any other text.
std::optional<std::string> parse_uuid_text(std::string_view text);

// A whole text that is one RFC 3339 date-time, in UTC; none otherwise.
std::optional<WorkTime> parse_work_time(std::string_view text);
// RFC 3339 in UTC with milliseconds and "Z" (finer parts cut).
std::string format_work_time(WorkTime time);

// The local application-data folder of this desktop: $XDG_DATA_HOME when it is an
// absolute path, else ".local/share" in the profile folder; none without either.
std::optional<std::filesystem::path> codex_local_app_data(const platform::KnownFolders& folders);

// The app's log roots: "Codex/Logs" and the Store package's log folder under the local
// application-data folder and under "AppData/Local" of the profile, sorted by path with
// duplicates removed. Whether they exist is not checked.
std::vector<std::filesystem::path> codex_work_log_roots(const platform::KnownFolders& folders);

// What a log file's name tells: the stream key (the stem up to the process id), the file
// key (the stem before the sequence number), the process id and the sequence number.
struct WorkLogName {
  std::string stream_key;
  std::string file_key;
  std::uint32_t pid = 0;
  std::uint64_t sequence = 0;
  bool operator==(const WorkLogName&) const = default;
};

// "codex-desktop-<...>-<pid>-t<...>-<sequence>.log" as valid UTF-8; none for any other
// name (codex-desktop-main-1234-t0-7.log is stream "codex-desktop-main-1234", pid 1234,
// sequence 7).
std::optional<WorkLogName> parse_codex_work_log_name(std::string_view file_name);

// The day folders "%Y/%m/%d" a listing looks at: today and yesterday in UTC, then today
// and yesterday in the local zone, each once.
std::vector<std::string> codex_work_day_folders(std::chrono::system_clock::time_point now);

// Identifies one file on disk across polls: its inode and, where the file system keeps
// it, its birth time. A different stamp under the same path means the file was replaced.
struct WorkFileStamp {
  std::uint64_t inode = 0;
  std::int64_t birth_ns = -1;  // -1: not kept by the file system
  bool operator==(const WorkFileStamp&) const = default;
};

// One followed file.
struct CodexWorkLogCursor {
  std::filesystem::path path;
  std::string stream_key;
  std::string file_key;
  std::uint64_t sequence = 0;
  std::string line_buffer;        // the incomplete line read so far
  std::uint64_t offset = 0;       // bytes consumed so far
  std::uint64_t backlog_end = 0;  // lines ending at or before this are old
  std::optional<WorkFileStamp> creation;
  bool skip_to_newline = false;   // drop bytes up to and including the next line feed
};

struct CodexWorkLogReader {
  std::vector<std::filesystem::path> roots;
  std::vector<CodexWorkLogCursor> cursors;  // by folder, stream key, file key, sequence
  std::optional<std::chrono::steady_clock::time_point> last_listing;
  WorkTime start_time{};  // lines older than this are old
  WorkClock clock;
};

// A reader over the roots with no cursors and no listing yet; its start time is now.
CodexWorkLogReader open_codex_work_log_reader(std::vector<std::filesystem::path> roots, WorkClock clock = {});

// Drops the cursors of folders no longer wanted and adds one for every log file of the
// wanted day folders not yet followed: at the first listing (and for files last written
// before the reader started) positioned at most 1 MiB before the end, 8 MiB over all
// files, the most recently written first, with the backlog end at the file's size; files
// written later are read from their beginning. Unreadable folders and entries are skipped.
void list_codex_work_log_files(CodexWorkLogReader& reader);

// Called with every complete line: valid UTF-8, trailing carriage returns and line feeds
// removed, and whether it is old (it ends within the backlog, or starts with a time before
// the reader's start).
using WorkLogLineFn = std::function<void(const CodexWorkLogCursor& cursor, std::string_view line, bool old)>;

// Reads what is new in every cursor once, in cursor order: at most 2 MiB per file in
// 16 KiB reads; a file that shrank or was replaced is read again from its start; a
// stream whose file still has unread bytes waits with its later files for the next
// pass. Lines longer than 64 KiB are dropped whole. Files that cannot be measured,
// opened or read are skipped.
void read_codex_work_log_pass(CodexWorkLogReader& reader, const WorkLogLineFn& on_line);

}  // namespace quillmoth::monitors
