/*
 * Finds the handle's shared records in its state registry at each call, so an early caller gets
 * null and must check; the sink only forwards events.
 */
#include "app/app_handle.h"

#include "tasks/event_collector.h"
#include "platform/shell.h"
#include "settings/settings_store.h"

namespace quillmoth {

std::shared_ptr<SettingsState> AppHandle::settings() const { return states_.get<SettingsState>(); }

std::shared_ptr<CollectorApp> AppHandle::collector_app() const { return states_.get<CollectorApp>(); }

std::shared_ptr<CollectorState> AppHandle::store() const {
  auto app = collector_app();
  // The store belongs to the collector application; without one, null.
  return app ? app->collector() : nullptr;
}

void ShellEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) { shell_.emit(name, payload); }

}  // namespace quillmoth
