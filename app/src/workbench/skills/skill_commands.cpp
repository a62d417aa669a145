/*
 * Registers the workbench's skill commands as thin adapters: each handler takes its named
 * arguments, calls a skill function and turns the outcome into JSON or a bare status, passing
 * errors on unchanged. The import, toggle and uninstall commands run inside with_store, which
 * hands them the database and the call's time; installing takes the command lock itself, and the
 * two listings use neither.
 */
#include "workbench/skills/skill_commands.h"

#include "workbench/command_runner.h"
#include "workbench/skills/skill_install.h"
#include "workbench/skills/skills_catalogue.h"
#include "workbench/skills/skills_repository.h"

namespace quillmoth::workbench::skills {
namespace fs = std::filesystem;
using namespace args;

namespace {

// The places of one call: the home folder, the repository and the call's time.
SkillPlaces places_of(const CommandRunner& c, std::int64_t now_ms) {
  // The home folder is passed on as the runner gives it, without a check here that there is one.
  return {c.home(), skills_repository_dir(c.app_dir()), now_ms};
}

}  // namespace

void register_skill_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  // Each handler copies this shared pointer, so the runner outlives this function for as long as a
  // handler is kept.
  auto c = std::make_shared<const CommandRunner>(ports);

  r.add("list_skills", [c] {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : list_skills(c->home())) out.push_back(skill_entry_json(e));
    return out;
  });
  r.add("install_skill", [c](const std::string& source_path, const std::string& target) -> Result<OrderedJson> {
    std::lock_guard serialised(CommandRunner::command_lock());  // it writes the agents' skill folders
    // The lock above is held until the handler returns, so it covers the whole installation.
    auto installed = install_skill(c->home(), source_path, target);
    if (!installed) return fail(installed.error());
    return skill_install_result_json(*installed);
  }, Required<std::string>{"sourcePath"}, Required<std::string>{"target"});
  r.add("list_managed_skills", [c]() -> Result<OrderedJson> {
    // Read once, so the value checked is the value used. The scan needs an actual folder, hence
    // the error when there is none.
    auto home = c->home();
    if (!home) return fail(std::string(kNoHomeText));
    OrderedJson out = OrderedJson::array();
    for (const auto& s : scan_managed_skills(*home, skills_repository_dir(c->app_dir()))) out.push_back(managed_skill_json(s));
    return out;
  });
  r.add("import_skill_from_dir", [c](const std::string& source_dir) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) -> Result<OrderedJson> {
      auto skill = import_skill_from_dir(db, places_of(*c, now), source_dir);
      if (!skill) return fail(skill.error());
      return managed_skill_json(*skill);
    });
  }, Required<std::string>{"sourceDir"});
  // The argument names at the end follow the order of the handler's parameters; change both
  // together.
  r.add("toggle_skill_app", [c](const std::string& slug, const std::string& app, bool enabled) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) -> Result<OrderedJson> {
      auto toggled = toggle_skill_app(db, places_of(*c, now), slug, app, enabled);
      if (!toggled) return fail(toggled.error());
      return skill_toggle_result_json(*toggled);
    });
  }, Required<std::string>{"slug"}, Required<std::string>{"app"}, Required<bool>{"enabled"});
  // Success carries no value here, so the status is returned as it is, with no JSON built.
  r.add("uninstall_skill", [c](const std::string& slug) -> Status {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) { return uninstall_skill(db, places_of(*c, now), slug); });
  }, Required<std::string>{"slug"});
}

}  // namespace quillmoth::workbench::skills
