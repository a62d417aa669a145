/*
 * Turns the JSON lines of a transcript into turn records, and those into task events. A read
 * starts at the cursor's offset, cuts the bytes into lines and interprets each complete one,
 * keeping the open turn and any pending completion in the cursor; live mode also yields records. A
 * completed answer is only noted, and settling it later yields the completed record unless another
 * line withdrew it. The cursor is the only state between reads, so the caller must keep it and
 * pass it back.
 */
#include "monitors/workbuddy/workbuddy_transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/agent_log_line_limit.h"
#include "base/timestamps.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"
#include "monitors/epoch_millis.h"

namespace quillmoth::monitors {
namespace {

// Control characters count as separators along with the Unicode spaces. The range U+2000 to U+200A
// is tested in the default branch; the zero-width space U+200B lies just outside it and stays as
// text.
bool is_transcript_separator(char32_t c) {
  if (c < 0x20 || c == 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The pointer leads into the JSON document and is valid only while that lives. A missing member
// and one of another type both give null.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An empty string counts as missing, so an empty "sessionId" or "cwd" does not overwrite the value
// the cursor already has.
std::optional<std::string> non_empty_member(const nlohmann::json& object, const char* key) {
  const std::string* s = string_member(object, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Changes A to Z alone, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class Outcome { none, completed, failed, cancelled };

// Expects lower-case text, which the caller prepares. An unknown word or an absent status gives
// none, and the turn stays open.
Outcome outcome_of(std::string_view status) {
  if (status == "error" || status == "failed" || status == "errored") return Outcome::failed;
  if (status == "aborted" || status == "canceled" || status == "cancelled") return Outcome::cancelled;
  if (status == "success" || status == "complete" || status == "completed") return Outcome::completed;
  return Outcome::none;
}

// An optionally signed run of decimal digits within signed 64 bits.
std::optional<std::int64_t> decimal_millis(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+".
  std::string_view parse = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  // The digits were checked above, so what fails here is the range: "9223372036854775808" is one
  // too large and gives no value.
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return value;
}


}  // namespace

// These words become part of the event id, so changing one would give a line that is read again a
// different id.
std::string_view workbuddy_turn_kind_word(WorkBuddyTurnKind kind) {
  switch (kind) {
    case WorkBuddyTurnKind::started: return "started";
    case WorkBuddyTurnKind::progress: return "progress";
    case WorkBuddyTurnKind::completed: return "completed";
    case WorkBuddyTurnKind::failed: return "failed";
    case WorkBuddyTurnKind::cancelled: return "cancelled";
  }
  return "started";
}

// The limit counts decoded characters, not bytes, and a run of separators counts as one. With
// limit 3, " a  b" gives "a b": the leading space is dropped, the two inner ones become one. With
// limit 2 it gives "a".
std::optional<std::string> collapse_workbuddy_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  bool previous_separator = false;
  for (std::size_t pos = 0; pos < text.size() && count < limit;) {
    std::size_t start = pos;
    char32_t c = utf8::decode_at(text, pos);
    if (is_transcript_separator(c)) {
      if (!out.empty() && !previous_separator) {
        out += ' ';
        ++count;
      }
      previous_separator = true;
    } else {
      out.append(text, start, pos - start);
      ++count;
      previous_separator = false;
    }
  }
  // The text or the limit can end just after a separator. Runs are already collapsed, so there is
  // at most one space to remove.
  if (out.ends_with(' ')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// A plain string is taken whole whatever item type is asked for. An array gives the texts of its
// matching items joined by line feeds, and a single object is treated like one item. Other content
// gives an empty text.
std::string workbuddy_content_text(const nlohmann::json& content, std::string_view item_type) {
  auto item_text = [&](const nlohmann::json& item) -> const std::string* {
    if (!item.is_object()) return nullptr;
    const std::string* type = string_member(item, "type");
    if (!type || *type != item_type) return nullptr;
    return string_member(item, "text");
  };
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : content) {
      const std::string* text = item_text(item);
      if (!text) continue;
      // The flag, and not an empty result, decides on the line feed, so an empty first text still
      // counts: "" and "b" give a line feed followed by "b".
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
    return out;
  }
  if (content.is_object()) {
    if (const std::string* text = item_text(content)) return *text;
  }
  return {};
}

// Text between the query tags wins and everything around it is dropped. Without a complete pair of
// tags the whole text is the prompt, unless it holds a system reminder.
std::optional<std::string> workbuddy_user_query(const nlohmann::json& content) {
  std::string text = workbuddy_content_text(content, "input_text");
  std::string_view source = text;
  constexpr std::string_view kOpen = "<user_query>";
  constexpr std::string_view kClose = "</user_query>";
  auto open = source.find(kOpen);
  // The search for the closing tag starts behind the opening one, so a closing tag earlier in the
  // text is not paired with it.
  std::size_t close = open == std::string_view::npos ? std::string_view::npos : source.find(kClose, open + kOpen.size());
  if (close != std::string_view::npos) {
    source = source.substr(open + kOpen.size(), close - open - kOpen.size());
  } else if (source.find("<system-reminder") != std::string_view::npos) {
    // No prompt means the line is ignored, so an injected reminder does not start a turn.
    return std::nullopt;
  }
  return collapse_workbuddy_text(source, kWorkBuddyTitleLimit);
}

// An answer without content just has no summary; it can still end its turn.
std::optional<std::string> workbuddy_output_summary(const nlohmann::json* content) {
  if (!content) return std::nullopt;
  return collapse_workbuddy_text(workbuddy_content_text(*content, "output_text"), kWorkBuddySummaryLimit);
}

std::optional<std::string> workbuddy_line_time(const nlohmann::json* timestamp) {
  if (!timestamp) return std::nullopt;
  // Unsigned values are tested first because the library's integer test accepts them too.
  if (timestamp->is_number_unsigned()) {
    auto v = timestamp->get<std::uint64_t>();
    // A larger value would turn negative in the cast below.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return epoch_millis_rfc3339(static_cast<std::int64_t>(v));
  }
  if (timestamp->is_number_integer()) return epoch_millis_rfc3339(timestamp->get<std::int64_t>());
  if (!timestamp->is_string()) return std::nullopt;
  const std::string& text = timestamp->get_ref<const std::string&>();
  // A text that is already a valid time is returned as written, without converting its offset or
  // precision.
  if (parse_rfc3339_instant(text)) return text;
  // Milliseconds may also come as text: "1700000000000" becomes 2023-11-14T22:13:20.000Z.
  if (auto millis = decimal_millis(text)) return epoch_millis_rfc3339(*millis);
  return std::nullopt;
}

// All checks come before the first change to the cursor, so a line that is rejected leaves
// session, turn and pending completion as they were. Quiet mode changes the cursor just as live
// mode does and differs only in adding no records.
void interpret_workbuddy_line(std::string_view line, WorkBuddyCursor& cursor, WorkBuddyReadMode mode,
                              MonotonicTime now, std::vector<WorkBuddyTurnRecord>& records) {
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const std::string* type = string_member(doc, "type");
  const std::string* id = string_member(doc, "id");
  if (!type || !id) return;
  auto ts = doc.find("timestamp");
  auto time = workbuddy_line_time(ts == doc.end() ? nullptr : &*ts);
  if (!time) return;

  enum class Class { user, assistant, activity } cls;
  std::optional<std::string> prompt;
  std::string status;
  std::optional<std::string> summary;
  if (*type == "message") {
    const std::string* role = string_member(doc, "role");
    auto content = doc.find("content");
    if (role && *role == "user") {
      if (content == doc.end()) return;
      prompt = workbuddy_user_query(*content);
      if (!prompt) return;
      cls = Class::user;
    } else if (role && *role == "assistant") {
      if (const std::string* s = string_member(doc, "status")) status = ascii_lower(*s);
      summary = workbuddy_output_summary(content == doc.end() ? nullptr : &*content);
      cls = Class::assistant;
    } else {
      return;
    }
  } else if (*type == "reasoning" || *type == "function_call" || *type == "function_call_result") {
    cls = Class::activity;
  } else {
    return;
  }

  // Taken from accepted lines only. The latest value replaces the earlier one and applies to the
  // records that follow.
  if (auto session = non_empty_member(doc, "sessionId")) cursor.session_id = std::move(session);
  if (auto cwd = non_empty_member(doc, "cwd")) cursor.working_directory = std::move(cwd);
  const bool live = mode == WorkBuddyReadMode::live;

  switch (cls) {
    case Class::user:
      // A new prompt replaces the open turn, and a completion still waiting for the old turn goes
      // with it.
      cursor.pending_completion.reset();
      cursor.open_turn = WorkBuddyTurn{*id, *time, *prompt, false};
      // The prompt's line id serves as both line id and turn id, so the event id ends in
      // "u1:started:u1".
      if (live) records.push_back({*id, *time, *id, *prompt, std::nullopt, WorkBuddyTurnKind::started});
      return;
    case Class::activity:
      // Activity after a completed answer shows that the turn goes on, so the completion is
      // withdrawn even when progress was already sent.
      cursor.pending_completion.reset();
      if (!cursor.open_turn || cursor.open_turn->progress_sent) return;
      // Set in quiet mode as well, so activity seen at start-up uses up the turn's one progress
      // record.
      cursor.open_turn->progress_sent = true;
      if (live) {
        records.push_back({*id, *time, cursor.open_turn->turn_id, cursor.open_turn->title, std::nullopt,
                           WorkBuddyTurnKind::progress});
      }
      return;
    case Class::assistant: {
      // An answer that follows a closed turn has nothing to report on.
      if (!cursor.open_turn) return;
      switch (outcome_of(status)) {
        case Outcome::failed:
        case Outcome::cancelled: {
          auto kind = outcome_of(status) == Outcome::failed ? WorkBuddyTurnKind::failed : WorkBuddyTurnKind::cancelled;
          // Failure and cancellation are reported at once, without settling. The record copies the
          // turn's id and title, so it must be built before the turn is reset.
          if (live) records.push_back({*id, *time, cursor.open_turn->turn_id, cursor.open_turn->title, summary, kind});
          cursor.open_turn.reset();
          cursor.pending_completion.reset();
          return;
        }
        case Outcome::completed:
          // The turn stays open while the completion waits. Another completed answer replaces this
          // one and starts the settle time again.
          cursor.pending_completion = WorkBuddyCompletion{*id, *time, summary, now};
          return;
        case Outcome::none:
          // An answer without a known outcome also withdraws an earlier completion, since it came
          // later in the same turn.
          cursor.pending_completion.reset();
          return;
      }
    }
  }
}

// Does not look at the time; the caller decides when the completion is due. It takes the
// completion and closes the turn, so a second call gives nothing.
std::optional<WorkBuddyTurnRecord> settle_workbuddy_completion(WorkBuddyCursor& cursor) {
  if (!cursor.pending_completion) return std::nullopt;
  WorkBuddyCompletion done = std::move(*cursor.pending_completion);
  cursor.pending_completion.reset();
  if (!cursor.open_turn) return std::nullopt;
  WorkBuddyTurnRecord record{done.line_id, done.occurred_at, cursor.open_turn->turn_id, cursor.open_turn->title,
                             done.summary, WorkBuddyTurnKind::completed};
  cursor.open_turn.reset();
  return record;
}

// Reads from the cursor to the end of the file. On an error the records of the lines already
// handled are returned with it, and the cursor stands behind the last of them, so the next call
// neither repeats nor loses a line.
WorkBuddyRead parse_workbuddy_record(const std::filesystem::path& path, WorkBuddyCursor& cursor,
                                     WorkBuddyReadMode mode, MonotonicTime now) {
  WorkBuddyRead read;
  // A plain read-only open: WorkBuddy can go on writing, renaming or deleting the file. Only
  // a regular file, opened without waiting: a named pipe in its place must not hold the
  // thread.
  auto opened = open_regular_file(path);
  if (!opened) {
    read.error = read_failure(opened.error());
    return read;
  }
  const int fd = opened->fd.get();
  // A file shorter than the offset was truncated or replaced, so turn, session and offset are all
  // forgotten and it is read from the start.
  if (opened->size < cursor.offset) cursor = WorkBuddyCursor{};
  if (::lseek(fd, static_cast<off_t>(cursor.offset), SEEK_SET) < 0) {
    read.error = Error::from_errno(errno);
    return read;
  }
  std::string pending;  // bytes of a line whose line feed has not been read yet
  // Inside a line too long to keep: its bytes go by unread up to its line feed, and the
  // cursor moves past them.
  bool skipping = resumes_inside_line(fd, cursor.offset);
  char buffer[kWorkBuddyReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      read.error = Error::from_errno(errno);
      return read;
    }
    if (n == 0) return read;  // the end; a line without its line feed waits for a later read
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      if (skipping) {
        // Without a line feed the whole chunk belongs to the long line; with one, the line feed
        // itself is passed over too.
        const std::size_t len = lf == std::string_view::npos ? chunk.size() : lf + 1;
        cursor.offset += len;
        chunk.remove_prefix(len);
        if (lf != std::string_view::npos) skipping = false;
        continue;
      }
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        // Bounds the memory one line can take. The offset moves past the bytes dropped here, so a
        // later read may begin in the middle of this line and has to detect that before
        // interpreting anything.
        if (pending.size() > kMaxAgentLogLineBytes) {
          cursor.offset += pending.size();
          pending.clear();
          pending.shrink_to_fit();
          skipping = true;
        }
        break;
      }
      pending.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      // The offset advances by whole lines: ten bytes and their line feed add 11. Bytes left in
      // pending at the end of the file are not counted, so the next read fetches them again.
      cursor.offset += pending.size() + 1;
      // The check above sees only chunks without a line feed, so a line can pass the limit in the
      // very chunk that ends it.
      if (pending.size() <= kMaxAgentLogLineBytes) interpret_workbuddy_line(pending, cursor, mode, now, read.records);
      pending.clear();
    }
  }
}

std::optional<std::string> workbuddy_project_name(std::string_view working_directory) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= working_directory.size(); ++i) {
    if (i == working_directory.size() || working_directory[i] == '/' || working_directory[i] == '\\') {
      std::string_view part = working_directory.substr(start, i - start);
      // Empty parts and "." are skipped, so "/home/u/app/" and "/home/u/app/." both give "app".
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "..") return std::nullopt;
  // A drive such as "C:" is the root of the path, not a component of it.
  bool drive = last.size() == 2 && last[1] == ':' && parts.size() == 1 && working_directory.front() != '/' &&
               working_directory.front() != '\\';
  // "C:" alone gives no name, while "C:/work" gives "work".
  if (drive) return std::nullopt;
  return std::string(last);
}

TaskEvent workbuddy_task_event(const std::string& session_id, const std::optional<std::string>& working_directory,
                               const WorkBuddyTurnRecord& record) {
  // Indexed by the numeric value of the record's kind, so the order here must stay that of
  // WorkBuddyTurnKind.
  static constexpr TaskEventKind kKinds[] = {TaskEventKind::started, TaskEventKind::progress, TaskEventKind::completed,
                                             TaskEventKind::failed, TaskEventKind::cancelled};
  TaskEvent event;
  // Built from ids and the kind alone, with no clock or counter, so reading a line again gives the
  // same id, for example "workbuddy-monitor:s-1:u1:progress:f1".
  event.event_id = "workbuddy-monitor:" + session_id + ":" + record.turn_id + ":" +
                   std::string(workbuddy_turn_kind_word(record.kind)) + ":" + record.line_id;
  // The session is the task: its later turns, and other transcripts with the same session id,
  // report on one task.
  event.task_id = session_id;
  event.occurred_at = record.occurred_at;
  event.kind = kKinds[static_cast<int>(record.kind)];
  event.source = TaskSource::workbuddy;
  event.session_id = session_id;
  if (working_directory) {
    event.project_name = workbuddy_project_name(*working_directory);
    event.workspace_path = working_directory;
  }
  event.title = record.title;
  event.summary = record.summary;
  return event;
}

}  // namespace quillmoth::monitors
