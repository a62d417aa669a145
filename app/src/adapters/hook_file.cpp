#include "adapters/hook_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/util/json_types.h"
#include "base/util/atomic_file.h"
#include "base/util/json_error_text.h"
#include "base/util/regular_file_read.h"
#include "base/util/first_backup.h"
#include "base/util/json_nesting.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;

Result<SortedJson> read_hooks_config(const fs::path& path) {
  std::string shown = path_display_text(path);
  auto text = read_regular_file(path);
  if (!text) return fail(read_failure(text.error(), fmt::format("读取 {} 失败：", shown)));
  if (!utf8::is_valid(*text)) return fail(fmt::format("读取 {} 失败：{}", shown, "stream did not contain valid UTF-8"));
  if (text->starts_with("\xEF\xBB\xBF")) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：{}", shown, "unexpected byte-order mark at line 1 column 1"));
  }
  // The installer copies and compares the document, once per level of nesting.
  if (!json_nesting_within(*text)) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：nesting deeper than {} levels", shown, kMaxJsonNesting));
  }
  SortedJson doc;
  try {
    doc = SortedJson::parse(*text);
  } catch (const SortedJson::exception& e) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：{}", shown, json_error_text(e.what())));
  }
  if (!doc.is_object()) return fail(fmt::format("{} 的顶层必须是 JSON 对象", shown));
  return doc;
}

std::string render_hooks_config(const SortedJson& document) {
  return document.dump(2, ' ', false, SortedJson::error_handler_t::replace) + "\n";
}

Status write_hooks_config(const fs::path& path, const SortedJson& document) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail(fmt::format("{} 没有父目录", path_display_text(path)));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_errno(ec));

  std::string bytes = render_hooks_config(document);
  std::string name = path.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "hooks.json";
  fs::path backup = parent / fmt::format("{}.quillmoth.bak", name);

  struct stat st {};
  const bool target_exists = ::stat(path.c_str(), &st) == 0;
  if (target_exists) {
    // The bytes the link (if it is one) leads to, beside the name the agent uses; whole or
    // not at all, so a kill cannot leave an empty backup in place of the original.
    if (auto made = ensure_first_backup(path, backup); !made) {
      return fail(made.error().with_context("备份 hooks 配置失败："));
    }
  }
  // One rename replaces the file (through a link, its target) and keeps its permission
  // bits: an agent's file may be private (0600) and must not be widened.
  AtomicWriteOptions options;
  options.temp_name = fmt::format(".{}.quillmoth-{}.tmp", name, new_uuid_v4());
  options.create_parents = false;
  if (auto written = write_file_atomically(path, bytes, options); !written) {
    if (!target_exists) return written;
    return fail(written.error().with_context("写入 hooks 配置失败："));
  }
  return {};
}

}  // namespace quillmoth::adapters
