// Reading "settings.json" the way both programs do: bounded, only a regular file, and
// only one that no other user could have written.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/util/unique_fd.h"

namespace quillmoth {

// Why a settings file of this owner and mode may not be trusted: another user owns it,
// or group or others may write it and may enter the folder that holds it (`folder_mode`;
// in the application's own 0700 folder a loose mode lets no one in). None when the user
// or root owns it and no one else can write it. `user` is the reading process's
// effective user.
std::optional<std::string> settings_file_owner_refusal(uid_t owner, mode_t mode, uid_t user, mode_t folder_mode);

struct SettingsFileRead {
  // The whole file, when it is no larger than kMaxSettingsFileBytes (a file refused for
  // its owner or mode is still read, so that its bytes can be kept aside).
  std::optional<std::string> bytes;
  // Why a file that is there is not to be used: too large (then not read), another
  // user's or writable by others, not a regular file, or the system's read error.
  std::optional<std::string> refused;
  // The system's error number when `refused` is its read error (the C library's text), so
  // that the reason can be told in other words; 0 for the reader's own refusals.
  int refused_errno = 0;
  bool too_large = false;
  // The file as it was opened and judged, when it was too large to read: what is kept of
  // it is taken from this descriptor, never from the path again (which may name another
  // file by then).
  UniqueFd file;
};

// Opens `path` (a link is followed; the file it names is judged) without blocking,
// judges it by fstat and reads no more than kMaxSettingsFileBytes + 1 bytes (none when
// fstat already tells it is larger). A missing file gives neither bytes nor a refusal.
SettingsFileRead read_settings_file(const std::string& path);

}  // namespace quillmoth
