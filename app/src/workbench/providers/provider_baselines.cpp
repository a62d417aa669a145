/*
 * Stores one JSON settings record per app in provider_state, with one writer that keeps an earlier
 * record and one that replaces it. provider_baseline_or_first joins the pieces: read, build and
 * store only when nothing is there, then read again. Both writers upsert, so no state row has to
 * exist beforehand.
 */
#include "workbench/providers/provider_baselines.h"

namespace quillmoth::workbench::providers {
namespace {

std::string compact(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw out of
  // the save instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Status save_first_provider_baseline(sqlite::Db& db, std::string_view app, const nlohmann::json& value) {
  // COALESCE also fills a row that exists with a NULL baseline, which an insert that ignores
  // conflicts would leave empty.
  auto r = db.run(
      "INSERT INTO provider_state(app, baseline_json) VALUES (?1, ?2) "
      "ON CONFLICT(app) DO UPDATE SET baseline_json = COALESCE(provider_state.baseline_json, excluded.baseline_json)",
      {app, compact(value)});
  if (!r) return fail(r.error());
  return {};
}

Status save_provider_baseline(sqlite::Db& db, std::string_view app, const nlohmann::json& value) {
  auto r = db.run(
      "INSERT INTO provider_state(app, baseline_json) VALUES (?1, ?2) "
      "ON CONFLICT(app) DO UPDATE SET baseline_json = excluded.baseline_json",
      {app, compact(value)});
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<nlohmann::json>> read_provider_baseline(sqlite::Db& db, std::string_view app) {
  auto stmt = db.prepare("SELECT baseline_json FROM provider_state WHERE app = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<nlohmann::json>();
  auto text = stmt->optional_text(0);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<nlohmann::json>();
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(**text));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<std::optional<nlohmann::json>> provider_baseline_or_first(sqlite::Db& db, std::string_view app,
                                                                 const std::function<nlohmann::json()>& first) {
  auto baseline = read_provider_baseline(db, app);
  // Hands back errors as well as a found baseline, so first() runs only when the read succeeded
  // and found nothing.
  if (!baseline || *baseline) return baseline;
  if (auto saved = save_first_provider_baseline(db, app, first()); !saved) return fail(saved.error());
  // Reading back gives what the store kept, which is the earlier value if another connection
  // stored one in between.
  return read_provider_baseline(db, app);
}

}  // namespace quillmoth::workbench::providers
