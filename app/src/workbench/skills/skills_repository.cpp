/*
 * Builds the list of managed skills from what is on disk and turns it into JSON.
 * scan_skill_folders finds skill folders under one root, skill_identity reads each one's name and
 * description, and scan_managed_skills merges the repository's findings with those of the agent
 * folders, joined by slug. The repository is read first, so its copy supplies the name and primary
 * path wherever it has one. The slug and lower-casing helpers also serve other code.
 */
#include "workbench/skills/skills_repository.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/util/atomic_file.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"
#include "workbench/skills/skill_fs.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;

// The order counts in scan_managed_skills: for a skill outside the repository, the first folder
// holding it gives the name and primary path. Two apps have two folders each. The ids are not all
// those of the catalogue's tables: "gemini-cli" here is "gemini" there.
const AgentSkillFolder kAgentSkillFolders[8] = {
    {"shared", ".agents/skills"},        {"codex", ".codex/skills"},       {"claude-code", ".claude/skills"},
    {"gemini-cli", ".gemini/skills"},    {"cursor", ".cursor/skills-cursor"}, {"cursor", ".cursor/skills"},
    {"grok-cli", ".grok/skills"},        {"grok-cli", ".grok/bundled/skills"},
};

fs::path skills_repository_dir(const fs::path& app_dir) { return app_dir / "skills-repo"; }

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would become a dotless i and change slugs and sorting.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Works by character, not by byte: each one outside a-z, 0-9, "-" and "_" becomes a single "-",
// and dashes at both ends are cut. " My Skill! " becomes "my skill!", then "my-skill-", then
// "my-skill". Runs inside stay, so "a  b" gives "a--b". A name such as "技能" leaves only dashes and
// gives an empty string.
std::string slugify_skill_name(std::string_view name) {
  std::string lower = unicode_lower(utf8::trim_white_space(name));
  std::string out;
  for (std::size_t pos = 0; pos < lower.size();) {
    char32_t c = utf8::decode_at(lower, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

namespace {

std::string unquote(std::string_view v) {
  // Strips one pair of equal quotes; the size test keeps a lone quote from counting as both ends.
  // "Demo" in double quotes loses them, while mixed quotes stay.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::optional<std::string> read_text_file(const fs::path& p) {
  auto bytes = read_regular_file(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Reads simple "name:" and "description:" lines, not full YAML. The first line must be "---";
// without a closing "---" the reading runs to the end of the text. Lines are trimmed first, so
// indented keys count, and a repeated key takes its last value.
FrontMatter read_skill_front_matter(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  FrontMatter fm;
  if (lines.empty() || utf8::trim_white_space(lines[0]) != "---") return fm;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = utf8::trim_white_space(lines[i]);
    if (line == "---") break;
    if (line.starts_with("name:")) {
      // 5 is the length of "name:", as 12 below is that of "description:". A key with nothing
      // after it gives an empty string, which skill_identity treats like a missing one.
      fm.name = unquote(utf8::trim_white_space(line.substr(5)));
    } else if (line.starts_with("description:")) {
      fm.description = unquote(utf8::trim_white_space(line.substr(12)));
    }
  }
  return fm;
}

// Both fields of the result are always set, and callers dereference them without a check. An
// unreadable file or one that is not UTF-8 counts as having no front matter.
FrontMatter skill_identity(const fs::path& dir, const std::string& folder_name) {
  FrontMatter fm;
  if (auto text = read_text_file(dir / "SKILL.md"); text && utf8::is_valid(*text)) fm = read_skill_front_matter(*text);
  FrontMatter out;
  out.name = fm.name && !fm.name->empty() ? *fm.name : folder_name;
  out.description = fm.description && !fm.description->empty() ? *fm.description : std::string(kNoDescription);
  return out;
}

// Walks with a stack of folders and their depth. A folder with a "SKILL.md" is reported and not
// entered, so skills nested inside it are not found.
std::vector<ScannedSkillFolder> scan_skill_folders(const fs::path& root) {
  std::vector<ScannedSkillFolder> found;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return found;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // The root has depth 0 and folders down to depth 4 are read, so a skill is found up to five
    // levels down: root/a/b/c/d/skill is, one level deeper is not.
    if (depth > 4) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      fs::path path = folder / name;
      bool link = is_link(path);
      // Follows links, so a linked skill folder counts, while a dangling link is passed over.
      if (!fs::is_directory(path, ec)) continue;
      if (fs::is_regular_file(path / "SKILL.md", ec)) {
        std::string folder_name = utf8::is_valid(name) ? name : "skill";
        FrontMatter id = skill_identity(path, folder_name);
        // The slug comes from the folder's name, not from the front matter, so editing the title
        // inside "SKILL.md" doesn't change which skill it is.
        found.push_back({slugify_skill_name(folder_name), *id.name, *id.description, path, link});
      } else if (!link) {
        stack.emplace_back(path, depth + 1);
      }
    }
  }
  return found;
}

ManagedSkill new_managed_skill(std::string slug, std::string name, std::string description, std::string primary) {
  ManagedSkill s;
  s.slug = std::move(slug);
  s.name = std::move(name);
  s.description = std::move(description);
  s.primary_path = std::move(primary);
  // Each managed app gets an explicit false, so a skill that is on nowhere still lists them.
  for (const char* app : kManagedApps) s.enabled_apps[app] = false;
  return s;
}

std::vector<ManagedSkill> scan_managed_skills(const fs::path& home, const fs::path& repo) {
  std::map<std::string, ManagedSkill> by_slug;
  for (auto& f : scan_skill_folders(repo)) {
    ManagedSkill s = new_managed_skill(f.slug, f.name, f.description, f.path.string());
    s.in_repo = true;
    s.repo_path = f.path.string();
    // If two repository folders share a slug, the one scanned later replaces the earlier.
    by_slug.insert_or_assign(f.slug, std::move(s));
  }
  for (const auto& agent : kAgentSkillFolders) {
    for (auto& f : scan_skill_folders(home / agent.relative)) {
      std::string mode = f.is_link ? "link" : "copy";
      // Creates an empty entry only for a slug not seen before, which is then filled from this
      // folder; a known skill keeps its name and primary path.
      auto [at, inserted] = by_slug.try_emplace(f.slug);
      ManagedSkill& s = at->second;
      if (inserted) s = new_managed_skill(f.slug, f.name, f.description, f.path.string());
      // A repository copy without a description borrows the first one an agent's copy has.
      if (s.description == kNoDescription && f.description != kNoDescription) s.description = f.description;
      s.enabled_apps[agent.app] = true;
      // Only an app's first mode is kept, while each place is added to the locations. A skill
      // linked in .cursor/skills-cursor and copied in .cursor/skills has the mode "link" and two
      // locations.
      s.app_sync_modes.try_emplace(agent.app, mode);
      s.locations.push_back({agent.app, f.path.string(), mode});
    }
  }
  std::vector<ManagedSkill> out;
  for (auto& [slug, s] : by_slug) out.push_back(std::move(s));
  std::vector<std::string> keys;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    keys.push_back(unicode_lower(out[i].name));
  }
  // The map handed the skills over by slug; the stable sort keeps that order among equal names.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<ManagedSkill> sorted;
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

OrderedJson managed_skill_json(const ManagedSkill& s) {
  OrderedJson apps = OrderedJson::object();
  for (const auto& [app, on] : s.enabled_apps) apps[app] = on;
  OrderedJson modes = OrderedJson::object();
  for (const auto& [app, mode] : s.app_sync_modes) modes[app] = mode;
  OrderedJson locations = OrderedJson::array();
  for (const auto& l : s.locations) locations.push_back(OrderedJson{{"app", l.app}, {"path", l.path}, {"syncMode", l.sync_mode}});
  OrderedJson out;
  out["slug"] = s.slug;
  out["name"] = s.name;
  out["description"] = s.description;
  out["inRepo"] = s.in_repo;
  // A skill outside the repository gets an explicit null, so the key is present either way.
  out["repoPath"] = s.repo_path ? OrderedJson(*s.repo_path) : OrderedJson(nullptr);
  out["primaryPath"] = s.primary_path;
  out["enabledApps"] = std::move(apps);
  out["appSyncModes"] = std::move(modes);
  out["locations"] = std::move(locations);
  return out;
}

// Writes exactly the managed apps, in the order of kManagedApps; one missing from the map is
// written as false, and other keys in the map are left out.
std::string enabled_apps_text(const ManagedSkill& s) {
  OrderedJson apps = OrderedJson::object();
  for (const char* app : kManagedApps) {
    auto it = s.enabled_apps.find(app);
    apps[app] = it != s.enabled_apps.end() && it->second;
  }
  return apps.dump();
}

}  // namespace quillmoth::workbench::skills
