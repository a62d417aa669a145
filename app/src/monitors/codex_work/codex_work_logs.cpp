/*
 * Finds the Codex desktop app's log files and turns their growth into complete lines, each marked
 * old or live. A listing searches the day folders under the roots, keeps files whose names parse,
 * and gives each new one a cursor placed by its size, its age and a shared byte budget. A pass
 * then walks the cursors in order, cuts the new bytes into lines and hands them to a callback. The
 * cursors in the reader are the state both steps share, so a listing has to come before the first
 * pass, and a pass alone finds no new files.
 */
#include "monitors/codex_work/codex_work_logs.h"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <tuple>

#include "base/util/unique_fd.h"
#include "monitors/codex/codex_rollout.h"
#include "desktop/openers/task_opener.h"
#include "base/timestamps.h"
#include "base/util/utf8.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kStorePackageLogs = "Packages/OpenAI.Codex_2p2nqsd0c76g0/LocalCache/Local/Codex/Logs";

struct FileFacts {
  std::uint64_t size = 0;
  system_clock::time_point written{};
  WorkFileStamp stamp;
  bool regular = false;
};

FileFacts facts_of(const struct statx& st) {
  FileFacts f;
  f.regular = S_ISREG(st.stx_mode);
  f.size = st.stx_size;
  f.written = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.stx_mtime.tv_sec) + nanoseconds(st.stx_mtime.tv_nsec)));
  f.stamp.inode = st.stx_ino;
  // The file system may not keep a birth time, and the mask tells whether the field was filled in.
  // Without it birth_ns stays -1, and a replaced file is recognised by its inode alone.
  if (st.stx_mask & STATX_BTIME) {
    f.stamp.birth_ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
  }
  return f;
}

// The facts of the entry itself (a symbolic link is not followed).
std::optional<FileFacts> path_facts(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  return facts_of(st);
}

std::optional<FileFacts> fd_facts(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
  return facts_of(st);
}

// The order read_codex_work_log_pass depends on: within a folder the files of a stream stand
// together, by file key and then by sequence as a number, so 10 follows 9. Under one root an
// earlier day folder comes before a later one.
bool cursor_less(const CodexWorkLogCursor& a, const CodexWorkLogCursor& b) {
  const fs::path pa = a.path.parent_path(), pb = b.path.parent_path();
  if (int c = pa.compare(pb); c != 0) return c < 0;
  return std::tie(a.stream_key, a.file_key, a.sequence) < std::tie(b.stream_key, b.file_key, b.sequence);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decides whether a finished line is old and hands it on. frame_piece has already moved
// cursor.offset past the line feed, so the offset here is the line's end. The text points into the
// cursor's line buffer, which is cleared after the call, so a callback has to copy what it keeps.
void process_framed(const CodexWorkLogReader& reader, const CodexWorkLogCursor& cursor, std::string_view line,
                    const WorkLogLineFn& on_line) {
  if (!utf8::is_valid(line)) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool old = cursor.offset <= cursor.backlog_end;
  // Past the backlog the first token decides: with a start time of 10:00:00, a line stamped
  // 09:59:59.999 is old and one stamped 10:00:00 is not. A line without a readable time counts as
  // new.
  if (!old) {
    std::size_t end = 0;
    while (end < line.size() && !ascii_space(line[end])) ++end;
    auto first = parse_work_time(line.substr(0, end));
    old = first && *first < reader.start_time;
  }
  on_line(cursor, line, old);
}

// Frames one piece of a file into lines, keeping the cursor's offset and partial line.
void frame_piece(const CodexWorkLogReader& reader, CodexWorkLogCursor& cursor, std::string_view piece,
                 const WorkLogLineFn& on_line) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t nl = piece.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? piece.size() : nl + 1;
    const std::string_view part = piece.substr(pos, end - pos);
    pos = end;
    // Dropped bytes count as well, so the offset stays equal to the position in the file and the
    // next lseek lands on unread bytes.
    cursor.offset += part.size();
    if (!cursor.skip_to_newline) {
      // The line feed counts towards the limit: 65,535 bytes and a line feed just fit, one byte
      // more does not.
      if (cursor.line_buffer.size() + part.size() > kWorkLogLineLimit) {
        cursor.line_buffer.clear();
        cursor.skip_to_newline = true;  // the over-long line is dropped whole
      } else {
        cursor.line_buffer.append(part);
      }
    }
    // Without a line feed the text stays in line_buffer, and the next piece or the next pass goes
    // on from it.
    if (part.back() == '\n') {
      if (!cursor.skip_to_newline) process_framed(reader, cursor, cursor.line_buffer, on_line);
      cursor.line_buffer.clear();
      cursor.skip_to_newline = false;
    }
  }
}

