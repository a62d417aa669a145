#include "workbench/prompts/prompt_commands.h"

#include <memory>
#include <mutex>

#include "workbench/command_runner.h"
#include "workbench/prompts/prompt_live.h"
#include "workbench/prompts/prompt_presets.h"

namespace quillmoth::workbench::prompts {
namespace fs = std::filesystem;
using namespace args;

namespace {

// Prompt files hold no secrets: a new one is readable like any file the user writes.
SafeWriteOptions prompt_file_writes() {
  SafeWriteOptions o;
  o.new_file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  return o;
}

// The commands that read an agent's prompt file run on the task pool, so that a large
// or slow file holds up no other command; one at a time, as they did on the main
// thread: each may take the file in first (the first import), which two at once would
// do twice.
class SerialRunner {
 public:
  explicit SerialRunner(const WorkbenchPorts& ports) : runner_(ports, prompt_file_writes()) {}
  template <class F>
  auto with_home(F&& fn) const {
    std::lock_guard lock(mutex_);
    return runner_.with_home(std::forward<F>(fn));
  }
  template <class F>
  auto with_store(F&& fn) const {
    std::lock_guard lock(mutex_);
    return runner_.with_store(std::forward<F>(fn));
  }

 private:
  CommandRunner runner_;
  mutable std::mutex mutex_;
};

}  // namespace

void register_prompt_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  auto c = std::make_shared<const SerialRunner>(ports);

  r.add("list_prompts", [c](const std::string& app) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) {
      return json_reply(list_prompt_rows(db, app, w), prompts_json);
    });
  }, Required<std::string>{"app"});
  r.add("upsert_prompt", [c](const PromptInput& input) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) { return json_reply(save_prompt(db, input, w), prompt_json); });
  }, Record<PromptInput>{"input", read_prompt_input_json});
  // Deleting touches no file, so it needs no home folder.
  r.add("delete_prompt", [c](const std::string& id) -> Status {
    return c->with_store([&](sqlite::Db& db, std::int64_t) { return delete_prompt(db, id); });
  }, Required<std::string>{"id"});
  r.add("activate_prompt", [c](const std::string& id) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) {
      return json_reply(apply_prompt_to_live_file(db, id, w), prompt_json);
    });
  }, Required<std::string>{"id"});
  r.add("deactivate_prompt", [c](const std::string& app) -> Status {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) { return deactivate_live_prompt(db, app, w); });
  }, Required<std::string>{"app"});
  r.add("sync_live_prompt", [c](const std::string& app) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) {
      return json_reply(sync_live_prompt_rows(db, app, w), prompts_json);
    });
  }, Required<std::string>{"app"});
  r.add("prompt_live_status", [c](const std::string& app) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const PromptContext& w) {
      return json_reply(prompt_live_status_of(db, app, w), prompt_live_status_json);
    });
  }, Required<std::string>{"app"});
}

}  // namespace quillmoth::workbench::prompts
