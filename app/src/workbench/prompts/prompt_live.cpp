/*
 * Moves text between an app's prompt file and its presets, and keeps `prompt_state` in step with
 * both. Activation, deactivation, sync and status run the one-time import before they look at the
 * live file themselves. Activation and deactivation then take in hand edits, write the file and
 * change the flags last, so a refused write does not switch the active preset. The recorded hash
 * is of the exact text written or accepted, and comparing it with the file's current hash is how
 * edits are noticed.
 */
#include "workbench/prompts/prompt_live.h"

#include "base/util/uuid.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::prompts {
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kScope = "prompt";
constexpr std::string_view kSyncedName = "从本机文件同步";
constexpr std::string_view kSyncedDescription = "从本机提示词文件导入";

// Inserts the live file's text as a preset of the app; gives its id.
Result<std::string> insert_synced_preset(sqlite::Db& db, std::string_view app, const std::string& text, bool enabled,
                                         const PromptContext& context) {
  std::string id = new_uuid_v4();
  // Writes the `prompts` row alone; a caller passing `enabled` as true must also point
  // `prompt_state` at the returned id. `?7` fills both timestamps.
  auto inserted = db.run(
      "INSERT INTO prompts (id, app, name, content, description, enabled, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
      {id, app, kSyncedName, text, kSyncedDescription, enabled, context.now_ms});
  if (!inserted) return fail(inserted.error());
  return id;
}

}  // namespace

Result<LiveState> read_live_state(sqlite::Db& db, std::string_view app) {
  auto s = db.prepare("SELECT active_id, live_hash FROM prompt_state WHERE app = ?1");
  if (!s) return fail(s.error());
  if (auto b = s->bind_all({app}); !b) return fail(b.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  LiveState state;
  if (!*row) return state;
  auto active = s->optional_text(0);
  if (!active) return fail(active.error());
  auto hash = s->optional_text(1);
  if (!hash) return fail(hash.error());
  state.active_id = std::move(*active);
  state.live_hash = std::move(*hash);
  return state;
}

std::string live_text(std::string_view content) {
  std::string text(content);
  // Looks at the last byte alone: `a\r` becomes `a\r\n`, while text ending in CRLF stays as it is.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

OJson prompt_live_status_json(const PromptLiveStatus& s) {
  OJson j = OJson::object();
  j["app"] = s.app;
  j["filePath"] = s.file_path;
  j["exists"] = s.exists;
  j["drifted"] = s.drifted;
  j["activeId"] = s.active_id ? OJson(*s.active_id) : OJson(nullptr);
  return j;
}

Result<Prompt> apply_prompt_to_live_file(sqlite::Db& db, std::string_view id, const PromptContext& context) {
  auto preset = load_prompt(db, id);
  if (!preset) return fail(preset.error());
  const std::string app = preset->app;
  // A file not yet imported becomes a preset here, and the active one, before the write below
  // replaces its text.
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());
  auto state = read_live_state(db, app);
  if (!state) return fail(state.error());
  // Hand edits belong to the preset being replaced; a failure here must not block the switch.
  if (state->active_id != std::optional<std::string>(std::string(id))) (void)keep_live_prompt_edits(db, app, context);
  preset = load_prompt(db, id);
  if (!preset) return fail(preset.error());
  // An agent file we cannot read (or that is not UTF-8) is not ours to overwrite.
  auto live = read_live_prompt_file(context.where, app);
  if (!live) return fail(live.error());
  std::string text = live_text(preset->content);
  std::string reason = "启用 " + app + " 提示词预设「" + preset->name + "」";
  auto written = safe_write_config(&db, app, kScope, live->path, text, reason, context.backups_root, context.write);
  if (!written) return fail(written.error());
  // Clearing the whole app before setting one row leaves a single enabled preset, whichever was
  // active before.
  if (auto r = db.run("UPDATE prompts SET enabled = 0 WHERE app = ?1", {app}); !r) return fail(r.error());
  if (auto r = db.run("UPDATE prompts SET enabled = 1, updated_at = ?2 WHERE id = ?1", {id, context.now_ms}); !r) {
    return fail(r.error());
  }
  // The hash is of `text`, not of the preset's content: for `abc` it is the hash of `abc\n`, which
  // is what the file holds. Hashing the content would make a fresh activation look like a hand
  // edit.
  auto state_row = db.run(
      "INSERT INTO prompt_state (app, active_id, live_hash, imported_live) VALUES (?1, ?2, ?3, 1) "
      "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, live_hash = excluded.live_hash, imported_live = 1",
      {app, id, sha256_hex(text)});
  if (!state_row) return fail(state_row.error());
  return load_prompt(db, id);
}

Status deactivate_live_prompt(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  if (!is_prompt_app(app)) return fail(unsupported_app_text(app));
  // The user's own file becomes a preset before it is emptied, so its text is not lost.
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());
  (void)keep_live_prompt_edits(db, app, context);
  auto live = read_live_prompt_file(context.where, app);
  if (!live) return fail(live.error());
  // Text with no active preset was written after the import had run, or after a deactivation. It
  // is stored disabled, because the file is about to be emptied.
  if (live->text && !is_blank(*live->text)) {
    auto state = read_live_state(db, app);
    if (!state) return fail(state.error());
    if (!state->active_id) {
      auto kept = insert_synced_preset(db, app, *live->text, false, context);
      if (!kept) return fail(kept.error());
    }
  }
  // A missing file stays missing; turning a prompt off creates nothing.
  if (live->text) {
    std::string reason = "停用 " + std::string(app) + " 提示词预设";
    auto written = safe_write_config(&db, app, kScope, live->path, "", reason, context.backups_root, context.write);
    if (!written) return fail(written.error());
  }
  if (auto r = db.run("UPDATE prompts SET enabled = 0 WHERE app = ?1", {app}); !r) return fail(r.error());
  // A plain UPDATE is enough because the import has left a row for the app. With the hash of the
  // empty text recorded, anything the user writes later counts as drift.
  auto state_row = db.run("UPDATE prompt_state SET active_id = NULL, live_hash = ?2 WHERE app = ?1", {app, sha256_hex("")});
  if (!state_row) return fail(state_row.error());
  return {};
}

