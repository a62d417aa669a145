// Reading one inbox file with a bound: an event file is a hook payload's part and never
// bigger than the bridge's own payload bound, so a bigger file is refused before any of
// it is held in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/hook_payload_limit.h"
#include "base/util/result.h"

namespace quillmoth {

struct InboxFileBytes {
  std::string text;        // the whole file when it is within the bound, else empty
  bool too_large = false;  // over the bound: nothing (or at most the bound) was read
};

// The bytes of `path`, or too_large once the file's size (or what a growing file gives)
// passes `limit`. Fails with the system's text when it cannot be opened or read (a
// folder: "Is a directory").
Result<InboxFileBytes> read_inbox_file(const std::filesystem::path& path, std::size_t limit = kMaxHookPayloadBytes);

// The reason a refused file is set aside with.
std::string inbox_file_too_large_reason(std::size_t limit = kMaxHookPayloadBytes);

}  // namespace quillmoth
