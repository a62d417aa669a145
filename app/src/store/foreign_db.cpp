#include "store/foreign_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <system_error>

namespace quillmoth::sqlite {
namespace fs = std::filesystem;
namespace {

// Whether the file's header names write-ahead logging (read and write version 2).
bool header_says_wal(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char header[20] = {};
  bool wal = std::fread(header, 1, sizeof header, f) == sizeof header && header[18] == 2 && header[19] == 2;
  std::fclose(f);
  return wal;
}

}  // namespace

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool foreign_db_reads_as_immutable(const fs::path& path) {
  std::error_code ec;
  return header_says_wal(path) && !fs::exists(path.string() + "-wal", ec);
}

Result<Db> open_foreign_db(const fs::path& path, int busy_timeout_ms) {
  auto db = foreign_db_reads_as_immutable(path)
                ? Db::open(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI)
                : Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  if (auto st = db->set_busy_timeout(busy_timeout_ms); !st) return std::unexpected(st.error());
  return db;
}

}  // namespace quillmoth::sqlite
