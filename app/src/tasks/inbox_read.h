// Reading one inbox file with a bound: an event file is a hook payload's part and never
// bigger than the bridge's own payload bound, so a bigger file is refused before any of
// it is held in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/hook_payload_limit.h"
#include "base/util/result.h"
#include "base/util/unique_fd.h"

namespace quillmoth {

struct InboxFileBytes {
  std::string text;        // the whole file when it is within the bound, else empty
  bool too_large = false;  // over the bound: nothing (or at most the bound) was read
  bool not_a_file = false;  // a link, FIFO, socket or device: nothing was read
  bool not_ours = false;    // another user's file: nothing was read
};

// Why an entry that is no regular file is set aside.
inline constexpr std::string_view kNotRegularFileReason = "not a regular file";
// Why another user's file is set aside: only the bridge, run as the user, writes events.
inline constexpr std::string_view kOtherUsersFileReason = "another user's file";

// The bytes of `path`, or too_large once the file's size (or what a growing file gives)
// passes `limit`. Opened without following a link and without waiting on a FIFO: a link,
// a FIFO, a socket or a device gives not_a_file, another user's file not_ours, unread. Fails with the system's text
// when it cannot be opened or read (a folder: "Is a directory").
Result<InboxFileBytes> read_inbox_file(const std::filesystem::path& path, std::size_t limit = kMaxHookPayloadBytes);

// The same for a file already open: read from its current position to its end.
Result<InboxFileBytes> read_inbox_fd(int fd, std::size_t limit = kMaxHookPayloadBytes);

// A writer's temporary file, opened to be taken over, or why not.
struct TempFileClaim {
  UniqueFd file;              // open and locked against its writer; none when gone or alive
  bool writer_alive = false;  // its writer still holds its lock: leave it
};

// Opens a "*.json.tmp" of the inbox (never through a link, a regular file of the user's
// only: another user's fails as not permitted) and
// takes a read lock on it that meets the bridge's write lock, held from the file's
// creation to its rename: the lock taken, no live writer can rename it any more (the
// lock ends with the writer's process however it ends). writer_alive when the lock is
// held; no file when it is gone. Held until the claim is dropped.
Result<TempFileClaim> claim_left_temp_file(const std::filesystem::path& path);

// The reason a refused file is set aside with.
std::string inbox_file_too_large_reason(std::size_t limit = kMaxHookPayloadBytes);

}  // namespace quillmoth