// Reads one cursor's new bytes; true when the file still holds unread bytes afterwards.
bool read_cursor(const CodexWorkLogReader& reader, CodexWorkLogCursor& cursor, const WorkLogLineFn& on_line) {
  auto seen = path_facts(cursor.path);
  if (!seen) return false;
  // Nothing was added and it is the same file, so it need not be opened. Size alone would not do,
  // since a replacement could have grown to the very same length.
  if (seen->size == cursor.offset && cursor.creation && *cursor.creation == seen->stamp) return false;
  // The app rotates and deletes its logs while it writes them; a plain read-only open
  // never stands in its way on this system.
  // Without waiting: a named pipe swapped in after the look above must not hold the thread.
  UniqueFd fd(::open(cursor.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  // Measured again on the descriptor, because the path may have come to name another file between
  // the first look and the open.
  auto now = fd_facts(fd.get());
  if (!now || !now->regular) return false;
  // Shrunk or replaced content is unrelated to what was consumed, so the offset, the partial line
  // and the skip flag start afresh. With backlog_end at 0, only a line's own time can still make
  // it old.
  if (now->size < cursor.offset || !cursor.creation || *cursor.creation != now->stamp) {
    cursor.offset = 0;
    cursor.backlog_end = 0;
    cursor.creation = now->stamp;
    cursor.line_buffer.clear();
    cursor.skip_to_newline = false;
  }
  if (::lseek(fd.get(), static_cast<off_t>(cursor.offset), SEEK_SET) < 0) return false;
  std::uint64_t left = std::min<std::uint64_t>(now->size - cursor.offset, kWorkLogReadPerPoll);
  std::array<char, kWorkLogPieceSize> buffer;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= static_cast<std::uint64_t>(got);
    frame_piece(reader, cursor, std::string_view(buffer.data(), static_cast<std::size_t>(got)), on_line);
  }
  return cursor.offset < now->size;
}

}  // namespace

steady_clock::time_point WorkClock::steady_now() const { return steady ? steady() : steady_clock::now(); }
system_clock::time_point WorkClock::system_now() const { return system ? system() : system_clock::now(); }