Result<std::vector<Prompt>> sync_live_prompt_rows(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());
  auto kept = keep_live_prompt_edits(db, app, context);
  if (!kept) return fail(kept.error());
  // True means the edits went into the active preset. False also covers an unchanged file, so the
  // active id is checked before a preset is added; without that check, repeated syncs would add
  // copies.
  if (!*kept) {
    auto live = read_live_prompt_file(context.where, app);
    if (!live) return fail(live.error());
    if (live->text && !is_blank(*live->text)) {
      auto status = prompt_live_status_of(db, app, context);
      if (!status) return fail(status.error());
      if (!status->active_id) {
        auto id = insert_synced_preset(db, app, *live->text, true, context);
        if (!id) return fail(id.error());
        // Hashes the file's text without `live_text`, since sync accepts the file as it stands.
        auto r = db.run("UPDATE prompt_state SET active_id = ?2, live_hash = ?3 WHERE app = ?1",
                        {app, *id, sha256_hex(*live->text)});
        if (!r) return fail(r.error());
      }
    }
  }
  return list_prompt_rows(db, app, context);
}

Result<PromptLiveStatus> prompt_live_status_of(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());
  auto live = read_live_prompt_file(context.where, app);
  if (!live) return fail(live.error());
  auto state = read_live_state(db, app);
  if (!state) return fail(state.error());
  PromptLiveStatus status;
  status.app = std::string(app);
  status.file_path = live->path.string();
  status.exists = live->text.has_value();
  // Drift needs both a file and a recorded hash: a deleted file, or one never written or accepted,
  // reports false.
  status.drifted = live->text && state->live_hash && sha256_hex(*live->text) != *state->live_hash;
  status.active_id = std::move(state->active_id);
  return status;
}

}  // namespace quillmoth::workbench::prompts
