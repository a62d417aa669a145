/*
 * Opens another program's database read-only through the Db wrapper, choosing between an immutable
 * and an ordinary connection from the state of the files.
 */
#include "store/foreign_db.h"

#include <sqlite3.h>

#include "store/foreign_read.h"

namespace quillmoth::sqlite {
namespace fs = std::filesystem;

bool foreign_db_reads_as_immutable(const fs::path& path) { return foreign_file_reads_as_immutable(path); }

Result<Db> open_foreign_db(const fs::path& path, int busy_timeout_ms) {
  // A missing file keeps SQLite's own message.
  std::error_code ec;
  if (fs::exists(path, ec) && !probe_foreign_file(path)) return fail("not a regular file: " + path.string());
  // Only the immutable form needs a URI, since the option travels in its query part. file_uri()
  // escapes "?" and "#" in the path, which would otherwise end the file name early.
  auto db = foreign_db_reads_as_immutable(path)
                ? Db::open(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI)
                : Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  if (auto st = db->set_busy_timeout(busy_timeout_ms); !st) return std::unexpected(st.error());
  return db;
}

}  // namespace quillmoth::sqlite
