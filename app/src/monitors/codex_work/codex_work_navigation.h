// Whether the Codex desktop window of a process already shows a conversation, decided
// from the app's own log: its last route and navigation lines of that process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/codex_work/codex_work_logs.h"

namespace quillmoth::monitors {

// The conversation of a route "/c/<uuid>" or "/g/<segment>/c/<uuid>" (hyphenated UUID,
// nothing after it), in lower case; none for any other route.
std::optional<std::string> conversation_id_from_route(std::string_view route);

// One pass over the log files of today and yesterday (a new reader, listed once, each
// file read as one poll reads it): true only when the last route or navigation line of
// process `pid` is a successful visible "chatgpt" thread navigation that started no later
// than the latest route event naming `thread_uuid`, with no route event naming another
// conversation at or after its start. Any inconsistency, or no such line, gives false.
bool codex_window_shows_thread(const std::vector<std::filesystem::path>& log_roots, std::uint32_t pid,
                               const std::string& thread_uuid, WorkClock clock = {});

}  // namespace quillmoth::monitors
