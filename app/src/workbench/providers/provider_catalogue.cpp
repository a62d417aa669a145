/*
 * Keeps the provider rows of each app and turns them into the views and commands of the provider
 * list. Input for a save passes through normalize_input, then validate, then one transaction; the
 * agent's files are written only after the commit, and only for the active provider. Which
 * provider is active is held in provider_state, apart from the rows, so saving, deleting and
 * listing each consult read_active_provider_id. Saving and copying return a view rebuilt from the
 * stored list, not from their input.
 */
#include "workbench/providers/provider_catalogue.h"

#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "workbench/managed_apps.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {
namespace {

constexpr const char* kUnsupportedApp = "这个 AI 工具还没有可靠的配置写入适配器。";
constexpr const char* kMissing = "供应商不存在或已被删除。";

struct NormalizedInput {
  std::optional<std::string> id;  // none for a new provider
  ProviderInput in;
};

// Cleans the text fields first, so that validate and the SQL work on the same values. The cleaned
// id is n.id, while n.in.id still holds the raw one, so later code has to use n.id.
NormalizedInput normalize_input(const ProviderInput& raw) {
  NormalizedInput n;
  n.in = raw;
  n.id = normalize_optional_text(raw.id);
  n.in.app = std::string(utf8::trim_white_space(raw.app));
  n.in.kind = std::string(utf8::trim_white_space(raw.kind));
  n.in.name = std::string(utf8::trim_white_space(raw.name));
  // Slashes are stripped after the trim, so a base ending in "/v1//  " is stored ending in "/v1".
  // The letter case stays as typed.
  std::string_view url = utf8::trim_white_space(raw.base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  n.in.base_url = std::string(url);
  n.in.api_key = normalize_optional_text(raw.api_key);
  n.in.model = normalize_optional_text(raw.model);
  n.in.protocol = normalize_optional_text(raw.protocol);
  n.in.auth_mode = normalize_optional_text(raw.auth_mode);
  n.in.notes = normalize_optional_text(raw.notes);
  n.in.preset_id = normalize_optional_text(raw.preset_id);
  // An absent config stays absent here; save_provider then stores a default ProviderConfigExt,
  // also over the config of an existing row.
  if (raw.config) n.in.config = normalize_config_ext(*raw.config);
  return n;
}

struct Validated {
  std::string auth_mode;
  std::string protocol;
};

// Reports the first check that fails, so the order of the checks decides which message the user
// sees, and the tests pin that order. On success it gives the resolved auth mode and protocol,
// which are what gets stored in place of the raw input.
Result<Validated> validate(const NormalizedInput& n) {
  const ProviderInput& in = n.in;
  if (!is_provider_app(in.app)) return fail(kUnsupportedApp);
  // Refusing "official" here keeps save_provider from creating such a row or turning another row
  // into one.
  if (in.kind != "preset" && in.kind != "custom") return fail("供应商类型无效。");
  if (in.name.empty()) return fail("请填写供应商名称。");
  // Counts Unicode scalars, not bytes: 128 common Chinese characters pass although they take 384
  // bytes in UTF-8.
  if (utf8::count_scalars(in.name) > kMaxProviderNameChars) {
    return fail("供应商名称不能超过 " + std::to_string(kMaxProviderNameChars) + " 个字符。");
  }
  if (auto st = check_base_url(in.base_url); !st) return fail(st.error());
  auto auth = resolve_auth_mode(in.app, in.auth_mode);
  if (!auth) return fail(auth.error());
  // A key may be missing on an edit, where the stored one is kept, and with env_key. A new
  // provider in another mode has to bring one.
  if (!n.id && !in.api_key && *auth != "env_key") return fail("新增供应商需要填写 API Key。");
  auto protocol = resolve_protocol(in.app, in.protocol);
  if (!protocol) return fail(protocol.error());
  return Validated{*auth, *protocol};
}

}  // namespace

std::int64_t next_sort_order(sqlite::Db& db, std::string_view app) {
  // MAX gives NULL when there are no rows, and COALESCE makes that 0, so the first provider gets
  // 1. Gaps are not filled: after positions 1 and 4 the next is 5.
  auto stmt = db.prepare("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM providers WHERE app = ?1");
  if (!stmt || !stmt->bind_all({app})) return 1;
  auto row = stmt->step();
  if (!row || !*row) return 1;
  auto n = stmt->integer(0);
  return n ? *n : 1;
}

Result<ProviderView> provider_view_of(sqlite::Db& db, std::string_view app, std::string_view id, const char* missing) {
  // Goes through the list because the view's active flag depends on provider_state as well as on
  // the provider row.
  auto rows = list_provider_rows(db, app);
  if (!rows) return fail(rows.error());
  const ProviderView* row = find_provider_by_id(*rows, id);
  if (!row) return fail(missing);
  return *row;
}

Result<ProviderRecord> load_provider(sqlite::Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string("SELECT ") + kProviderRecordColumns + " FROM providers WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({id}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kMissing);
  return read_provider_record_row(*stmt);
}

Result<std::optional<std::string>> read_active_provider_id(sqlite::Db& db, std::string_view app) {
  auto stmt = db.prepare("SELECT active_id FROM provider_state WHERE app = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->optional_text(0);
}

Result<std::vector<ProviderView>> list_provider_rows(sqlite::Db& db, std::string_view app) {
  if (!is_provider_app(app)) return fail(kUnsupportedApp);
  auto active = read_active_provider_id(db, app);
  if (!active) return fail(active.error());
  // The cached statement outlives this call, so each exit after the first step resets it. Left as
  // it was, it could not be bound again and might keep a read transaction open.
  auto stmt = db.cached(std::string("SELECT ") + kProviderViewColumns +
                        " FROM providers WHERE app = ?1 "
                        "ORDER BY CASE kind WHEN 'official' THEN 0 ELSE 1 END, sort_order ASC, updated_at DESC");
  if (!stmt) return fail(stmt.error());
  if (auto st = (*stmt)->bind_all({app}); !st) return fail(st.error());
  std::vector<ProviderView> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) {
      (*stmt)->reset();
      return fail(row.error());
    }
    if (!*row) break;
    auto view = read_provider_view_row(**stmt, *active);
    if (!view) {
      (*stmt)->reset();
      return fail(view.error());
    }
    out.push_back(std::move(*view));
  }
  (*stmt)->reset();
  return out;
}

