#include "workbench/skills/skill_commands.h"

#include "workbench/skills/skill_install.h"
#include "workbench/skills/skills_catalogue.h"
#include "workbench/skills/skills_repository.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;
using namespace args;

namespace {

struct Context {
  const platform::KnownFolders& folders;
  fs::path app_dir;
  Clock clock;

  std::optional<fs::path> home() const { return folders.profile(); }
  std::int64_t now() const { return unix_millis(clock()); }
  SkillPlaces places(std::int64_t now_ms) const { return {home(), skills_repository_dir(app_dir), now_ms}; }

  // Opens the store for one command and runs `fn` with it and the places of this call.
  template <class F>
  auto with_store(F fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::declval<const SkillPlaces&>())) {
    std::int64_t now_ms = now();
    auto db = open_workbench_store(app_dir, now_ms);
    if (!db) return fail(db.error());
    return fn(*db, places(now_ms));
  }
};

}  // namespace

void register_skill_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  auto c = std::make_shared<const Context>(Context{ports.folders, ports.app_dir, ports.clock});

  r.add("list_skills", [c] {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : list_skills(c->home())) out.push_back(skill_entry_json(e));
    return out;
  });
  r.add("install_skill", [c](const std::string& source_path, const std::string& target) -> Result<OrderedJson> {
    auto installed = install_skill(c->home(), source_path, target);
    if (!installed) return fail(installed.error());
    return OrderedJson{{"targetPath", *installed}};
  }, Required<std::string>{"sourcePath"}, Required<std::string>{"target"});
  r.add("list_managed_skills", [c]() -> Result<OrderedJson> {
    auto home = c->home();
    if (!home) return fail("无法定位用户主目录。");
    OrderedJson out = OrderedJson::array();
    for (const auto& s : scan_managed_skills(*home, skills_repository_dir(c->app_dir))) out.push_back(managed_skill_json(s));
    return out;
  });
  r.add("import_skill_from_dir", [c](const std::string& source_dir) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, const SkillPlaces& p) -> Result<OrderedJson> {
      auto skill = import_skill_from_dir(db, p, source_dir);
      if (!skill) return fail(skill.error());
      return managed_skill_json(*skill);
    });
  }, Required<std::string>{"sourceDir"});
  r.add("toggle_skill_app", [c](const std::string& slug, const std::string& app, bool enabled) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, const SkillPlaces& p) -> Result<OrderedJson> {
      auto toggled = toggle_skill_app(db, p, slug, app, enabled);
      if (!toggled) return fail(toggled.error());
      return skill_toggle_result_json(*toggled);
    });
  }, Required<std::string>{"slug"}, Required<std::string>{"app"}, Required<bool>{"enabled"});
  r.add("uninstall_skill", [c](const std::string& slug) -> Status {
    return c->with_store([&](sqlite::Db& db, const SkillPlaces& p) { return uninstall_skill(db, p, slug); });
  }, Required<std::string>{"slug"});
}

}  // namespace quillmoth::workbench::skills
