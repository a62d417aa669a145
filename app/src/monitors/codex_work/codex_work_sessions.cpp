/*
 * Turns lines of the Codex desktop logs into start and end records of Work sessions. A poll reads
 * new lines, picks the state of the line's stream and hands the line on by its message prefix.
 * Route lines open, bind or cancel a pending session; a conversation refetch that completes can
 * end one. Both paths share the pending sessions and the time of each route's last event, so the
 * lines of a stream must be fed in log order.
 */
#include "monitors/codex_work/codex_work_sessions.h"

#include <vector>

#include "desktop/openers/link_rules.h"

namespace quillmoth::monitors {
namespace {

constexpr std::string_view kInfo = " info ";
constexpr std::string_view kRoutePrefix = "[browser-session-registry] IAB_LIFECYCLE ";
constexpr std::string_view kRefetchPrefix = "[electron-message-handler] chatgpt_conversation_refetch_";
constexpr std::string_view kLocalChatGpt = "local-chatgpt:";

enum class RouteKind { prepared, canceled, bound };

// A missing key and a value that is no 32-bit number both give none, so callers need one check.
std::optional<std::uint32_t> u32_token(std::string_view text, std::string_view key) {
  auto v = openers::log_token_value(text, key);
  return v ? parse_work_u32(*v) : std::nullopt;
}

// The bound thread of a conversation, taken only when it is a UUID itself.
std::optional<std::string> bound_uuid(const WorkBindingLookup& lookup, const std::string& conversation) {
  // Calling an empty std::function would throw, so no lookup counts as unbound.
  if (!lookup) return std::nullopt;
  auto value = lookup(conversation);
  if (!value) return std::nullopt;
  return parse_uuid_text(*value);
}

// Parses every field before touching the state, so a malformed line leaves no trace. The route key
// then selects the pending session that the phrase acts on.
void route_line(CodexWorkStreamState& st, std::string_view prefix, std::string_view rest,
                const WorkBindingLookup& lookup, const std::function<void(const WorkActivityRecord&)>& on_record) {
  struct Phrase {
    std::string_view text;
    RouteKind kind;
    std::string_view key;
  };
  static constexpr Phrase kPhrases[] = {
      {"prepared local Work session route ", RouteKind::prepared, "conversationId"},
      {"canceled local Work session route ", RouteKind::canceled, "conversationId"},
      {"bound local Work Codex session route ", RouteKind::bound, "browserConversationId"},
  };
  const Phrase* phrase = nullptr;
  for (const Phrase& p : kPhrases) {
    if (rest.starts_with(p.text)) phrase = &p;
  }
  if (!phrase) return;
  const std::string_view tokens = rest.substr(phrase->text.size());
  auto window = u32_token(tokens, "windowId");
  auto owner = u32_token(tokens, "ownerWebContentsId");
  auto conv = openers::log_token_value(tokens, phrase->key);
  // 50 is the 14 characters of "local-chatgpt:" plus the 36 of a hyphenated UUID.
  if (!window || !owner || !conv || conv->size() != 50 || !conv->starts_with(kLocalChatGpt)) return;
  auto uuid = parse_uuid_text(std::string_view(*conv).substr(kLocalChatGpt.size()));
  auto t = parse_work_time(prefix);
  if (!uuid || !t) return;
  const WorkRouteKey key{*uuid, *window, *owner};
  auto last = st.last_event.find(key);
  // Equal times pass here, so a bound or canceled line stamped with the same time as its prepared
  // line still counts.
  if (last != st.last_event.end() && last->second > *t) return;  // out of order
  auto pending = st.pending.find(key);
  switch (phrase->kind) {
    case RouteKind::prepared: {
      // Without this a repeated line would find its own pending session and mark it as
      // re-prepared.
      if (last != st.last_event.end() && last->second == *t) return;  // the same line again
      PendingWorkSession session;
      session.prepared = *t;
      session.bound_thread = bound_uuid(lookup, *uuid);
      // Must be worked out before the pending entry is overwritten below. Preparing over a bound
      // session starts afresh, with both flags false.
      session.re_prepared = pending != st.pending.end() && !pending->second.bound;
      // Reported before the session is moved into the map, since the record is built from its
      // fields.
      on_record(work_activity_record(session, *uuid, *t, false));
      st.pending[key] = std::move(session);
      st.last_event[key] = *t;
      return;
    }
    case RouteKind::bound:
      // A bound line with nothing pending does not even advance the route's last event.
      if (pending == st.pending.end()) return;
      pending->second.bound = true;
      st.last_event[key] = *t;
      return;
    case RouteKind::canceled:
      // Noted even with nothing pending, so a prepared line with an older time that follows is
      // refused.
      st.last_event[key] = *t;
      // While either flag is set a cancel does not end the session; only a completed refetch can.
      if (pending == st.pending.end() || pending->second.re_prepared || pending->second.bound) return;
      {
        PendingWorkSession removed = std::move(pending->second);
        st.pending.erase(pending);
        on_record(work_activity_record(removed, *uuid, *t, true));
      }
      return;
  }
}

// Pairs started and completed lines by conversation and renderer. When exactly one refetch ran
// without overlap and succeeded, it ends the one pending session that fits.
void refetch_line(CodexWorkStreamState& st, std::string_view prefix, std::string_view rest,
                  const WorkBindingLookup& lookup, const std::function<void(const WorkActivityRecord&)>& on_record) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view phase = rest.substr(0, space);
  const std::string_view tokens = rest.substr(space + 1);
  if (openers::log_token_value(tokens, "reason") != "explicit_update") return;
  auto renderer = u32_token(tokens, "rendererWebContentsId");
  auto conv_text = openers::log_token_value(tokens, "conversationId");
  auto conv = conv_text ? parse_uuid_text(*conv_text) : std::nullopt;
  auto t = parse_work_time(prefix);
  if (!renderer || !conv || !t) return;
  const RefetchKey key{*conv, *renderer};
  if (phase == "started") {
    auto [it, inserted] = st.refetches.try_emplace(key, RefetchCounter{1, *t});
    // With overlapping refetches it is unknown which completion belongs to which start, so the
    // start is dropped. Two starts give count 2; the first completion leaves 1, the second reaches
    // 0 and erases the counter, but without a start it ends no session.
    if (!inserted) {
      ++it->second.count;
      it->second.start.reset();
    }
    return;
  }
  if (phase != "completed") return;
  auto counter = st.refetches.find(key);
  if (counter == st.refetches.end()) return;
  if (--counter->second.count != 0) return;
  const std::optional<WorkTime> start = counter->second.start;
  st.refetches.erase(counter);
  if (!start || *t < *start) return;
  // Checked only after the counter is settled, so an unsuccessful completion still closes its
  // refetch and the next start counts from 1 again.
  if (openers::log_token_value(tokens, "currentNodeApplied") != "true" ||
      openers::log_token_value(tokens, "statusAfter") != "idle") {
    return;
  }
  std::vector<std::map<WorkRouteKey, PendingWorkSession>::iterator> candidates;
  for (auto it = st.pending.begin(); it != st.pending.end(); ++it) {
    const WorkRouteKey& k = it->first;
    const PendingWorkSession& s = it->second;
    // The session must belong to this renderer, be bound or re-prepared, and have been prepared
    // strictly before the refetch started.
    if (k.owner_web_contents_id != *renderer || !(s.bound || s.re_prepared) || !(s.prepared < *start)) continue;
    // A route with an event later than this completion has moved on, so the completion says
    // nothing about it.
    if (auto last = st.last_event.find(k); last != st.last_event.end() && last->second > *t) continue;
    // A session with no thread at prepare time is looked up again, because the binding may have
    // been made since.
    std::optional<std::string> thread = s.bound_thread ? s.bound_thread : bound_uuid(lookup, k.conversation);
    if (thread == *conv) candidates.push_back(it);
  }
  // With two or more matches there is no telling which one ended, so all stay pending.
  if (candidates.size() != 1) return;
  auto it = candidates.front();
  // Copied, and the last event set, before the erase destroys the key that the iterator points to.
  const std::string conversation = it->first.conversation;
  st.last_event[it->first] = *t;
  PendingWorkSession removed = std::move(it->second);
  st.pending.erase(it);
  on_record(work_activity_record(removed, conversation, *t, true));
}

}  // namespace

