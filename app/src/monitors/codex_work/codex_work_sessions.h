// The Work sessions in the Codex desktop app's log streams: a small state machine per
// stream fed with the route lines of its browser session registry and the conversation
// refetch lines of its message handler, giving one record per session start and end.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "monitors/codex_work/codex_work_logs.h"

namespace quillmoth::monitors {

// A route: local conversation UUID (lower case), windowId and ownerWebContentsId.
struct WorkRouteKey {
  std::string conversation;
  std::uint32_t window_id = 0;
  std::uint32_t owner_web_contents_id = 0;
  auto operator<=>(const WorkRouteKey&) const = default;
};

struct PendingWorkSession {
  WorkTime prepared{};
  std::optional<std::string> bound_thread;  // found through the bindings at prepare time
  bool bound = false;                       // a bound line was seen
  bool re_prepared = false;                 // prepared over an unbound pending session
};

struct RefetchKey {
  std::string conversation;
  std::uint32_t renderer_web_contents_id = 0;
  auto operator<=>(const RefetchKey&) const = default;
};

struct RefetchCounter {
  std::uint64_t count = 0;
  std::optional<WorkTime> start;  // absent once two refetches overlapped
};

// The session state of one log stream.
struct CodexWorkStreamState {
  std::map<WorkRouteKey, PendingWorkSession> pending;
  std::map<WorkRouteKey, WorkTime> last_event;
  std::map<RefetchKey, RefetchCounter> refetches;
};

// One start or end of a Work session. `id` is the bound thread when the session had one
// at prepare time, else the local conversation; both times are RFC 3339 UTC with "Z".
struct WorkActivityRecord {
  std::string id;
  std::string started;
  std::string at;
  bool unbound = false;
  bool end = false;
  bool operator==(const WorkActivityRecord&) const = default;
};

// The thread bound to a conversation key (with or without "local-chatgpt:"); none when
// unbound. Never fails.
using WorkBindingLookup = std::function<std::optional<std::string>(std::string_view)>;

WorkActivityRecord work_activity_record(const PendingWorkSession& session, const std::string& conversation,
                                        WorkTime at, bool end);

// Feeds one complete line of a stream into its state; a record for every session it
// starts or ends goes to `on_record`. Lines of no interest or malformed lines change
// nothing.
void process_codex_work_line(CodexWorkStreamState& state, std::string_view line, const WorkBindingLookup& lookup,
                             const std::function<void(const WorkActivityRecord&)>& on_record);

using WorkStreamStates = std::map<std::string, CodexWorkStreamState, std::less<>>;
using WorkRecordFn = std::function<void(const WorkActivityRecord&, const std::string& stream_key, bool old)>;

// One poll: lists the files when never listed or the last listing is a second old, then
// reads every cursor's new lines into the state of its stream (created at its first
// complete line) and hands each record on with its stream key and the line's old flag.
void poll_codex_work_logs(CodexWorkLogReader& reader, WorkStreamStates& streams, const WorkBindingLookup& lookup,
                          const WorkRecordFn& on_record);

}  // namespace quillmoth::monitors
