/*
 * Compares an agent's live settings with what the store last recorded, and copies them into the
 * store. The recorded state is live_hash plus the imported_live flag in provider_state:
 * bootstrap_live_provider sets it up once per app, check_provider_drift compares against the hash,
 * and import and backfill bring it up to date. Import and update refuse to copy while a switch is
 * unfinished. with_live_steps wraps bootstrap and update as hooks on a ProviderWriters, so that
 * code holding only that object can run them.
 */
#include "workbench/providers/provider_drift.h"

#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "workbench/managed_apps.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {
namespace fs = std::filesystem;

namespace {

// Sets imported_live too, so a provider imported by hand also stops the automatic first import.
// Columns not named here, such as baseline_json, keep their values on conflict.
constexpr const char* kActivateWithHash =
    "INSERT INTO provider_state(app, active_id, live_hash, imported_live) VALUES (?1, ?2, ?3, 1) "
    "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, live_hash = excluded.live_hash, "
    "imported_live = 1";
constexpr const char* kNotImportable = "当前本机配置为官方默认或为空，无需导入自定义供应商。";

std::string imported_name(const LiveProviderSnapshot& live) { return live.name + "（本机导入）"; }

// Inserts the live configuration as a custom provider and makes it the active one.
Status insert_live_row(sqlite::Db& db, std::string_view app, const std::string& id, const std::string& name,
                       const LiveProviderSnapshot& live, const char* note, std::int64_t sort_order,
                       std::int64_t now_ms) {
  // The row goes in before the state that names it, so a failed insert cannot leave active_id
  // pointing at nothing. The protocol is the app's default and does not come from the live
  // settings.
  auto inserted = db.run(
      "INSERT INTO providers(id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, "
      "config_json, notes, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, 'custom', 'custom', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
      {id, app, name, live.base_url, live.api_key, live.model, default_provider_protocol(app), live.auth_mode,
       serialize_provider_config_ext(live.config), note, sort_order, now_ms});
  if (!inserted) return fail(inserted.error());
  auto activated = db.run(kActivateWithHash, {app, id, live.hash});
  if (!activated) return fail(activated.error());
  return {};
}


}  // namespace

nlohmann::ordered_json provider_drift_json(const ProviderDrift& d) {
  // Absent values become explicit nulls, so the object has the same keys in each result;
  // ordered_json keeps them in the order written below.
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["app"] = d.app;
  j["drifted"] = d.drifted;
  j["summary"] = d.summary;
  j["liveBaseUrl"] = text_or_null(d.live_base_url);
  j["liveModel"] = text_or_null(d.live_model);
  j["staleAuthWarning"] = text_or_null(d.stale_auth_warning);
  j["canImport"] = d.can_import;
  return j;
}

// Being custom is not enough: without an address the imported row would have no endpoint.
bool is_importable(const LiveProviderSnapshot& s) { return s.custom && !s.base_url.empty(); }

Result<LiveProviderSnapshot> read_live_provider(const ProviderWriters& writers, std::string_view app,
                                                const fs::path& home) {
  // An unsupported app and a supported one without a writer end in the same error.
  ProviderWriter* writer = is_provider_app(app) ? writers.find(app) : nullptr;
  if (!writer) return fail("工具 " + std::string(app) + " 还没有配置读取适配器。");
  return writer->read_live(home);
}

