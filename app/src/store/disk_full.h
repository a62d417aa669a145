// Telling a full disk from the store's other failures.
#pragma once

#include <string_view>

namespace quillmoth::sqlite {

// Whether an error text reports a full disk: SQLite's "database or disk is full"
// (SQLITE_FULL, and an I/O error whose cause was ENOSPC, which the wrapper of sqlite.h
// reports under the same text) or the system's "No space left on device". A passing
// state, as a busy store is: the work is worth trying again once space is back.
bool is_disk_full_error(std::string_view message);

}  // namespace quillmoth::sqlite
