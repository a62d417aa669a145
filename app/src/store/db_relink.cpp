/*
 * Detects that an open database has lost its file and writes its contents to a path again. The
 * copy is built under a staging name in the target's own folder, so the final rename stays on one
 * file system and the target appears complete or not at all.
 */
#include "store/db_relink.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace quillmoth {
namespace fs = std::filesystem;

bool db_file_gone(sqlite::Db& db) {
  if (db.file_name().empty()) return false;
  int moved = 0;
  // If SQLite cannot answer, the file counts as still in place.
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Status copy_open_db(sqlite::Db& from, const fs::path& target, const char* staging_suffix) {
  const fs::path staged = target.parent_path() / (target.filename().string() + staging_suffix);
  std::error_code ec;
  // Clears what an interrupted earlier attempt may have left, so the backup starts from an empty
  // file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(staged.string() + suffix), ec);
  Status copied;
  {
    auto to = sqlite::Db::open(staged.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!to) return std::unexpected(to.error());
    copied = to->backup_from(from);
    // Moves the copy's log into its main file, the only one of the three that is renamed. The
    // block then closes the connection before its side files are removed.
    if (copied) copied = to->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (copied) {
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(staged.string() + suffix), ec);
    fs::rename(staged, target, ec);
    if (ec) copied = fail(Error::from_errno(ec.value(), fmt::format("cannot put {} in place: ", target.string())));
  }
  if (!copied) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(staged.string() + suffix), ec);
  }
  return copied;
}

}  // namespace quillmoth
