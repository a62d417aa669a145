// An open SQLite database whose file is no longer at its path: removed with its folder
// ("rm -rf" of the cache folder), moved away, or another file put there. The open
// connection would go on writing into a file no later start opens; these bring what it
// holds back to the path.
#pragma once

#include <filesystem>

#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth {

// Whether the file `db` was opened on is no longer at its path (SQLite's own look: the
// path's inode is not the open file's). False for a database without a file.
bool db_file_gone(sqlite::Db& db);

// A whole copy of the open database `from` (SQLite's online backup) at `target`, where
// nothing may stand: written beside it under `target` + `staging_suffix`, its log folded
// in and flushed, then renamed into place. Nothing is left behind on failure.
Status copy_open_db(sqlite::Db& from, const std::filesystem::path& target, const char* staging_suffix = ".relinking");

}  // namespace quillmoth
