#include "workbench/skills/skill_install.h"

#include <algorithm>

#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "workbench/skills/skill_fs.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoHome = "无法定位用户主目录。";
constexpr const char* kBadSlug = "Skill 目录名无效。";

struct ToggleTarget {
  const char* app;
  const char* first;
  const char* second;
};
constexpr ToggleTarget kToggleTargets[] = {
    {"codex", ".codex", "skills"},    {"shared", ".agents", "skills"},         {"antigravity", ".agents", "skills"},
    {"cursor", ".cursor", "skills-cursor"}, {"grok-cli", ".grok", "skills"}, {"gemini-cli", ".gemini", "skills"},
    {"claude-code", ".claude", "skills"},
};

const ManagedSkill* find_slug(const std::vector<ManagedSkill>& skills, const std::string& slug) {
  auto it = std::find_if(skills.begin(), skills.end(), [&](const ManagedSkill& s) { return s.slug == slug; });
  return it == skills.end() ? nullptr : &*it;
}

// The registry is a record nothing reads back: a failed write does not stop the command.
void record_adoption(sqlite::Db& db, const ManagedSkill& s, const fs::path& repo_dir, std::int64_t now) {
  (void)db.run(
      "INSERT INTO skills_registry (id, slug, name, description, repo_path, source_type, enabled_apps_json, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, 'local', ?6, ?7, ?7)\n"
      "ON CONFLICT(slug) DO UPDATE SET name = excluded.name, description = excluded.description, repo_path = "
      "excluded.repo_path, enabled_apps_json = excluded.enabled_apps_json, updated_at = excluded.updated_at",
      {new_uuid_v4(), s.slug, s.name, s.description, repo_dir.string(), enabled_apps_text(s), now});
}

// Copies `dir` into the repository under the slug when that is free, else as a skill of
// its own ("<slug>-2", "-3", ...), built under a temporary name and moved into place
// without replacing anything.
Status keep_as_own_skill(const fs::path& dir, const std::string& slug, const fs::path& repo) {
  std::error_code ec;
  fs::path temp = repo / (".quillmoth-skill-" + new_uuid_v4());
  if (auto copied = copy_dir_recursive(dir, temp); !copied) {
    fs::remove_all(temp, ec);
    return copied;
  }
  for (int n = 1; n < 10000; ++n) {
    fs::path to = repo / (n == 1 ? slug : slug + "-" + std::to_string(n));
    if (resolves(to) || is_link(to)) continue;
    auto moved = rename_no_replace(temp, to);
    if (moved) return {};
    if (!resolves(to) && !is_link(to)) {  // not taken in between: a real failure
      fs::remove_all(temp, ec);
      return fail(with_cause("无法完成 Skill 复制同步：{}", moved.error()));
    }
  }
  fs::remove_all(temp, ec);
  return fail(system_failure("无法完成 Skill 复制同步：{}", EEXIST));
}

// Removes one agent entry. A link goes as a link; a real folder goes only once its files
// are in the repository folder of the skill, else it is first copied there as a skill
// of its own, so a folder that merely shares the slug is never lost.
Status remove_entry(const fs::path& entry, const std::string& slug, const fs::path& repo_dir, const fs::path& repo) {
  if (!is_link(entry) && resolves(entry) && fs::is_directory(entry) && !tree_contained_in(entry, repo_dir)) {
    std::error_code ec;
    fs::create_directories(repo, ec);
    if (ec) return fail(system_failure("无法创建 Skill 统一仓库目录：{}", ec));
    if (auto kept = keep_as_own_skill(entry, slug.empty() ? "skill" : slug, repo); !kept) return kept;
  }
  return unlink_skill_from_app(entry);
}

// A folder (through links) holding a "SKILL.md" file: the only kind the workbench takes
// over or removes. A user's folder that merely has a skill's name is none of its business.
bool is_skill_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && fs::is_regular_file(p / "SKILL.md", ec);
}

fs::path strip_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

