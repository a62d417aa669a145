/*
 * Records a relink in two places, the settings' refusal record and the notices; the SharedStates
 * overload only looks both up and forwards them to the pointer overload.
 */
#include "tasks/relink_notice.h"

#include "seams/shared_states.h"
#include "settings/settings_store.h"
#include "tasks/inbox_drain.h"
#include "tasks/inbox_notices.h"

namespace quillmoth {

void tell_relinked(InboxNotices* notices, SettingsState* settings, const std::string& key,
                   const std::optional<std::string>& text, const std::optional<std::string>& refused) {
  // The settings window reads both on the change the notices announce, so this first.
  if (settings && refused) {
    // The folder recorded is the configured one, not the path of the file that moved; with none
    // configured no refusal is recorded, but the notice is still set.
    if (auto configured = settings->copy().app.cache_directory) {
      settings->set_cache_dir_refusal(CacheDirRefusal{*configured, *refused});
    }
  }
  if (notices) notices->set(key, text);
}

void tell_relinked(SharedStates& states, const std::string& key, const std::optional<std::string>& text,
                   const std::optional<std::string>& refused) {
  auto inbox = states.inbox.get();
  auto settings = states.settings.get();
  tell_relinked(inbox ? inbox->context().notices.get() : nullptr, settings.get(), key, text, refused);
}

}  // namespace quillmoth
