// Reading and replacing an agent's hook configuration file: strict JSON in, sorted and
// indented JSON out, replaced by renames only, with a one-time backup of the original.
#pragma once

#include <filesystem>

#include "base/util/json_types.h"
#include "adapters/hook_catalogue.h"

namespace quillmoth::adapters {

// The file's JSON object. Fails with "读取 <path> 失败：<reason>" when it cannot be read
// or is no UTF-8, "<path> 不是有效 JSON，已停止修改：<parser message>" when it is not one
// strict JSON value (a byte-order mark, comments and trailing commas are refused), and
// "<path> 的顶层必须是 JSON 对象" for any other top level.
Result<SortedJson> read_hooks_config(const std::filesystem::path& path);

// The bytes written for a document: two-space indentation, non-ASCII unescaped, one
// final line feed.
std::string render_hooks_config(const SortedJson& document);

// Replaces the file so that no reader sees a half-written one, and no moment without
// it: one-time backup "<name>.quillmoth.bak" beside it of the file as it was before the
// first replacement, then write_file_atomically with the temp file
// ".<name>.quillmoth-<uuid>.tmp" (a symbolic link is written through to its target).
// The new file keeps the old file's permission bits. A failure to replace an existing
// file gives "写入 hooks 配置失败：<reason>"; the old file then stays as it was.
Status write_hooks_config(const std::filesystem::path& path, const SortedJson& document);

}  // namespace quillmoth::adapters
