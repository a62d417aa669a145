/*
 * Hands out the registered shared states and forwards front-end events to the attached pages.
 */
#include "seams/app_handle.h"

#include "platform/page_channel.h"

namespace quillmoth {

std::shared_ptr<SettingsState> AppHandle::settings() const { return services_.states.settings.get(); }

std::shared_ptr<CollectorState> AppHandle::store() const { return services_.states.store.get(); }

void ShellEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // The acquire load pairs with the release store in attach, so another thread sees the channel
  // fully set up.
  if (auto* pages = pages_.load(std::memory_order_acquire)) pages->emit(name, payload);
}

}  // namespace quillmoth
