#include "workbench/prompts/prompt_commands.h"

#include <memory>

#include "workbench/prompts/prompt_live.h"
#include "workbench/prompts/prompt_presets.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench::prompts {
namespace fs = std::filesystem;
using namespace args;

namespace {

constexpr const char* kNoHome = "无法定位用户主目录。";

class Commands {
 public:
  explicit Commands(const WorkbenchPorts& ports) : ports_(ports) {}

  // Opens the store, then finds the home folder, and runs `fn` with both and the
  // command's one reading of the clock.
  template <class F>
  auto run(F fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::declval<const PromptContext&>())) {
    auto now = ports_.clock();
    auto db = open_workbench_store(ports_.app_dir, unix_millis(now));
    if (!db) return fail(db.error());
    auto where = find_prompt_home(ports_.folders);
    if (!where) return fail(kNoHome);
    PromptContext context{*where, backups_root_of(ports_.app_dir), unix_millis(now), {}};
    context.write.clock = ports_.clock;
    // Prompt files hold no secrets: a new one is readable like any file the user writes.
    context.write.new_file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read;
    return fn(*db, context);
  }

 private:
  WorkbenchPorts ports_;
};

Result<OrderedJson> list_reply(Result<std::vector<Prompt>> rows) {
  if (!rows) return fail(rows.error());
  return prompts_json(*rows);
}

Result<OrderedJson> prompt_reply(Result<Prompt> row) {
  if (!row) return fail(row.error());
  return prompt_json(*row);
}

}  // namespace

void register_prompt_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  auto c = std::make_shared<const Commands>(ports);

  r.add("list_prompts", [c](const std::string& app) -> Result<OrderedJson> {
    return c->run([&](sqlite::Db& db, const PromptContext& w) { return list_reply(list_prompt_rows(db, app, w)); });
  }, Required<std::string>{"app"});
  r.add("upsert_prompt", [c](const PromptInput& input) -> Result<OrderedJson> {
    return c->run([&](sqlite::Db& db, const PromptContext& w) { return prompt_reply(save_prompt(db, input, w)); });
  }, Record<PromptInput>{"input", read_prompt_input_json});
  r.add("delete_prompt", [c](const std::string& id) -> Status {
    return c->run([&](sqlite::Db& db, const PromptContext&) { return delete_prompt(db, id); });
  }, Required<std::string>{"id"});
  r.add("activate_prompt", [c](const std::string& id) -> Result<OrderedJson> {
    return c->run([&](sqlite::Db& db, const PromptContext& w) { return prompt_reply(apply_prompt_to_live_file(db, id, w)); });
  }, Required<std::string>{"id"});
  r.add("deactivate_prompt", [c](const std::string& app) -> Status {
    return c->run([&](sqlite::Db& db, const PromptContext& w) { return deactivate_live_prompt(db, app, w); });
  }, Required<std::string>{"app"});
  r.add("sync_live_prompt", [c](const std::string& app) -> Result<OrderedJson> {
    return c->run([&](sqlite::Db& db, const PromptContext& w) { return list_reply(sync_live_prompt_rows(db, app, w)); });
  }, Required<std::string>{"app"});
  r.add("prompt_live_status", [c](const std::string& app) -> Result<OrderedJson> {
    return c->run([&](sqlite::Db& db, const PromptContext& w) -> Result<OrderedJson> {
      auto status = prompt_live_status_of(db, app, w);
      if (!status) return fail(status.error());
      return prompt_live_status_json(*status);
    });
  }, Required<std::string>{"app"});
}

}  // namespace quillmoth::workbench::prompts
