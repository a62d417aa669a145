/*
 * Binds two command names to the bundle export and import. Each handler passes its work to a
 * shared runner, which calls back with the store's database and a time.
 */
#include "workbench/backup/bundle_commands.h"

#include <memory>

#include "workbench/backup/bundle_export.h"
#include "workbench/backup/bundle_import.h"
#include "workbench/command_runner.h"

namespace quillmoth::workbench::backup {

void register_bundle_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  // Both handlers hold a copy of this pointer, so the runner outlives this function.
  auto c = std::make_shared<const CommandRunner>(ports);

  registry.add("export_workbench_bundle", [c](const ExportOptions& options) -> Result<std::string> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) {
      // Passes a clock, not the time already taken, because the export reads it only after its
      // store reads.
      return build_workbench_bundle(db, options, [&] { return c->now(); });
    });
  }, args::Record<ExportOptions>{"options", read_export_options});

  registry.add("import_workbench_bundle", [c](const std::string& raw,
                                              const std::optional<std::string>& passphrase) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) {
      return json_reply(import_workbench_bundle(db, raw, passphrase, now), import_result_json);
    });
  }, args::Required<std::string>{"rawJson"}, args::Optional<std::string>{"passphrase"});
}

}  // namespace quillmoth::workbench::backup