const ProviderView* find_provider_by_id(const std::vector<ProviderView>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

Result<std::vector<ProviderView>> list_providers(sqlite::Db& db, std::string_view app, const WriteContext& context) {
  if (is_provider_app(app)) {
    // Settling comes first because bootstrap can import the agent's files, which an interrupted
    // switch may have left half-written. An unsupported app skips both steps and is refused by
    // list_provider_rows.
    if (auto settled = settle_interrupted_switch(db, app, context, false); !settled) return fail(settled.error());
    if (auto st = context.writers.bootstrap(db, app, context.home); !st) return fail(st.error());
  }
  return list_provider_rows(db, app);
}

Result<std::vector<ProviderView>> list_all_providers(sqlite::Db& db, const WriteContext& context) {
  std::vector<ProviderView> all;
  for (auto app : kProviderApps) {
    auto rows = list_providers(db, app, context);
    if (!rows) return fail(rows.error());
    for (auto& r : *rows) all.push_back(std::move(r));
  }
  return all;
}

Result<ProviderView> save_provider(sqlite::Db& db, const ProviderInput& raw, const WriteContext& context) {
  NormalizedInput n = normalize_input(raw);
  auto valid = validate(n);
  if (!valid) return fail(valid.error());
  const ProviderInput& in = n.in;
  const std::int64_t now = unix_millis(context.clock());
  const std::string config_json = serialize_provider_config_ext(in.config.value_or(ProviderConfigExt{}));
  const std::string id = n.id ? *n.id : new_uuid_v4();

  // A newly made id cannot be the active one, so the state is read only for an edit.
  bool active = false;
  if (n.id) {
    auto active_id = read_active_provider_id(db, in.app);
    if (!active_id) return fail(active_id.error());
    active = *active_id && **active_id == id;
  }

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (n.id) {
    auto stored = load_provider(db, id);
    if (!stored) return fail(stored.error());
    // Tested before the app, so an official row of another app gives the official message and not
    // the one about moving. Each return before the commit leaves the row as it was.
    if (stored->kind == "official") return fail("官方登录项不能编辑。");
    if (stored->app != in.app) return fail("不能把供应商移动到另一个 AI 工具。");
    // An absent key keeps the stored one, but the other optional fields are overwritten, so
    // leaving out notes or model clears them. sort_order and created_at are not touched.
    auto updated = db.run(
        "UPDATE providers SET kind = ?2, preset_id = ?3, name = ?4, base_url = ?5, api_key = ?6, model = ?7, "
        "protocol = ?8, auth_mode = ?9, config_json = ?10, notes = ?11, updated_at = ?12 WHERE id = ?1",
        {id, in.kind, in.preset_id, in.name, in.base_url, in.api_key ? *in.api_key : stored->api_key, in.model,
         valid->protocol, valid->auth_mode, config_json, in.notes, now});
    if (!updated) return fail(updated.error());
  } else {
    auto inserted = db.run(
        "INSERT INTO providers(id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, "
        "config_json, notes, sort_order, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)",
        {id, in.app, in.kind, in.preset_id, in.name, in.base_url, in.api_key.value_or(""), in.model, valid->protocol,
         valid->auth_mode, config_json, in.notes, next_sort_order(db, in.app), now});
    if (!inserted) return fail(inserted.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());

  // Files are written only once the row is committed, so a writer failure is reported while the
  // edit stays stored.
  if (active) {
    // Reloaded because the row may carry the earlier key that the input left out.
    auto record = load_provider(db, id);
    if (!record) return fail(record.error());
    auto hash = write_provider_to_app(db, *record, context);
    if (!hash) return fail(hash.error());
    if (*hash) {
      // Without the new hash, check_provider_drift would take this write for an outside change.
      auto r = db.run("UPDATE provider_state SET live_hash = ?2 WHERE app = ?1", {in.app, **hash});
      if (!r) return fail(r.error());
    }
  }
  return provider_view_of(db, in.app, id, "保存后无法读取供应商。");
}

Status delete_provider(sqlite::Db& db, std::string_view id) {
  auto stored = load_provider(db, id);
  if (!stored) return fail(stored.error());
  if (stored->kind == "official") return fail("官方登录项不能删除。");
  auto active = read_active_provider_id(db, stored->app);
  if (!active) return fail(active.error());
  // Deleting the active row would leave active_id naming a provider that no longer exists.
  if (*active && **active == stored->id) return fail("正在使用的供应商不能删除，请先启用另一套连接。");
  auto r = db.run("DELETE FROM providers WHERE id = ?1", {id});
  if (!r) return fail(r.error());
  return {};
}

Result<ProviderView> duplicate_provider(sqlite::Db& db, std::string_view id, std::int64_t now_ms) {
  auto source = load_provider(db, id);
  if (!source) return fail(source.error());
  if (source->kind == "official") return fail("官方登录项不需要复制。");
  std::string copy_id = new_uuid_v4();
  // preset_id becomes 'custom' whatever the source had, while key, model and config are carried
  // over. provider_state is not written, which is why the copy starts inactive.
  auto r = db.run(
      "INSERT INTO providers(id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, "
      "config_json, notes, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'custom', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)",
      {copy_id, source->app, source->kind, source->name + " 副本", source->base_url, source->api_key, source->model,
       source->protocol, source->auth_mode, serialize_provider_config_ext(source->config), "复制自现有供应商",
       next_sort_order(db, source->app), now_ms});
  if (!r) return fail(r.error());
  return provider_view_of(db, source->app, copy_id, "复制后无法读取供应商。");
}

Result<std::vector<ProviderView>> reorder_providers(sqlite::Db& db, std::string_view app,
                                                    const std::vector<std::string>& ordered_ids) {
  if (!is_provider_app(app)) return fail("不支持的 AI 工具。");
  // One transaction, so a failure midway leaves the old order instead of a mix of both.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  std::int64_t position = 1;
  for (const auto& id : ordered_ids) {
    // position advances for each listed id, even one that matches no row: the list C, official,
    // unknown, A gives C 1 and A 4. Providers left out of the list keep their old number.
    auto r = db.run_cached("UPDATE providers SET sort_order = ?3 WHERE id = ?1 AND app = ?2 AND kind != 'official'",
                           {id, app, position++});
    if (!r) return fail(r.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return list_provider_rows(db, app);
}

Result<std::string> reveal_provider_key(sqlite::Db& db, std::string_view id) {
  auto stored = load_provider(db, id);
  if (!stored) return fail(stored.error());
  // An env_key provider may have been saved without a key, so an empty key is refused as well.
  if (stored->kind == "official" || stored->api_key.empty()) return fail("这套连接没有由 Quillmoth 保存的 API Key。");
  return stored->api_key;
}

}  // namespace quillmoth::workbench::providers
