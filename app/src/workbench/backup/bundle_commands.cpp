#include "workbench/backup/bundle_commands.h"

#include <memory>

#include "workbench/backup/bundle_export.h"
#include "workbench/backup/bundle_import.h"
#include "workbench/safe_fs.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench::backup {

void register_bundle_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  std::filesystem::path app_dir = ports.app_dir;
  Clock clock = ports.clock;
  auto now = [clock] { return unix_millis(clock()); };

  registry.add("export_workbench_bundle", [app_dir, now](const ExportOptions& options) -> Result<std::string> {
    auto db = open_workbench_store(app_dir, now());
    if (!db) return fail(db.error());
    return build_workbench_bundle(*db, options, now);
  }, args::Record<ExportOptions>{"options", read_export_options});

  registry.add("import_workbench_bundle", [app_dir, now](const std::string& raw,
                                                         const std::optional<std::string>& passphrase)
                                              -> Result<OrderedJson> {
    auto db = open_workbench_store(app_dir, now());
    if (!db) return fail(db.error());
    auto result = import_workbench_bundle(*db, raw, passphrase, now());
    if (!result) return fail(result.error());
    return import_result_json(*result);
  }, args::Required<std::string>{"rawJson"}, args::Optional<std::string>{"passphrase"});
}

}  // namespace quillmoth::workbench::backup
