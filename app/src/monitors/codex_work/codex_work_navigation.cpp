/*
 * Decides from log lines whether one process's window is showing a given conversation. Each line
 * of a pass goes through check_line, which keeps the lines of that process and updates one
 * NavigationCheck. Owner sync lines say which route the window is on and withdraw any
 * confirmation; navigation lines then confirm or refuse it, so the last such line decides and the
 * order of lines matters. A contradiction or an unreadable field sets stop, which is final and
 * makes the answer false.
 */
#include "monitors/codex_work/codex_work_navigation.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "desktop/openers/link_rules.h"

namespace quillmoth::monitors {
namespace {

constexpr std::string_view kHandler = " info [electron-message-handler] ";
constexpr std::string_view kNavigation = "client.performance.span ";
constexpr std::string_view kOwnerSync = "IAB_LIFECYCLE received browser sidebar owner sync ";

// What has been learned so far. The stream key and window are fixed by the first line that
// supplies them and later lines must agree. matched follows the latest route, whereas other_route
// stays set once another route was seen and other_ms holds its latest time.
struct NavigationCheck {
  bool stop = false;
  std::optional<std::string> stream_key;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window;
  std::optional<std::int64_t> last_ms;
  bool matched = false;
  std::int64_t match_ms = 0;
  bool other_route = false;
  std::int64_t other_ms = 0;
  bool confirmed = false;
};

// "name" must be the first token with that key and have exactly this value.
bool first_name_is(std::string_view tokens, std::string_view value) {
  return openers::log_token_value(tokens, "name") == value;
}

std::optional<double> duration_ms(std::string_view tokens) {
  auto text = openers::log_token_value(tokens, "durationMs");
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  // The end test refuses trailing characters, as in "12ms", and the finite test refuses "inf" and
  // "nan", both of which strtod reads as numbers.
  if (end != text->c_str() + text->size() || !std::isfinite(v) || v < 0) return std::nullopt;
  // Negative zero passes the test above and is turned into plain zero here.
  return v == 0 ? 0.0 : v;
}

// One handler line of the two kinds the check reads: a thread navigation span, or an
// owner sync of the browser sidebar.
struct HandlerLine {
  // The two views point into the log line and are valid only as long as it is.
  bool navigation = false;
  std::string_view time_text;
  std::string_view tokens;
  // The tokens that name the window and its web contents, which differ by kind.
  const char* window_key = nullptr;
  const char* contents_key = nullptr;
};

std::optional<HandlerLine> read_handler_line(std::string_view line) {
  const std::size_t at = line.find(kHandler);
  if (at == std::string_view::npos) return std::nullopt;
  HandlerLine h;
  // Everything before the marker is taken as the time; check_line stops the check if it does not
  // parse.
  h.time_text = line.substr(0, at);
  const std::string_view message = line.substr(at + kHandler.size());
  if (message.starts_with(kNavigation)) {
    h.tokens = message.substr(kNavigation.size());
    if (!first_name_is(h.tokens, "thread_navigation")) return std::nullopt;
    h.navigation = true;
    h.window_key = "rendererWindowId";
    h.contents_key = "rendererWebContentsId";
  } else if (message.starts_with(kOwnerSync)) {
    h.tokens = message.substr(kOwnerSync.size());
    h.window_key = "windowId";
    h.contents_key = "originWebContentsId";
  } else {
    return std::nullopt;
  }
  return h;
}

// An owner sync: the route it names is the thread's or another's; either way a
// navigation still has to confirm it.
void note_owner_route(NavigationCheck& c, std::string_view tokens, const std::string& thread, std::int64_t ms) {
  auto route = openers::log_token_value(tokens, "ownerRoutePath");
  // A sync without a route, or with one that names no conversation, gives none. That differs from
  // the thread and so counts as another route.
  auto conv = route ? conversation_id_from_route(*route) : std::nullopt;
  if (conv == thread) {
    c.matched = true;
    c.match_ms = ms;
  } else {
    c.other_route = true;
    c.other_ms = ms;
    c.matched = false;
  }
  c.confirmed = false;
}

// A navigation that ended at `ms`: confirmed when it succeeded in a visible window, the
// thread's route is the latest and came no earlier than the navigation's start, and no
// other route came from that start on.
void note_navigation(NavigationCheck& c, std::string_view tokens, std::int64_t ms) {
  // An unusable duration only withdraws the confirmation; unlike a bad time or window id it does
  // not end the check.
  auto d = duration_ms(tokens);
  if (!d) {
    c.confirmed = false;
    return;
  }
  const double up = std::ceil(*d);
  // Converting a double beyond the 64-bit range is undefined, so anything from 9.2e18 up becomes
  // the largest value.
  const std::int64_t dur = up >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(up);
  // The start is clamped to the smallest value instead of letting the subtraction overflow.
  const std::int64_t start =
      ms < std::numeric_limits<std::int64_t>::min() + dur ? std::numeric_limits<std::int64_t>::min() : ms - dur;
  const bool ok = openers::log_token_value(tokens, "threadKind") == "chatgpt" &&
                  openers::log_token_value(tokens, "outcome") == "success" &&
                  openers::log_token_value(tokens, "rendererWindowVisible") == "true" && c.matched &&
                  c.match_ms >= start;
  // For example, a navigation ending at 10,000 after 1500.2 ms lasts 1501 rounded up and starts at
  // 8,499. A matching route at 9,000 counts; an earlier foreign route at 8,400 is harmless, but
  // one at 8,499 prevents the confirmation.
  c.confirmed = ok && (!c.other_route || c.other_ms < start);
}

void check_line(NavigationCheck& c, const CodexWorkLogCursor& cursor, std::string_view line, std::uint32_t pid,
                const std::string& thread) {
  if (c.stop) return;
  // The process id is read from behind the last dash of the stream key. A key without a dash or
  // number gives none, which equals no pid, so its lines are ignored.
  const std::size_t dash = cursor.stream_key.rfind('-');
  auto key_pid = dash == std::string::npos ? std::nullopt
                                           : parse_work_u32(std::string_view(cursor.stream_key).substr(dash + 1));
  if (key_pid != pid) return;
  if (!c.stream_key) c.stream_key = cursor.stream_key;
  else if (*c.stream_key != cursor.stream_key) {
    c.stop = true;
    return;
  }
  // Unrelated lines leave before their time is parsed, so an odd one among them cannot stop the
  // check.
  auto h = read_handler_line(line);
  if (!h) return;
  auto t = parse_work_time(h->time_text);
  if (!t) {
    c.stop = true;
    return;
  }
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(*t).time_since_epoch().count();
  auto w = openers::log_token_value(h->tokens, h->window_key);
  auto wc = openers::log_token_value(h->tokens, h->contents_key);
  auto wid = w ? parse_work_u32(*w) : std::nullopt;
  auto cid = wc ? parse_work_u32(*wc) : std::nullopt;
  if (!wid || !cid) {
    c.stop = true;
    return;
  }
  const std::pair<std::uint32_t, std::uint32_t> pair{*wid, *cid};
  // All lines must name the same window and web contents, and time may stand still but not run
  // backwards.
  if ((c.window && *c.window != pair) || (c.last_ms && *c.last_ms > ms)) {
    c.stop = true;
    return;
  }
  if (h->navigation) note_navigation(c, h->tokens, ms);
  else note_owner_route(c, h->tokens, thread, ms);
  c.window = pair;
  c.last_ms = ms;
}

}  // namespace

std::optional<std::string> conversation_id_from_route(std::string_view route) {
  if (!route.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = route.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the length is npos and substr takes the whole rest.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string_view id;
  // The number of parts must fit exactly: a trailing slash adds an empty part, so "/c/<uuid>/" has
  // three and is refused.
  if (parts.size() == 2 && parts[0] == "c") id = parts[1];
  else if (parts.size() == 4 && parts[0] == "g" && !parts[1].empty() && parts[2] == "c") id = parts[3];
  else return std::nullopt;
  return parse_uuid_text(id);
}

bool codex_window_shows_thread(const std::vector<std::filesystem::path>& log_roots, std::uint32_t pid,
                               const std::string& thread_uuid, WorkClock clock) {
  CodexWorkLogReader reader = open_codex_work_log_reader(log_roots, std::move(clock));
  list_codex_work_log_files(reader);
  NavigationCheck check;
  // Brought to the same form as the ids read from routes, since the two are compared as plain
  // text.
  const std::string thread = parse_uuid_text(thread_uuid).value_or(thread_uuid);
  read_codex_work_log_pass(reader, [&](const CodexWorkLogCursor& cursor, std::string_view line, bool) {
    check_line(check, cursor, line, pid, thread);
  });
  // stop has to be tested too, because stopping leaves confirmed as the last accepted line set it.
  return check.confirmed && !check.stop;
}

}  // namespace quillmoth::monitors