// The id and the unbound flag rest on the thread known at prepare time alone. A session whose
// binding appeared later therefore ends under the same id it started with.
WorkActivityRecord work_activity_record(const PendingWorkSession& session, const std::string& conversation,
                                        WorkTime at, bool end) {
  WorkActivityRecord r;
  r.id = session.bound_thread ? *session.bound_thread : conversation;
  r.started = format_work_time(session.prepared);
  r.at = format_work_time(at);
  r.unbound = !session.bound_thread;
  r.end = end;
  return r;
}

void process_codex_work_line(CodexWorkStreamState& state, std::string_view line, const WorkBindingLookup& lookup,
                             const std::function<void(const WorkActivityRecord&)>& on_record) {
  // The text before the first " info " is kept as the time stamp; the message prefixes are matched
  // right after it.
  const std::size_t info = line.find(kInfo);
  if (info == std::string_view::npos) return;
  const std::string_view prefix = line.substr(0, info);
  const std::string_view message = line.substr(info + kInfo.size());
  if (message.starts_with(kRoutePrefix)) {
    route_line(state, prefix, message.substr(kRoutePrefix.size()), lookup, on_record);
  } else if (message.starts_with(kRefetchPrefix)) {
    refetch_line(state, prefix, message.substr(kRefetchPrefix.size()), lookup, on_record);
  }
}

void poll_codex_work_logs(CodexWorkLogReader& reader, WorkStreamStates& streams, const WorkBindingLookup& lookup,
                          const WorkRecordFn& on_record) {
  const auto now = reader.clock.steady_now();
  // Uses the steady clock, so a change of the system time neither delays nor hurries the next
  // listing.
  if (!reader.last_listing || now - *reader.last_listing >= std::chrono::seconds(1)) {
    list_codex_work_log_files(reader);
    reader.last_listing = now;
  }
  read_codex_work_log_pass(reader, [&](const CodexWorkLogCursor& cursor, std::string_view line, bool old) {
    // The state is kept per stream key, so cursors with the same key feed one state machine.
    auto it = streams.find(cursor.stream_key);
    if (it == streams.end()) it = streams.emplace(cursor.stream_key, CodexWorkStreamState{}).first;
    process_codex_work_line(it->second, line, lookup,
                            [&](const WorkActivityRecord& r) { on_record(r, cursor.stream_key, old); });
  });
}

}  // namespace quillmoth::monitors
