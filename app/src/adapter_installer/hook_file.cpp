/*
 * Reads agents' hook configuration files as JSON objects and replaces them so that a failed write
 * can be undone. Reading checks encoding, byte-order mark, nesting depth, syntax and top-level
 * type in that order, and stops at the first failure. Writing fills a new file beside the target,
 * keeps a one-time backup, moves the old file aside and then renames the new one into place.
 */
#include "adapter_installer/hook_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/json_nesting.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = utf8::decode_at(s, pos);
    // The decoder returns U+FFFD for malformed bytes, but the text may also contain that character
    // properly encoded. Only the exact bytes EF BF BD count as the real character; any other
    // source of it means invalid UTF-8.
    if (c == utf8::kReplacement && s.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

Status write_new_file(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  // O_EXCL makes the call fail if the name already exists, so no existing file or link is written
  // through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  int err = 0;
  // write() may take fewer bytes than offered, so the rest is offered again. An interrupted call
  // is simply repeated.
  while (!bytes.empty() && err == 0) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode passed to open() is reduced by the umask, so the exact mode has to be set afterwards.
  if (err == 0 && mode && ::fchmod(fd, *mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(errno_text(err));
  return {};
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Result<Json> read_hooks_config(const fs::path& path) {
  std::string shown = path_display_text(path);
  auto text = read_whole_file(path);
  if (!text) return fail(fmt::format("读取 {} 失败：{}", shown, text.error()));
  if (!is_valid_utf8(*text)) return fail(fmt::format("读取 {} 失败：{}", shown, "stream did not contain valid UTF-8"));
  // A byte-order mark is valid UTF-8 and has passed the check above, so it needs its own refusal.
  if (text->starts_with("\xEF\xBB\xBF")) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：{}", shown, "unexpected byte-order mark at line 1 column 1"));
  }
  // The installer copies and compares the document, once per level of nesting.
  if (!json_nesting_within(*text)) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：nesting deeper than {} levels", shown, kMaxJsonNesting));
  }
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception& e) {
    return fail(fmt::format("{} 不是有效 JSON，已停止修改：{}", shown, e.what()));
  }
  if (!doc.is_object()) return fail(fmt::format("{} 的顶层必须是 JSON 对象", shown));
  return doc;
}

std::string render_hooks_config(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Status write_hooks_config(const fs::path& path, const Json& document) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail(fmt::format("{} 没有父目录", path_display_text(path)));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());

  std::string bytes = render_hooks_config(document);
  std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "hooks.json";
  std::string id = new_uuid_v4();
  // The temporary files share the target's folder, so the renames stay within one directory. One
  // id links the pair.
  fs::path temp = parent / fmt::format(".{}.quillmoth-{}.tmp", name, id);
  fs::path swap = parent / fmt::format(".{}.quillmoth-{}.swap", name, id);
  fs::path backup = parent / fmt::format("{}.quillmoth.bak", name);

  struct stat st {};
  bool target_exists = ::stat(path.c_str(), &st) == 0;
  // An agent's file may be private (0600); the replacement must not widen it.
  std::optional<mode_t> mode;
  // Keeps the permission bits and drops the file type: 0100600 becomes 0600.
  if (target_exists) mode = st.st_mode & 07777;
  if (auto written = write_new_file(temp, bytes, mode); !written) return written;

  if (!target_exists) return rename_file(temp, path);

  // Made only when no backup exists, so later writes keep the oldest copy. symlink_status does not
  // follow links, so a dangling link also counts as existing.
  if (!fs::exists(fs::symlink_status(backup, ec))) {
    fs::copy_file(path, backup, fs::copy_options::none, ec);
    if (ec) return fail(fmt::format("备份 hooks 配置失败：{}", ec.message()));
  }
  if (auto moved = rename_file(path, swap); !moved) {
    return fail(fmt::format("准备替换 hooks 配置失败：{}", moved.error()));
  }
  // The old file waits under the swap name until the new one is in place, so a failure here can
  // rename it back.
  if (auto placed = rename_file(temp, path); !placed) {
    (void)rename_file(swap, path);
    fs::remove(temp, ec);
    return fail(fmt::format("写入 hooks 配置失败：{}", placed.error()));
  }
  fs::remove(swap, ec);
  return {};
}

}  // namespace quillmoth::adapters