Result<fs::path> adopt_skill_into_repo(sqlite::Db& db, const ManagedSkill& skill, const fs::path& repo,
                                       std::int64_t now_ms) {
  std::error_code ec;
  fs::create_directories(repo, ec);
  if (ec) return fail(system_failure("无法创建 Skill 统一仓库目录：{}", ec));
  if (!is_plain_entry_name(skill.slug)) return fail(kBadSlug);
  fs::path dir = repo / skill.slug;
  if (!resolves(dir)) {
    if (!fs::is_directory(skill.primary_path, ec)) return fail("来源 Skill 目录已不存在，请刷新列表。");
    if (auto copied = copy_dir_recursive(skill.primary_path, dir); !copied) return fail(copied.error());
  }
  record_adoption(db, skill, dir, now_ms);
  return dir;
}

Result<ManagedSkill> import_skill_from_dir(sqlite::Db& db, const SkillPlaces& places, const std::string& source_dir) {
  fs::path source = strip_trailing_separators(source_dir);
  std::error_code ec;
  if (source.empty() || !fs::is_directory(source, ec)) return fail("请选择有效的 Skill 文件夹。");
  if (!fs::is_regular_file(source / "SKILL.md", ec)) return fail("所选目录中缺少 SKILL.md 文件。");
  std::string folder_name = source.filename().string();
  if (folder_name.empty() || !utf8::is_valid(folder_name)) return fail("无法识别目录名称。");
  std::string slug = slugify_skill_name(folder_name);
  if (!is_plain_entry_name(slug)) return fail(kBadSlug);
  fs::create_directories(places.repo, ec);
  if (ec) return fail(system_failure("无法创建 Skill 统一仓库：{}", ec));
  fs::path dir = places.repo / slug;
  // A folder that holds the repository would be copied into itself without end.
  if (is_within(dir, source)) return fail("请选择有效的 Skill 文件夹。");
  if (resolves(dir) || is_link(dir)) return fail("仓库中已存在同名 Skill（" + slug + "）。");
  if (auto copied = copy_dir_recursive(source, dir); !copied) return fail(copied.error());
  FrontMatter id = skill_identity(source, folder_name);
  (void)db.run(
      "INSERT OR REPLACE INTO skills_registry\n"
      "(id, slug, name, description, repo_path, source_type, enabled_apps_json, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, 'imported', '{}', ?6, ?6)",
      {new_uuid_v4(), slug, *id.name, *id.description, dir.string(), places.now_ms});
  ManagedSkill s = new_managed_skill(slug, *id.name, *id.description, dir.string());
  s.in_repo = true;
  s.repo_path = dir.string();
  return s;
}

Result<SkillToggleResult> toggle_skill_app(sqlite::Db& db, const SkillPlaces& places, const std::string& slug,
                                           const std::string& app, bool enabled) {
  if (!places.home) return fail(kNoHome);
  auto t = std::find_if(std::begin(kToggleTargets), std::end(kToggleTargets),
                        [&](const ToggleTarget& x) { return app == x.app; });
  if (t == std::end(kToggleTargets)) return fail("不支持的目标工具：" + app);
  auto skills = scan_managed_skills(*places.home, places.repo);
  const ManagedSkill* skill = find_slug(skills, slug);
  if (!skill) return fail("找不到该 Skill，请刷新目录后重试。");
  if (!is_plain_entry_name(skill->slug)) return fail(kBadSlug);
  fs::path target = *places.home / t->first / t->second / skill->slug;
  auto repo_dir = adopt_skill_into_repo(db, *skill, places.repo, places.now_ms);
  if (!repo_dir) return fail(repo_dir.error());
  SkillToggleResult result{skill->slug, app, enabled, "none", target.string()};
  bool standing = resolves(target) || is_link(target);
  // A dangling link is the workbench's own leftover; anything else there must be a skill.
  const bool standing_skill = standing && (is_skill_folder(target) || (is_link(target) && !resolves(target)));
  if (enabled) {
    if (standing && !standing_skill) {
      return fail(with_value("目标位置已有同名文件夹，但它不是 Skill（缺少 SKILL.md），已保持原样：{}", target.string()));
    }
    if (standing && !is_link(target) && !tree_contained_in(target, *repo_dir)) {
      // The user's own skill under that name: it stays, and the reply says so.
      return fail(with_value("目标位置已有同名 Skill，但内容与它不同，已保持原样：{}", target.string()));
    }
    if (standing) {
      // Something of that name is already there; it is left as it is and reported.
      result.sync_mode = is_link(target) ? kSyncLink : kSyncCopy;
    } else {
      auto mode = link_skill_to_app(*repo_dir, target, places.make_link);
      if (!mode) return fail(mode.error());
      result.sync_mode = *mode;
    }
    return result;
  }
  std::optional<fs::path> entry;
  if (standing_skill) {
    entry = target;
  } else if (!standing) {
    for (const auto& l : skill->locations) {
      if (l.app == app) {
        entry = fs::path(l.path);
        break;
      }
    }
  }
  if (entry) {
    if (auto removed = remove_entry(*entry, skill->slug, *repo_dir, places.repo); !removed) return fail(removed.error());
  }
  return result;
}

