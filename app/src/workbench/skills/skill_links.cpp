/*
 * Puts a skill folder under an agent's folder and takes it out again. link_skill_to_app first
 * tries the link maker it was given; if no link stands afterwards, copy_dir_recursive fills a
 * temporary folder that is then renamed to the target, so a half-made copy never appears under the
 * skill's name. unlink_skill_from_app undoes either form. Failures come back as message texts,
 * with the cause filled in by with_value or with_cause.
 */
#include "workbench/skills/skill_links.h"

#include "base/util/uuid.h"
#include "workbench/skills/skill_fs.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;

std::string with_value(const char* message, const std::string& value) {
  std::string out = message;
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

Error with_cause(const char* message, const Error& cause) { return fail(cause, with_value(message, cause.text())).error(); }

Status copy_dir_recursive(const fs::path& source, const fs::path& destination, const CopyRules& rules) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(system_failure(rules.mkdir_failed, ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(system_failure("无法读取来源 Skill：{}", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(system_failure("无法读取来源 Skill：{}", ec));
    const fs::directory_entry& entry = *it;
    fs::path to = destination / entry.path().filename();
    // Asked before is_directory, which follows links: a link to a folder would otherwise be
    // entered.
    bool link = entry.is_symlink(ec);
    if (ec) return fail(system_failure("无法读取来源 Skill：{}", ec));
    if (link) {
      // A link may point anywhere (even back up the tree): never copied, never followed.
      if (*rules.link_refused) return fail(rules.link_refused);
      continue;
    }
    bool dir = entry.is_directory(ec);
    if (ec) return fail(system_failure("无法读取来源 Skill：{}", ec));
    if (dir) {
      if (auto inner = copy_dir_recursive(entry.path(), to, rules); !inner) return inner;
      continue;
    }
    fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(system_failure("复制 Skill 文件失败：{}", ec));
  }
  return {};
}

std::error_code make_directory_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(source, target, ec);
  return ec;
}

Result<std::string> link_skill_to_app(const fs::path& source, const fs::path& target, const LinkMaker& make_link) {
  // The second test is for a dangling link, which leads nowhere but still takes the name.
  if (resolves(target) || is_link(target)) return fail("目标目录中已存在同名 Skill，不会覆盖。");
  fs::path parent = target.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(system_failure("无法创建目标 Skill 目录：{}", ec));
  }
  // A reported success is not enough: unless a link really stands there, the copy below takes
  // over.
  if (!make_link(source, target) && is_link(target)) return std::string(kSyncLink);
  if (parent.empty()) return fail("目标 Skill 路径无效。");
  // A sibling of the target, so the final rename stays inside one folder.
  fs::path temp = parent / (".quillmoth-skill-" + new_uuid_v4());
  // A failed copy leaves behind what it had written, so the partial folder is cleared here.
  if (auto copied = copy_dir_recursive(source, temp); !copied) {
    fs::remove_all(temp, ec);
    return fail(copied.error());
  }
  if (auto moved = rename_no_replace(temp, target); !moved) {
    fs::remove_all(temp, ec);
    return fail(with_cause("无法完成 Skill 复制同步：{}", moved.error()));
  }
  return std::string(kSyncCopy);
}

Status unlink_skill_from_app(const fs::path& target) {
  // Links are handled first: fs::remove deletes the link itself, dangling or not, and the folder
  // it points to keeps its files.
  if (is_link(target)) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return fail(system_failure("移除 Skill 链接失败：{}", ec));
    return {};
  }
  if (!resolves(target)) return {};
  if (auto removed = remove_folder_tree(target); !removed) {
    return fail(with_cause("移除 Skill 目录失败：{}", removed.error()));
  }
  return {};
}

}  // namespace quillmoth::workbench::skills
