// How the provider writers read an agent's file: a write refuses a file that is there but
// cannot be read as UTF-8 text (so the user's content is never replaced by ours alone),
// while the live read and the hash take what can be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::workbench::providers {

// The file's text for a write: none when it does not exist. A file that exists but
// cannot be read fails with "无法读取 {label}：{reason}"; one that is not valid UTF-8
// with "{label} 不是有效的 UTF-8 文本，已停止写入，文件保持不变。".
Result<std::optional<std::string>> read_config_for_write(const std::filesystem::path& path, std::string_view label);

// The file's text for a live read: none when missing, unreadable or not UTF-8.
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

}  // namespace quillmoth::workbench::providers