// Gives the recorded hash and whether the first import has run. A missing row reads as no hash and
// not imported, the same as a row with NULL in both columns.
Result<std::pair<std::optional<std::string>, bool>> read_provider_live_hash(sqlite::Db& db, std::string_view app) {
  auto stmt = db.prepare("SELECT live_hash, COALESCE(imported_live, 0) FROM provider_state WHERE app = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::pair<std::optional<std::string>, bool>{std::nullopt, false};
  auto hash = stmt->optional_text(0);
  if (!hash) return fail(hash.error());
  auto imported = stmt->integer(1);
  if (!imported) return fail(imported.error());
  return std::pair<std::optional<std::string>, bool>{std::move(*hash), *imported != 0};
}

// Counts presets as well as custom providers, since the filter leaves out only official rows.
Result<std::int64_t> count_custom_providers(sqlite::Db& db, std::string_view app) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM providers WHERE app = ?1 AND kind != 'official'");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

Status bootstrap_live_provider(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                               const fs::path& home, std::int64_t now_ms) {
  if (!is_provider_app(app)) return {};
  auto recorded = read_provider_live_hash(db, app);
  if (!recorded) return fail(recorded.error());
  // The flag makes this a one-time step, and returning here keeps later calls from reading the
  // agent's files.
  if (recorded->second) return {};
  auto live = read_live_provider(writers, app, home);
  // Returns without setting the flag, so settings that could not be read are tried again on the
  // next call.
  if (!live) return fail(live.error());
  auto custom = count_custom_providers(db, app);
  if (!custom) return fail(custom.error());
  // Imports only while the app has no provider besides the official one, so the fixed sort order 1
  // cannot clash with another imported or saved provider.
  if (*custom == 0 && is_importable(*live)) {
    return insert_live_row(db, app, new_uuid_v4(), imported_name(*live), *live, "首次启动时从本机配置自动导入", 1,
                           now_ms);
  }
  // Marks the app as done without adding a row. COALESCE keeps a hash that is already recorded,
  // because putting the present one in its place would hide changes made since then.
  auto st = db.run(
      "INSERT INTO provider_state(app, live_hash, imported_live) VALUES (?1, ?2, 1) "
      "ON CONFLICT(app) DO UPDATE SET live_hash = COALESCE(provider_state.live_hash, excluded.live_hash), "
      "imported_live = 1",
      {app, live->hash});
  if (!st) return fail(st.error());
  return {};
}

namespace {

// An empty failure means the switch is open with no reason recorded, which selects the wording
// without brackets.
std::string unfinished_switch_text(const std::string& failure) {
  return failure.empty() ? std::string("上次切换供应商尚未完成，本机配置可能只写入了一部分；请再次启用供应商完成切换。")
                         : "上次切换供应商未完成（" + failure +
                               "），本机配置只写入了一部分；请再次启用供应商完成切换。";
}

// Live files that a switch left half-written belong to no provider: copying them into one
// would give the provider the store still names another's key and address.
Status refuse_while_switching(sqlite::Db& db, std::string_view app) {
  // A failed lookup refuses as well, since it cannot show that no switch is open.
  auto unfinished = unfinished_switch(db, app);
  if (!unfinished) return fail(unfinished.error());
  if (*unfinished) return fail(unfinished_switch_text(**unfinished));
  return {};
}

}  // namespace

// Fills the active provider from settings edited outside the workbench. Having no active provider,
// or finding nothing to copy, counts as success. live_hash is left alone; backfill_live_provider
// records it afterwards.
Status update_provider_from_live(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                                 const fs::path& home, std::int64_t now_ms) {
  if (auto refused = refuse_while_switching(db, app); !refused) return refused;
  auto active = read_active_provider_id(db, app);
  if (!active) return fail(active.error());
  if (!*active) return {};
  auto recorded = read_provider_live_hash(db, app);
  if (!recorded) return fail(recorded.error());
  auto live = read_live_provider(writers, app, home);
  if (!live) return fail(live.error());
  // Equal hashes mean the live settings are as last recorded, so the stored row stays. With no
  // recorded hash there is nothing to compare and the copy goes ahead.
  if (recorded->first && *recorded->first == live->hash) return {};
  auto stored = load_provider(db, **active);
  if (!stored) return {};  // the active row went away: nothing to fill
  // An official row takes no key or address from the live settings, and settings that are back on
  // the defaults must not overwrite a stored provider.
  if (stored->kind == "official" || !is_importable(*live)) return {};

  ProviderConfigExt config = stored->config;
  // Copies a value only if the live side has one: stored haiku "a" and opus "b", with only haiku
  // "c" live, end as "c" and "b".
  auto take = [](std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (from) into = from;
  };
  take(config.haiku_model, live->config.haiku_model);
  take(config.sonnet_model, live->config.sonnet_model);
  take(config.opus_model, live->config.opus_model);
  take(config.small_fast_model, live->config.small_fast_model);
  take(config.reasoning_effort, live->config.reasoning_effort);
  take(config.env_key, live->config.env_key);
  // Headers are replaced as a set and not merged, so one removed from the live set disappears; an
  // empty live set keeps the stored one.
  if (!live->config.http_headers.empty()) config.http_headers = live->config.http_headers;

  // An empty live key or a missing live model keeps the stored value, while address and auth mode
  // are taken as they are. Name, notes and protocol are not in the statement and stay unchanged.
  auto updated = db.run(
      "UPDATE providers SET base_url = ?2, api_key = ?3, model = ?4, auth_mode = ?5, config_json = ?6, "
      "updated_at = ?7 WHERE id = ?1",
      {stored->id, live->base_url, live->api_key.empty() ? stored->api_key : live->api_key,
       live->model ? live->model : stored->model, live->auth_mode, serialize_provider_config_ext(config), now_ms});
  if (!updated) return fail(updated.error());
  return {};
}

Result<ProviderView> import_live_provider_row(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                                              const std::optional<std::string>& name, const fs::path& home,
                                              std::int64_t now_ms) {
  if (!is_provider_app(app)) return fail("这个 AI 工具不支持本机供应商导入。");
  // Unlike check_provider_drift, this does not try to settle the switch first; it only refuses.
  if (auto refused = refuse_while_switching(db, app); !refused) return fail(refused.error());
  auto live = read_live_provider(writers, app, home);
  if (!live) return fail(live.error());
  if (!is_importable(*live)) return fail(kNotImportable);
  const std::string id = new_uuid_v4();
  // A name of nothing but white space counts as none and falls back to the live name with the
  // import suffix.
  std::string_view given = name ? utf8::trim_white_space(*name) : std::string_view();
  const std::string row_name = given.empty() ? imported_name(*live) : std::string(given);
  // This also makes the new row active and records the hash of the settings it came from, so the
  // next drift check finds no difference unless they change again.
  if (auto st = insert_live_row(db, app, id, row_name, *live, "从本机当前配置文件导入", next_sort_order(db, app), now_ms);
      !st) {
    return fail(st.error());
  }
  return provider_view_of(db, app, id, "导入后无法读取供应商。");
}

Result<ProviderDrift> check_provider_drift(sqlite::Db& db, std::string_view app, const WriteContext& context) {
  if (!is_provider_app(app)) return fail("这个 AI 工具不支持供应商检测。");
  // The order matters: settling goes before bootstrap, which may import the live settings, and the
  // hash is read after bootstrap, which may have just recorded the first one. Read earlier, that
  // hash would be missed.
  if (auto settled = settle_interrupted_switch(db, app, context); !settled) return fail(settled.error());
  if (auto st = context.writers.bootstrap(db, app, context.home); !st) return fail(st.error());
  auto live = read_live_provider(context.writers, app, context.home);
  if (!live) return fail(live.error());
  auto recorded = read_provider_live_hash(db, app);
  if (!recorded) return fail(recorded.error());

  // A switch may still be open after the settling step, so its state is asked for separately.
  auto unfinished = unfinished_switch(db, app);
  if (!unfinished) return fail(unfinished.error());

  ProviderDrift d;
  d.app = std::string(app);
  // An unfinished switch counts as drift whatever the hashes say. Otherwise a missing recorded
  // hash means no drift, as there is nothing to compare with.
  d.drifted = *unfinished || (recorded->first && *recorded->first != live->hash);
  // The unfinished text comes before the others because half-written settings would otherwise be
  // described as an outside edit.
  if (*unfinished) d.summary = unfinished_switch_text(**unfinished);
  else if (!d.drifted) d.summary = "本机配置与 Quillmoth 记录一致。";
  else if (live->custom) d.summary = "检测到本机配置已被外部修改（当前端点：" + live->base_url + "），可回填到当前供应商或重新同步。";
  else d.summary = "检测到本机配置已被外部改回官方/默认状态，可重新同步以保持一致。";
  if (!live->base_url.empty()) d.live_base_url = live->base_url;
  d.live_model = live->model;
  d.stale_auth_warning = live->stale_auth_warning;
  // Agrees with import_live_provider_row, which refuses during an unfinished switch and for
  // settings that are not importable.
  d.can_import = !*unfinished && is_importable(*live);
  return d;
}

Result<ProviderView> import_live_provider(sqlite::Db& db, std::string_view app, const std::optional<std::string>& name,
                                          const WriteContext& context) {
  return import_live_provider_row(db, context.writers, app, name, context.home, unix_millis(context.clock()));
}

Result<ProviderView> backfill_live_provider(sqlite::Db& db, std::string_view app, const WriteContext& context) {
  if (is_provider_app(app)) {
    if (auto settled = settle_interrupted_switch(db, app, context); !settled) return fail(settled.error());
  }
  auto active = read_active_provider_id(db, app);
  if (!active) return fail(active.error());
  if (!*active) return fail("当前没有已启用的供应商。");
  auto stored = load_provider(db, **active);
  if (!stored) return fail(stored.error());
  // update_provider_from_live passes over official rows, so here the live settings go into a new
  // provider, which becomes the active one.
  if (stored->kind == "official") {
    return import_live_provider_row(db, context.writers, app, std::nullopt, context.home, unix_millis(context.clock()));
  }
  if (auto st = update_provider_from_live(db, context.writers, app, context.home, unix_millis(context.clock())); !st) {
    return fail(st.error());
  }
  // Until the hash is stored here, the drift check would go on reporting the change that was just
  // copied, because update_provider_from_live does not record it.
  auto live = read_live_provider(context.writers, app, context.home);
  if (!live) return fail(live.error());
  auto recorded = db.run("UPDATE provider_state SET live_hash = ?2 WHERE app = ?1", {app, live->hash});
  if (!recorded) return fail(recorded.error());
  return provider_view_of(db, app, stored->id, "回填后无法读取当前供应商。");
}

std::shared_ptr<const ProviderWriters> with_live_steps(std::shared_ptr<const ProviderWriters> writers, Clock clock) {
  // Works on a copy, so the caller's writers stay unchanged, and fills only the hooks that are
  // empty; one set beforehand is kept.
  auto out = std::make_shared<ProviderWriters>(*writers);
  // The steps read through their own copy of the writers, so they outlive the caller's.
  auto readers = std::make_shared<ProviderWriters>();
  // Copies by_app but no hooks. If the hooks captured out instead, it would own itself through
  // them and never be freed.
  readers->by_app = writers->by_app;
  if (!out->bootstrap_live) {
    out->bootstrap_live = [readers, clock](sqlite::Db& db, std::string_view app, const fs::path& home) -> Status {
      // An app without a writer is passed over as success; read_live_provider would turn it into
      // an error.
      if (!readers->find(app)) return {};
      // The clock is read on each run, not once when the hook is made.
      return bootstrap_live_provider(db, *readers, app, home, unix_millis(clock()));
    };
  }
  if (!out->update_from_live) {
    out->update_from_live = [readers, clock](sqlite::Db& db, std::string_view app, const fs::path& home) -> Status {
      if (!readers->find(app)) return {};
      return update_provider_from_live(db, *readers, app, home, unix_millis(clock()));
    };
  }
  return out;
}

}  // namespace quillmoth::workbench::providers
