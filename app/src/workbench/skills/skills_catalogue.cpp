/*
 * Finds the skills lying in the agents' own folders and copies one of them to another agent.
 * list_skills walks the scan roots below the home folder and gives each "SKILL.md" folder an entry
 * with its resolved path. install_skill runs that scan again and accepts only a path it lists,
 * then builds the copy in a temporary folder and renames it into place. No state is kept between
 * calls, so each one sees the disk as it is then.
 */
#include "workbench/skills/skills_catalogue.h"

#include <algorithm>
#include <set>

#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "workbench/skills/skill_fs.h"
#include "workbench/skills/skill_links.h"
#include "workbench/skills/skills_repository.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;

namespace {

// One source may own several roots; its id becomes the entry's source and the front part of its
// id.
struct ScanRoot {
  const char* source;
  const char* relative;
};
// The order decides who owns a skill reached twice: if .codex/skills is itself a link to
// .agents/skills, its skills are listed once, as "shared", because that root comes first.
constexpr ScanRoot kScanRoots[] = {
    {"shared", ".agents/skills"},  {"codex", ".codex/skills"},         {"codex", ".codex/plugins/cache"},
    {"cursor", ".cursor/skills"},  {"cursor", ".cursor/skills-cursor"}, {"cursor", ".cursor/plugins/cache"},
    {"grok", ".grok/skills"},      {"grok", ".grok/bundled/skills"},   {"grok", ".grok/marketplace-cache"},
    {"gemini", ".gemini/skills"},  {"gemini", ".gemini/extensions"},
};

// The ids are the same words as the sources in kScanRoots, since install_skill compares an entry's
// source with the wanted target.
struct InstallTarget {
  const char* id;
  const char* folder;
  const char* label;
};
constexpr InstallTarget kTargets[] = {
    {"shared", ".agents/skills", "通用目录"}, {"codex", ".codex/skills", "Codex"},
    {"cursor", ".cursor/skills-cursor", "Cursor"}, {"grok", ".grok/skills", "Grok"},
    {"gemini", ".gemini/skills", "Gemini"},
};

// Falls back to the path as given when it can't be resolved, so an entry isn't lost over it.
fs::path resolved_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::vector<SkillEntry> list_skills(const std::optional<fs::path>& home) {
  std::vector<SkillEntry> out;
  if (!home) return out;
  std::set<std::string> seen;
  for (const auto& root : kScanRoots) {
    fs::path start = *home / root.relative;
    std::error_code ec;
    // This test follows links, so a root that is itself a link is walked; only links below it are
    // skipped.
    if (!fs::is_directory(start, ec)) continue;
    // No depth limit here, but links are never entered, so a loop cannot trap the walk.
    std::vector<fs::path> stack{start};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (entry.is_symlink(ec) || ec) continue;
        if (entry.is_directory(ec)) {
          // Subfolders are queued whether or not this folder holds a "SKILL.md", so a skill nested
          // inside another is listed as well.
          stack.push_back(entry.path());
          continue;
        }
        if (entry.path().filename() != "SKILL.md" || !entry.is_regular_file(ec)) continue;
        // The first root to reach a file keeps it; insert reports false for later ones.
        if (!seen.insert(resolved_or_same(entry.path()).string()).second) continue;
        fs::path dir = entry.path().parent_path();
        std::string name = dir.filename().string();
        std::string folder_name = !name.empty() && utf8::is_valid(name) ? name : "Skill";
        FrontMatter id = skill_identity(dir, folder_name);
        std::string path = resolved_or_same(dir).string();
        // For example "codex:/home/u/.codex/skills/demo": the source, a colon, the resolved
        // folder.
        out.push_back({std::string(root.source) + ":" + path, *id.name, *id.description, root.source, path});
      }
    }
  }
  // The keys are lower-cased once and found by position, so the positions are sorted and the
  // entries stay put until the end. With names "beta" and "Alpha" the order becomes 1, 0.
  std::vector<std::string> keys;
  for (const auto& e : out) keys.push_back(unicode_lower(e.name));
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::sort does not keep equal elements in order; source and path settle equal names so that
    // the list comes out the same each time.
    return std::tie(keys[a], out[a].source, out[a].path) < std::tie(keys[b], out[b].source, out[b].path);
  });
  std::vector<SkillEntry> sorted;
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<std::string> install_skill(const std::optional<fs::path>& home, const std::string& source_path,
                                  const std::string& target) {
  if (!home) return fail("无法确定用户目录。");
  auto listed = list_skills(home);
  // The text must match exactly: listed paths are resolved, so another spelling that goes through
  // a link is not found.
  auto entry = std::find_if(listed.begin(), listed.end(), [&](const SkillEntry& e) { return e.path == source_path; });
  if (entry == listed.end()) return fail("来源 Skill 不在已扫描的目录中，请先刷新列表。");
  if (entry->source == target) return fail("Skill 已经位于该工具目录中。");
  std::string name = fs::path(entry->path).filename().string();
  // The name is joined to the target folder below, so it must be one entry inside it.
  if (!is_plain_entry_name(name)) return fail("无法识别 Skill 目录名称。");
  auto t = std::find_if(std::begin(kTargets), std::end(kTargets), [&](const InstallTarget& x) { return target == x.id; });
  if (t == std::end(kTargets)) return fail("不支持的目标工具。");
  fs::path folder = *home / t->folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_failure("无法创建目标目录：{}", ec));
  fs::path destination = folder / name;
  // An early answer that names the tool; an entry that appears during the copy is caught by the
  // rename further down.
  if (resolves(destination)) return fail(with_value("{} 中已经存在同名 Skill，不会覆盖。", t->label));
  fs::path temp = folder / (".quillmoth-install-" + new_uuid_v4());
  // Unlike the default rules, a link inside the skill stops the copy here instead of being left
  // out.
  CopyRules rules{"无法创建临时安装目录：{}", "Skill 中包含不支持的符号链接，已取消安装。"};
  if (auto copied = copy_dir_recursive(entry->path, temp, rules); !copied) {
    fs::remove_all(temp, ec);
    return fail(copied.error());
  }
  if (auto moved = rename_no_replace(temp, destination); !moved) {
    fs::remove_all(temp, ec);
    return fail(with_cause("无法完成安装：{}", moved.error()));
  }
  return destination.string();
}

OrderedJson skill_install_result_json(const std::string& target_path) { return OrderedJson{{"targetPath", target_path}}; }

OrderedJson skill_entry_json(const SkillEntry& e) {
  return OrderedJson{{"id", e.id}, {"name", e.name}, {"description", e.description}, {"source", e.source}, {"path", e.path}};
}

}  // namespace quillmoth::workbench::skills
