/*
 * Shared steps for the provider writers: reading agent files, picking values from JSON and
 * baselines, and producing the text to store. For a JSON settings file the path is
 * open_json_settings_for_write, edits to the document member, then json_settings_text, which
 * compares the edited document with the untouched one before giving out text. Nothing here writes
 * the settings file itself; only save_extra_names stores something, and that goes to the database.
 */
#include "workbench/providers/writers/writer_files.h"

#include <system_error>

#include "base/util/json_error_text.h"
#include "base/util/regular_file_read.h"
#include "base/util/url.h"
#include "base/util/utf8.h"
#include "workbench/agent_json.h"
#include "workbench/providers/provider_baselines.h"
#include "workbench/safe_fs.h"

namespace fs = std::filesystem;

namespace quillmoth::workbench::providers {

Result<std::optional<std::string>> read_config_for_write(const fs::path& path, std::string_view label) {
  auto text = read_regular_file(path);
  // Only a missing file becomes an empty optional. If other failures did too, the caller would
  // start from an empty document and overwrite content it never saw.
  if (!text && text.error().kind == FileReadFailure::missing) return std::optional<std::string>();
  if (!text) return fail(read_failure(text.error(), "无法读取 " + std::string(label) + "："));
  if (!utf8::is_valid(*text)) return fail(std::string(label) + " 不是有效的 UTF-8 文本，已停止写入，文件保持不变。");
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> read_config_lenient(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::string compact_hash_text(const nlohmann::json& object) {
  // Indent -1 gives one line, and the replace handler puts U+FFFD in place of invalid UTF-8, where
  // the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string snapshot_hash(const nlohmann::json& object) { return sha256_hex(compact_hash_text(object)); }

std::optional<std::string> trimmed_text(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto t = utf8::trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return *parsed->host;
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// An empty text counts as a value here, whereas trimmed_text drops it.
std::optional<std::string> baseline_text(const std::optional<nlohmann::json>& baseline, std::string_view name) {
  if (!baseline || !baseline->is_object()) return std::nullopt;
  auto it = baseline->find(name);
  if (it == baseline->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> baseline_extra_names(const std::optional<nlohmann::json>& baseline) {
  std::vector<std::string> names;
  if (!baseline || !baseline->is_object()) return names;
  auto it = baseline->find(kExtraKeysMember);
  if (it == baseline->end() || !it->is_array()) return names;
  // Entries that are not texts are skipped one by one, so a damaged entry does not lose the other
  // names.
  for (const auto& name : *it) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

Result<JsonSettings> open_json_settings_for_write(const fs::path& path, std::string_view label) {
  auto text = read_config_for_write(path, label);
  if (!text) return fail(text.error());
  // The "{}" stands in for a missing file only; an existing empty file reaches the parser as empty
  // text.
  auto parsed = parse_agent_json(text->value_or("{}"));
  if (!parsed) return fail(parsed.error(), std::string(label) + " 无法解析：" + json_error_text(parsed.error().text()));
  JsonSettings settings{*parsed, *parsed};
  return settings;
}

Result<nlohmann::json> read_json_settings(const fs::path& path, std::string_view label, bool refuse_unreadable) {
  std::optional<std::string> text;
  if (refuse_unreadable) {
    auto read = read_config_for_write(path, label);
    if (!read) return fail(read.error());
    text = std::move(*read);
  } else {
    text = read_config_lenient(path);
  }
  if (text) {
    // A parse failure falls through to the empty object in both modes, so refuse_unreadable
    // affects reading, not parsing.
    if (auto parsed = parse_agent_json(*text)) return std::move(*parsed);
  }
  return nlohmann::json::object();
}

Result<std::string> json_settings_text(const JsonSettings& settings) {
  // The guard needs both documents, so callers must edit document alone and leave untouched as it
  // was parsed.
  if (auto guarded = guard_hooks_unchanged(settings.untouched, settings.document); !guarded) {
    return fail(guarded.error());
  }
  std::string text = dump_agent_json(settings.document) + "\n";
  // Runs on the final text, newline included, so what was checked is exactly what the caller
  // receives.
  if (auto checked = check_json_before_write(text); !checked) return fail(checked.error());
  return text;
}

Status save_extra_names(sqlite::Db& store, std::string_view app, nlohmann::json& baseline,
                        const std::vector<std::string>& names) {
  if (!baseline.is_object()) return {};
  // Replaces the list instead of merging: ["A"] followed by a write of B leaves ["B"]. The
  // caller's baseline is changed even if the save then fails.
  baseline[std::string(kExtraKeysMember)] = names;
  return save_provider_baseline(store, app, baseline);
}

}  // namespace quillmoth::workbench::providers
