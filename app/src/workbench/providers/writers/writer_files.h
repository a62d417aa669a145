// How the provider writers read an agent's file: a write refuses a file that is there but
// cannot be read as UTF-8 text (so the user's content is never replaced by ours alone),
// while the live read and the hash take what can be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::workbench::providers {

// The file's text for a write: none when it does not exist. A file that exists but
// cannot be read (a named pipe, a device, one over kMaxAgentConfigBytes: read_regular_file,
// never blocking) fails with "无法读取 {label}：{reason}"; one that is not valid UTF-8
// with "{label} 不是有效的 UTF-8 文本，已停止写入，文件保持不变。".
Result<std::optional<std::string>> read_config_for_write(const std::filesystem::path& path, std::string_view label);

// The file's text for a live read: none when missing, unreadable, not a regular file, over
// the bound or not UTF-8.
std::optional<std::string> read_config_lenient(const std::filesystem::path& path);

// The compact JSON text of a hash object (members sorted, UTF-8 kept, only '"', '\' and
// control characters escaped) and its SHA-256.
std::string compact_hash_text(const nlohmann::json& object);
std::string snapshot_hash(const nlohmann::json& object);

// A text member's value trimmed, none when it is not a text or is blank.
std::optional<std::string> trimmed_text(const nlohmann::json& object, std::string_view name);

// The host of a URL as the WHATWG parser writes it (lower case, no port); none when the
// text is not an absolute URL with a host.
std::optional<std::string> url_host(std::string_view url);

// The text without its trailing "/".
std::string strip_trailing_slashes(std::string_view text);

// The text as a JSON string, or null.
nlohmann::json text_or_null(const std::optional<std::string>& value);

// The baseline member in which a writer remembers the extra variables its last write set.
inline constexpr std::string_view kExtraKeysMember = "_quillmothExtraKeys";

// The baseline's member `name` as stored (untrimmed) when it is a text; none otherwise,
// and none without a baseline or with one that is not an object.
std::optional<std::string> baseline_text(const std::optional<nlohmann::json>& baseline, std::string_view name);

// The texts the baseline lists as extra variables of the last write, in its order.
std::vector<std::string> baseline_extra_names(const std::optional<nlohmann::json>& baseline);

// An agent's JSON settings file opened for a write: the document as parsed and an
// untouched copy for the hooks guard. A missing file is "{}"; a file that does not parse
// fails with "{label} 无法解析：{reason}".
struct JsonSettings {
  nlohmann::json document;
  nlohmann::json untouched;
};
Result<JsonSettings> open_json_settings_for_write(const std::filesystem::path& path, std::string_view label);

// The document as a preview and a live read see it: an empty object for a missing file
// or one that does not parse. A preview (`refuse_unreadable`) still refuses a file that
// is there but cannot be read as UTF-8 text, as the write would.
Result<nlohmann::json> read_json_settings(const std::filesystem::path& path, std::string_view label,
                                          bool refuse_unreadable);

// The edited document's text as it is written: the hooks guard against the untouched
// copy, two-space indentation and one final "\n", then the JSON pre-write check.
Result<std::string> json_settings_text(const JsonSettings& settings);

// After a write: the extra names replace the baseline's list and the whole baseline is
// stored again. A baseline that is not an object is left alone.
Status save_extra_names(sqlite::Db& store, std::string_view app, nlohmann::json& baseline,
                        const std::vector<std::string>& names);

}  // namespace quillmoth::workbench::providers
