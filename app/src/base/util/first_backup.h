// The one-time copy of a file the user or an agent owns, taken before this program first
// changes it ("<name>.quillmoth.bak" beside it), so that the original can always be had
// back. The copy is written whole or not at all: temporary file, flush, rename.
#pragma once

#include <filesystem>

#include "base/util/result.h"

namespace quillmoth {

// Makes `backup` a copy (mode 0600) of the bytes `original` holds (through a link, of the
// file it names) unless a finished copy is already there. Gives whether a copy was made
// now. A file already at `backup` counts as the first backup and stays, except when it
// can only be an interrupted plain copy of `original` as it still is: shorter than it,
// its bytes the start of `original`'s, and written after `original` last changed. Earlier
// versions copied in place, and a kill during that copy left exactly this; since
// `original` has not changed since, it is still the original and is copied again. A
// complete original that a later write merely extended fails the last test (the write
// came after the copy) and is kept. An existing backup readable by others is put to 0600.
Result<bool> ensure_first_backup(const std::filesystem::path& original, const std::filesystem::path& backup);

}  // namespace quillmoth