std::optional<std::uint64_t> parse_work_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value cannot wrap. With max 4294967295 and value 429496729,
    // the digit 5 passes because (max - 5) / 10 is 429496729, while the digit 6 gives 429496728
    // and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_work_u32(std::string_view text) {
  auto v = parse_work_decimal(text, 0xFFFF'FFFFu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> parse_uuid_text(std::string_view text) { return openers::parse_uuid(text); }

std::optional<WorkTime> parse_work_time(std::string_view text) {
  auto t = parse_rfc3339_instant(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string format_work_time(WorkTime time) { return format_rfc3339_ms(floor<milliseconds>(time)); }

std::optional<fs::path> codex_local_app_data(const platform::KnownFolders& folders) {
  if (auto data = folders.env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) return fs::path(*data);
  if (auto profile = folders.profile()) return *profile / ".local" / "share";
  return std::nullopt;
}

std::vector<fs::path> codex_work_log_roots(const platform::KnownFolders& folders) {
  std::vector<fs::path> bases;
  if (auto local = codex_local_app_data(folders)) bases.push_back(*local);
  if (auto profile = folders.profile()) bases.push_back(*profile / "AppData" / "Local");
  std::vector<fs::path> roots;
  for (const fs::path& base : bases) {
    roots.push_back((base / "Codex" / "Logs").lexically_normal());
    roots.push_back((base / fs::path(kStorePackageLogs)).lexically_normal());
  }
  // Compared component by component, so a trailing or doubled separator counts alike.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

// Works from the right, because the middle of a name may itself hold hyphens. In
// codex-desktop-renderer-+42-t3-x-+0.log the last hyphen gives sequence 0, the last "-t" before it
// ends the process id, and the hyphen before that starts it at "+42". The file key is then
// codex-desktop-renderer-+42-t3-x.
std::optional<WorkLogName> parse_codex_work_log_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  constexpr std::string_view kPrefix = "codex-desktop-";
  if (!utf8::is_valid(name) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (stem.size() <= 13 || !stem.starts_with(kPrefix)) return std::nullopt;
  const std::size_t i = stem.rfind('-');
  if (i == std::string_view::npos) return std::nullopt;
  const std::string_view before = stem.substr(0, i);
  const std::size_t j = before.rfind("-t");
  if (j == std::string_view::npos) return std::nullopt;
  const std::size_t k = j == 0 ? std::string_view::npos : stem.rfind('-', j - 1);
  if (k == std::string_view::npos) return std::nullopt;
  auto pid = parse_work_u32(stem.substr(k + 1, j - k - 1));
  auto sequence = parse_work_decimal(stem.substr(i + 1), ~std::uint64_t{0});
  if (!pid || !sequence) return std::nullopt;
  return WorkLogName{std::string(stem.substr(0, j)), std::string(before), *pid, *sequence};
}

// Both calendars are needed, as the local date can run ahead of or behind the UTC one. At 20:00
// UTC in a zone eight hours ahead it is already the next day, so three folders come back: today,
// yesterday and tomorrow as UTC counts them.
std::vector<std::string> codex_work_day_folders(system_clock::time_point now) {
  const auto utc_day = floor<days>(now);
  const auto local = date::make_zoned(&local_time_zone(), floor<seconds>(now)).get_local_time();
  const auto local_day = floor<days>(local);
  std::vector<std::string> out;
  auto add = [&](date::year_month_day ymd) {
    std::string text = date::format("%Y/%m/%d", ymd);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  add(date::year_month_day{utc_day});
  add(date::year_month_day{utc_day - days{1}});
  add(date::year_month_day{date::local_days{local_day.time_since_epoch()}});
  add(date::year_month_day{date::local_days{(local_day - days{1}).time_since_epoch()}});
  return out;
}

CodexWorkLogReader open_codex_work_log_reader(std::vector<fs::path> roots, WorkClock clock) {
  CodexWorkLogReader reader;
  reader.roots = std::move(roots);
  // Taken before the next line moves the clock away, and cut to the microseconds of WorkTime.
  reader.start_time = floor<microseconds>(clock.system_now());
  reader.clock = std::move(clock);
  return reader;
}

void list_codex_work_log_files(CodexWorkLogReader& reader) {
  const bool first_listing = !reader.last_listing;
  std::vector<fs::path> wanted;
  for (const std::string& day : codex_work_day_folders(reader.clock.system_now())) {
    for (const fs::path& root : reader.roots) wanted.push_back((root / day).lexically_normal());
  }
  std::erase_if(reader.cursors, [&](const CodexWorkLogCursor& c) {
    return std::find(wanted.begin(), wanted.end(), c.path.parent_path().lexically_normal()) == wanted.end();
  });
  std::set<fs::path> followed;
  for (const CodexWorkLogCursor& c : reader.cursors) followed.insert(c.path);

  struct Candidate {
    CodexWorkLogCursor cursor;
    FileFacts facts;
  };
  std::vector<Candidate> candidates;
  for (const fs::path& folder : wanted) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      auto name = parse_codex_work_log_name(path.filename().string());
      if (!name || followed.contains(path)) continue;
      auto facts = path_facts(path);  // symbolic links and folders are not log files
      if (!facts || !facts->regular) continue;
      CodexWorkLogCursor c;
      c.path = path;
      c.stream_key = std::move(name->stream_key);
      c.file_key = std::move(name->file_key);
      c.sequence = name->sequence;
      candidates.push_back({std::move(c), *facts});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.facts.written > b.facts.written; });
  std::uint64_t budget = kWorkLogListingBudget;
  for (Candidate& cand : candidates) {
    const bool old_file = cand.facts.written < reader.start_time;
    const std::uint64_t available = first_listing || old_file ? cand.facts.size : 0;
    const std::uint64_t allowance = std::min(available, budget);
    const std::uint64_t taken = std::min(allowance, kWorkLogTailPerFile);
    CodexWorkLogCursor& c = cand.cursor;
    c.offset = available - taken;
    c.backlog_end = available;
    c.creation = cand.facts.stamp;
    // A tail may start inside a line, so its bytes up to the first line feed are dropped. For a 2
    // MiB file with budget left, taken and offset are both 1,048,576 and the flag is set; a file
    // begun at byte 0 or at its end has no cut line to skip.
    c.skip_to_newline = allowance != 0 && c.offset != 0;
    budget -= taken;
    reader.cursors.push_back(std::move(c));
  }
  std::sort(reader.cursors.begin(), reader.cursors.end(), cursor_less);
  reader.last_listing = reader.clock.steady_now();
}

// When read_cursor reports bytes left, the stream goes into deferred and its later files are
// passed over, which keeps its lines in order while other streams go on. The callback must not add
// or remove cursors, since the loop runs over reader.cursors.
void read_codex_work_log_pass(CodexWorkLogReader& reader, const WorkLogLineFn& on_line) {
  std::set<std::string, std::less<>> deferred;
  for (CodexWorkLogCursor& cursor : reader.cursors) {
    if (deferred.contains(cursor.stream_key)) continue;
    if (read_cursor(reader, cursor, on_line)) deferred.insert(cursor.stream_key);
  }
}

}  // namespace quillmoth::monitors
