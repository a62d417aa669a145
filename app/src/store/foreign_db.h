// Reading a SQLite database that another program owns (an agent's state, a desktop
// app's catalogue) without leaving anything beside it.
//
// A read-only connection to a write-ahead-log database whose log is gone (its owner
// closed it cleanly) creates the "-wal" and "-shm" files next to it and leaves them
// there. Without a log every committed page is in the main file, which the owner, should
// it start now, changes only at a checkpoint of a log that does not exist yet: such a
// database is read as it stands ("immutable"), which creates nothing. With a log present
// the owner's log and shared-memory files are used as SQLite always does.
#pragma once

#include <filesystem>

#include "base/util/result.h"
#include "store/foreign_read.h"
#include "store/sqlite.h"

namespace quillmoth::sqlite {

// Whether the file's header names write-ahead logging and no "-wal" file is beside it,
// so that open_foreign_db opens it immutable.
bool foreign_db_reads_as_immutable(const std::filesystem::path& path);

// Opens `path` read-only without SQLite's mutex (refused unless it is a regular file,
// probed without blocking: a FIFO there would hold the open), immutable when
// foreign_db_reads_as_immutable, and sets the busy timeout; the error is SQLite's
// message. Nothing is ever written through it. A connection opened immutable sees no
// later change: reopen it once a "-wal" file appears (foreign_db_reads_as_immutable
// turns false).
Result<Db> open_foreign_db(const std::filesystem::path& path, int busy_timeout_ms);

}  // namespace quillmoth::sqlite