Status uninstall_skill(sqlite::Db& db, const SkillPlaces& places, const std::string& slug) {
  if (!places.home) return fail(kNoHome);
  // The empty slug stands for every folder named only with non-Latin letters at once.
  if (!is_plain_entry_name(slug)) return fail(kBadSlug);
  auto skills = scan_managed_skills(*places.home, places.repo);
  const ManagedSkill* skill = find_slug(skills, slug);
  if (!skill) return fail("Skill 不存在或已被卸载。");
  // The copy the others are checked against: the repository folder of this skill
  // (whatever its own name), else the first agent folder that holds it. A real folder
  // whose files are all in it goes; one that differs is another skill under the same
  // name and stays where it is, named in the reply.
  const fs::path reference = skill->repo_path ? fs::path(*skill->repo_path) : fs::path(skill->primary_path);
  // A skill outside the repository whose reference is a real folder: that folder is its
  // only copy, and it stays.
  const bool only_copy = !skill->repo_path && !is_link(reference);
  std::vector<std::string> kept;
  std::vector<std::string> failed;
  for (const auto& l : skill->locations) {
    const fs::path entry(l.path);
    if (entry == reference) continue;  // last, once the others were checked against it
    if (!is_link(entry) && !tree_contained_in(entry, reference)) {
      kept.push_back(l.path);
      continue;
    }
    if (auto removed = unlink_skill_from_app(entry); !removed) failed.push_back(removed.error().text());
  }
  if (!only_copy) {
    if (auto removed = skill->repo_path ? remove_folder_tree(reference) : unlink_skill_from_app(reference); !removed) {
      failed.push_back(with_value("移除 Skill 目录失败：{}", removed.error().text()));
    }
  }
  if (!resolves(reference) && !is_link(reference)) (void)db.run("DELETE FROM skills_registry WHERE slug = ?1", {slug});
  if (!failed.empty()) return fail(failed.front());
  std::string list;
  for (const auto& k : kept) list += (list.empty() ? "" : "、") + k;
  if (only_copy) {
    std::string reply = "Skill「" + skill->name + "」不在 Skill 统一仓库中，以下文件夹是它唯一的副本，已保留未删：" +
                        reference.string();
    if (!kept.empty()) reply += "；以下同名文件夹的内容与它不同，也已保留未删：" + list;
    return fail(reply);
  }
  if (!kept.empty()) return fail("已卸载 Skill「" + skill->name + "」，但以下同名文件夹的内容与它不同，已保留未删：" + list);
  return {};
}

OrderedJson skill_toggle_result_json(const SkillToggleResult& r) {
  return OrderedJson{{"slug", r.slug}, {"app", r.app}, {"enabled", r.enabled}, {"syncMode", r.sync_mode},
                     {"targetPath", r.target_path}};
}

}  // namespace quillmoth::workbench::skills
