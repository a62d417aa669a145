// The event file the bridge hands to the application: which payload members it carries,
// its id and time, its exact bytes, and publishing it into the inbox by atomic rename.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "json_text.h"

namespace quillmoth::bridge {

// The event object for a payload: the copied payload members, "status" "error" for a
// stop that carries an error, and the bridge's own "title" (when given), "source",
// "type" (when given), "schemaVersion", "eventId" and "occurredAt".
Json build_inbox_event(const Json& payload, std::string_view source,
                       const std::optional<std::string>& event_type,
                       const std::optional<std::string>& title, const Clock& clock);

// "hook:<source>:<session>:<hook name>:<type or lifecycle>:<timestamp>" from the string
// members of the event, or none when it has no string session, hook name or timestamp.
std::optional<std::string> build_hook_event_id(const Json& event);

// The file's bytes: members sorted by key bytes, two-space indentation, non-ASCII text
// unescaped, no line break after the closing brace.
std::expected<std::string, std::string> serialise_inbox_event(const Json& event);

// Makes `dir` and its missing parents, each new folder 0700 whatever the umask: the
// inbox holds prompt text. Gives 0 or the errno of the failure.
int make_private_folders(const std::string& dir);

// Writes the event as "<cache>/inbox/<ms>-f-<ms>-<pid>.json": the folder is created
// with its parents (new folders 0700), the bytes go to a new owner-only temporary file
// "<ms>-f-<ms>-<pid>.<16 random hex digits>.json.tmp" (created exclusively, never
// through a link) and locked by this writer until its rename (the application adopts
// only an unlocked one), and the file is renamed into place, so the final name never
// holds a partial event. The write-back to disk is started, not waited for (see the comment in
// the code for what a machine crash may take). Returns the full path, or the system's
// description of a failure to create, write or rename (the temporary file is removed);
// an inbox folder of another user is refused.
std::expected<std::string, std::string> publish_inbox_event(const Json& event, const std::string& cache_dir,
                                                            const Clock& clock);

}  // namespace quillmoth::bridge
