// The bodies of the application-wide commands: the application record, the front end's
// log line, restart and quit, the task list and its read marks, the month's usage rows,
// the bridge information, hook adapter install and status, usage status and pricing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/json_types.h"
#include "base/task_source.h"
#include "usage/usage_collector.h"
#include "base/util/result.h"

namespace quillmoth::platform {
class DirectoryWatcherFactory;
}

namespace quillmoth {

class AppHandle;
class CommandRegistry;
class Subsystem;
struct Services;

// {"name","displayName","version","dataDirName","fixedOverlaySurface","widgetPanelSupported"}.
OrderedJson app_meta_json();

// {"live","notice"}: whether every folder watch of `watchers` is live, and if not the
// one line the settings show about the fallback to periodic scans (else null).
OrderedJson file_watching_json(const platform::DirectoryWatcherFactory& watchers);

// Sets one adapter switch under the settings lock and saves. A failed save keeps the
// switch in memory and gives settings_not_saved_text; no event is sent. Without a
// registered settings record nothing changes.
Status set_adapter_enabled(AppHandle& app, TaskSource source, bool enabled);

// True when any argument equals "--settings" exactly.
bool has_settings_flag(const std::vector<std::string>& arguments);

// The folder the hook installer copies the bridge from: the running program's folder.
std::optional<std::filesystem::path> program_resource_dir();

// Runs a closure that only reads on the registered task store's read connection (which
// never waits for a writer); false (and no call) while no store is registered. What the
// priced usage reaches the store by.
StoreRunner app_store_reader(AppHandle& app);

// Registers app_meta, debug_log, file_watching, restart_app, quit_app, list_tasks, mark_read,
// mark_all_read, list_usage_month, install_adapter, uninstall_adapter,
// adapter_install_status, adapter_bind_info and emit_adapter_test (which needs the
// window layer's main-window port to show the panel).
void register_application_commands(CommandRegistry& registry);

// Registers the usage and pricing commands: usage_collection_status, refresh_pricing and
// priced_usage_months, each on the registered UsageStatus / PricingState.
void register_usage_commands(CommandRegistry& registry);

// The application-wide commands and the usage and pricing commands as subsystems of the
// list (subsystem_list.h): each registers its commands and starts nothing.
std::unique_ptr<Subsystem> make_application_subsystem(Services& services);
std::unique_ptr<Subsystem> make_usage_commands_subsystem(Services& services);

}  // namespace quillmoth
