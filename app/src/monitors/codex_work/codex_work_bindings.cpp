/*
 * Keeps a map from local conversation ids to thread ids in step with a foreign SQLite file. A read
 * first makes sure of a connection, then compares its data version with the one last loaded and
 * runs the JSON query only when they differ; the result replaces the map as a whole. The map sits
 * in state_, which both lookup and the store's local-task sync use, so a failed read empties it
 * instead of leaving old bindings in force.
 */
#include "monitors/codex_work/codex_work_bindings.h"

#include <sys/stat.h>

#include "monitors/codex_work/codex_work_logs.h"
#include "store/foreign_db.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

// json_each gives a row for each occurrence of a repeated key, and the grouping judges them
// together: K bound to A twice yields one row, K bound to A and B, or to A and 7, yields none.
// With one distinct value left, min() merely picks it.
constexpr const char* kBindingsQuery =
    "SELECT substr(b.key, length('local-chatgpt:') + 1), min(b.value)\n"
    "FROM settings AS s, json_each(s.value) AS b\n"
    "WHERE s.key = 'client-thread-bindings-v1'\n"
    "AND b.key GLOB 'local-chatgpt:*'\n"
    "GROUP BY b.key\n"
    "HAVING count(*) FILTER (WHERE b.type != 'text') = 0\n"
    "AND count(DISTINCT b.value) = 1";

// lstat does not follow links, so a symbolic link at the path counts as no file.
bool is_regular_file_itself(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text of a column, or none when it is not text (a thread id given as a number).
std::optional<std::string> text_column(sqlite::Statement& st, int i) {
  if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
  auto t = st.text(i);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

bool CodexThreadBindings::clear() {
  db_.reset();
  path_.clear();
  loaded_version_.reset();
  // The map is emptied but stays engaged, because read() dereferences it unchecked.
  auto& map = *state_.thread_bindings;
  const bool had = !map.empty();
  map.clear();
  return had;
}

Result<bool> CodexThreadBindings::read(const fs::path& path, std::chrono::steady_clock::time_point now) {
  if (!is_regular_file_itself(path)) return clear();
  // A connection opened immutable (no log then) sees nothing the desktop app writes once
  // it starts its log: reopen it then.
  if (!db_ || path_.lexically_normal() != path.lexically_normal() || now - opened_at_ >= kBindingsReopenAfter ||
      (immutable_ && !sqlite::foreign_db_reads_as_immutable(path))) {
    db_.reset();
    immutable_ = sqlite::foreign_db_reads_as_immutable(path);
    auto db = sqlite::open_foreign_db(path, kBindingsBusyTimeoutMs);
    if (!db) {
      clear();
      return std::unexpected(db.error());
    }
    db_.emplace(std::move(*db));
    path_ = path;
    opened_at_ = now;
    // Data versions compare only within one connection, so a reopen must force a full query.
    loaded_version_.reset();
  }
  auto fail_with = [this](Error error) -> Result<bool> {
    clear();
    return fail(std::move(error));
  };
  // The version is taken before the query: a commit landing between the two is then read again
  // next time instead of being missed.
  std::int64_t version = 0;
  {
    auto st = db_->prepare("PRAGMA data_version");
    if (!st) return fail_with(st.error());
    auto row = st->step();
    if (!row) return fail_with(row.error());
    if (!*row) return fail_with("PRAGMA data_version gave no row");
    auto v = st->integer(0);
    if (!v) return fail_with(v.error());
    version = *v;
  }
  if (loaded_version_ && *loaded_version_ == version) return false;
  ++full_reads_;
  std::map<std::string, std::string, std::less<>> fresh;
  auto st = db_->prepare(kBindingsQuery);
  if (!st) return fail_with(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(row.error());
    if (!*row) break;
    auto local = text_column(*st, 0);
    auto thread = text_column(*st, 1);
    // The local id is checked but kept as stored, while the thread id is kept in its parsed form.
    if (!local || !thread || !parse_uuid_text(*local)) continue;
    auto lower = parse_uuid_text(*thread);
    if (!lower) continue;
    fresh[*local] = *lower;
  }
  auto& map = *state_.thread_bindings;
  const bool changed = fresh != map;
  map = std::move(fresh);
  loaded_version_ = version;
  return changed;
}

std::optional<std::string> CodexThreadBindings::lookup(std::string_view key) const {
  return lookup_codex_thread_binding(state_, key);
}

}  // namespace quillmoth::monitors
