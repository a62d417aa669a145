/*
 * Stores prompt presets and reads the app files they are tied to. Command input goes from JSON
 * through `read_prompt_input` into `save_prompt`, which hands over to the live-file code when the
 * preset has to reach the agent. The one-time import runs before listing and saving, so a file the
 * user already had is stored before a preset can replace it; `keep_live_prompt_edits` later copies
 * changed file text into the active preset. The `prompts` and `prompt_state` tables must agree on
 * which preset is active.
 */
#include "workbench/prompts/prompt_presets.h"

#include <array>

#include "base/util/atomic_file.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "workbench/managed_apps.h"
#include "workbench/prompts/prompt_live.h"

namespace quillmoth::workbench::prompts {
namespace fs = std::filesystem;
using jsondoc::Value;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kImportedName = "本机已有提示词";
constexpr std::string_view kImportedDescription = "首次打开时从本机提示词文件自动导入";

// Lets each case of the input reader be one expression: the value goes into its slot, or the error
// goes out and the slot keeps what it had.
template <class T>
Status put(Result<T> r, T& slot) {
  if (!r) return fail(r.error());
  slot = std::move(*r);
  return {};
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

// `read_prompt_row` reads by position, so a change of order here must be made there as well.
constexpr std::string_view kPromptColumns =
    "id, app, name, content, description, enabled, created_at, updated_at";

Result<Prompt> read_prompt_row(const sqlite::Statement& s) {
  Prompt p;
  std::string* texts[] = {&p.id, &p.app, &p.name, &p.content};
  for (int i = 0; i < 4; ++i) {
    auto t = s.text(i);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto description = s.optional_text(4);
  if (!description) return fail(description.error());
  p.description = std::move(*description);
  // Columns 5 to 7 are integers and `i - 5` picks the slot: 6 gives `created_at`, 7 gives
  // `updated_at`. The null entry stands for column 5, which sets the `enabled` flag instead.
  std::int64_t* numbers[] = {nullptr, &p.created_at, &p.updated_at};
  for (int i = 5; i < 8; ++i) {
    auto n = s.integer(i);
    if (!n) return fail(n.error());
    if (i == 5) {
      p.enabled = *n != 0;
    } else {
      *numbers[i - 5] = *n;
    }
  }
  return p;
}

// The text of the file at `path`, or the reason it could not be read: the system's, or
// its size past kMaxLivePromptBytes (known before any of it is held).
Result<std::string> read_text_file(const fs::path& path) {
  auto data = read_regular_file(path, kMaxLivePromptBytes, "提示词文件");
  if (!data) return fail(read_failure(data.error(), {}, ErrnoWords::numbered));
  // The text goes into JSON replies, which must be UTF-8. Refusing it here also makes activation
  // and deactivation stop before they overwrite such a file.
  if (!utf8::is_valid(*data)) return fail("stream did not contain valid UTF-8");
  return std::move(*data);
}

}  // namespace

bool is_prompt_app(std::string_view app) { return app == "codex" || app == "claude-code" || app == "gemini-cli"; }

std::string unsupported_app_text(std::string_view app) {
  return "工具 " + std::string(app) + " 暂不支持提示词管理。";
}

Result<fs::path> live_prompt_path(const PromptHome& where, std::string_view app) {
  if (app == "codex") return where.codex_home / "AGENTS.md";
  return prompt_file_path(where.home, app);
}

OJson prompt_json(const Prompt& p) {
  OJson j = OJson::object();
  j["id"] = p.id;
  j["app"] = p.app;
  j["name"] = p.name;
  j["content"] = p.content;
  j["description"] = p.description ? OJson(*p.description) : OJson(nullptr);
  j["enabled"] = p.enabled;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  return j;
}

OJson prompts_json(const std::vector<Prompt>& prompts) {
  OJson out = OJson::array();
  for (const auto& p : prompts) out.push_back(prompt_json(p));
  return out;
}

Result<PromptInput> read_prompt_input(const Value& value) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id", "app", "name", "content", "description", "activate"};
  if (!value.is_object()) return fail("invalid type: " + jsondoc::describe(value) + ", expected struct PromptInput");
  PromptInput in;
  // `i` is the key's position in `kKeys`, so the cases depend on that order; the default is
  // position 5, `activate`.
  auto seen = jsondoc::read_record(value, {"struct PromptInput", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_optional_text(v), in.id);
      case 1: return put(jsondoc::read_text(v), in.app);
      case 2: return put(jsondoc::read_text(v), in.name);
      case 3: return put(jsondoc::read_text(v), in.content);
      case 4: return put(jsondoc::read_optional_text(v), in.description);
      default: return put(jsondoc::read_switch(v), in.activate);
    }
  });
  if (!seen) return fail(seen.error());
  // Positions 1 to 3 are `app`, `name` and `content`. They are checked after the object has been
  // read, so an error from the reading is reported ahead of a missing field.
  for (std::size_t i : {1, 2, 3}) {
    if (!(*seen)[i]) return fail(jsondoc::missing_field(kKeys[i]));
  }
  return in;
}

Result<PromptInput> read_prompt_input_json(const OJson& value) {
  return read_prompt_input(jsondoc::from_json(nlohmann::json(value)));
}

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

Result<LiveFile> read_live_prompt_file(const PromptHome& where, std::string_view app) {
  auto path = live_prompt_path(where, app);
  if (!path) return fail(path.error());
  LiveFile live{*path, std::nullopt};
  std::error_code ec;
  // A missing path or a directory gives a result without text, which callers treat as no file; an
  // empty file gives text that is present but empty.
  if (!fs::is_regular_file(*path, ec)) return live;
  auto text = read_text_file(*path);
  if (!text) return fail(text.error().with_context("读取 " + path->string() + " 失败："));
  live.text = std::move(*text);
  return live;
}

Result<Prompt> load_prompt(sqlite::Db& db, std::string_view id) {
  auto s = db.prepare("SELECT " + std::string(kPromptColumns) + " FROM prompts WHERE id = ?1");
  if (!s) return fail(s.error());
  if (auto b = s->bind_all({id}); !b) return fail(b.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kPresetMissing));
  return read_prompt_row(*s);
}

Result<std::vector<Prompt>> list_prompt_rows(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  if (!is_prompt_app(app)) return fail(unsupported_app_text(app));
  // Runs before the query so that the first listing already shows the imported preset.
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());
  auto s = db.prepare("SELECT " + std::string(kPromptColumns) +
                      " FROM prompts WHERE app = ?1 ORDER BY enabled DESC, updated_at DESC");
  if (!s) return fail(s.error());
  if (auto b = s->bind_all({app}); !b) return fail(b.error());
  std::vector<Prompt> out;
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto p = read_prompt_row(*s);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Status import_live_prompt_once(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  // Not an error here, so that each caller can answer for an unsupported app with its own text.
  if (!is_prompt_app(app)) return {};
  // No row, a NULL and 0 all mean that the import has still to run.
  auto s = db.prepare("SELECT COALESCE(imported_live, 0) FROM prompt_state WHERE app = ?1");
  if (!s) return fail(s.error());
  if (auto b = s->bind_all({app}); !b) return fail(b.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  if (*row) {
    auto imported = s->integer(0);
    if (!imported) return fail(imported.error());
    if (*imported != 0) return {};
  }
  auto live = read_live_prompt_file(context.where, app);
  // A failed read returns before the mark is set, so the next call tries again.
  if (!live) return fail(live.error());
  if (live->text && !is_blank(*live->text)) {
    const std::string& text = *live->text;
    std::string id = new_uuid_v4();
    auto inserted = db.run(
        "INSERT INTO prompts (id, app, name, content, description, enabled, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)",
        {id, app, kImportedName, text, kImportedDescription, context.now_ms});
    if (!inserted) return fail(inserted.error());
    // Hashes the text exactly as found, so a file just imported does not count as drifted.
    auto state = db.run(
        "INSERT INTO prompt_state (app, active_id, baseline_content, live_hash, imported_live) "
        "VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, "
        "baseline_content = excluded.baseline_content, live_hash = excluded.live_hash, imported_live = 1",
        {app, id, text, sha256_hex(text)});
    if (!state) return fail(state.error());
    return {};
  }
  // The mark is set even without usable text, so a file that appears later is not imported by
  // itself. A row already there keeps its other columns.
  auto state = db.run(
      "INSERT INTO prompt_state (app, active_id, baseline_content, live_hash, imported_live) "
      "VALUES (?1, NULL, NULL, NULL, 1) ON CONFLICT(app) DO UPDATE SET imported_live = 1",
      {app});
  if (!state) return fail(state.error());
  return {};
}

Result<bool> keep_live_prompt_edits(sqlite::Db& db, std::string_view app, const PromptContext& context) {
  auto state = read_live_state(db, app);
  if (!state) return fail(state.error());
  if (!state->active_id) return false;
  auto live = read_live_prompt_file(context.where, app);
  if (!live) return fail(live.error());
  // A deleted file is not an edit: the preset keeps its text.
  if (!live->text) return false;
  std::string hash = sha256_hex(*live->text);
  // A missing hash counts as changed. A preset `a` is written as `a\n` and hashed that way, so the
  // untouched file compares equal and the preset keeps `a`.
  if (state->live_hash && *state->live_hash == hash) return false;
  auto updated = db.run("UPDATE prompts SET content = ?2, updated_at = ?3 WHERE id = ?1",
                        {*state->active_id, *live->text, context.now_ms});
  if (!updated) return fail(updated.error());
  // Without the new hash, the same edit would be taken in again on the next call and still be
  // reported as drift.
  auto recorded = db.run("UPDATE prompt_state SET live_hash = ?2 WHERE app = ?1", {app, hash});
  if (!recorded) return fail(recorded.error());
  return true;
}

Result<Prompt> save_prompt(sqlite::Db& db, const PromptInput& input, const PromptContext& context) {
  std::string app = trimmed(input.app);
  std::string name = trimmed(input.name);
  if (!is_prompt_app(app)) return fail(unsupported_app_text(app));
  if (name.empty()) return fail("请填写提示词预设名称。");
  if (auto imported = import_live_prompt_once(db, app, context); !imported) return fail(imported.error());

  std::optional<Prompt> existing;
  // A blank id counts as none and creates a preset; an id that finds no row is an error and
  // creates nothing.
  if (input.id) {
    std::string id = trimmed(*input.id);
    if (!id.empty()) {
      auto found = load_prompt(db, id);
      if (!found) return fail(found.error());
      existing = std::move(*found);
    }
  }
  std::string id = existing ? existing->id : new_uuid_v4();
  std::optional<std::string> description;
  if (input.description) {
    std::string d = trimmed(*input.description);
    if (!d.empty()) description = std::move(d);
  }
  if (!existing) {
    auto inserted = db.run(
        "INSERT INTO prompts (id, app, name, content, description, enabled, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?6)",
        {id, app, name, input.content, description, context.now_ms});
    if (!inserted) return fail(inserted.error());
  } else {
    // Checked before the UPDATE, so a refused move leaves the row as it was.
    if (existing->app != app) return fail("不能把提示词预设移动到另一个 AI 工具。");
    auto updated = db.run("UPDATE prompts SET name = ?2, content = ?3, description = ?4, updated_at = ?5 WHERE id = ?1",
                          {id, name, input.content, description, context.now_ms});
    if (!updated) return fail(updated.error());
  }
  // Saving the enabled preset rewrites the file even without `activate`, or the agent would go on
  // reading the old text. As that preset is normally the active one, the new content wins over
  // hand edits in the file.
  if (input.activate || (existing && existing->enabled)) return apply_prompt_to_live_file(db, id, context);
  return load_prompt(db, id);
}

Status delete_prompt(sqlite::Db& db, std::string_view id) {
  auto found = load_prompt(db, id);
  if (!found) return fail(found.error());
  // The enabled preset is the one `prompt_state` names; deleting it would leave `active_id`
  // pointing at no row.
  if (found->enabled) return fail("正在使用的提示词不能直接删除，请先切换或停用。");
  auto deleted = db.run("DELETE FROM prompts WHERE id = ?1", {id});
  if (!deleted) return fail(deleted.error());
  return {};
}

}  // namespace quillmoth::workbench::prompts
