/*
 * Does the account set-up through AppHandle's shared states: install_account registers the state
 * and its refresher, and the other two functions look them up there, doing nothing for an entry
 * that is absent.
 */
#include "account/account_wiring.h"

#include "app/app_handle.h"

namespace quillmoth::account {

void install_account(AppHandle& app, const platform::KnownFolders& folders,
                     std::shared_ptr<platform::CredentialStore> credentials) {
  AccountPorts ports;
  ports.folders = &folders;
  ports.credentials = std::move(credentials);
  ports.events = &app.events();
  auto state = new_account_state(std::move(ports));
  app.states().account.put(state);
  // The refresher is built on the same state object that was just registered.
  app.states().session_refresher.put(std::make_shared<SessionRefresher>(state));
}

void start_session_refresh(AppHandle& app) {
  if (auto refresher = app.states().session_refresher.get()) refresher->start();
}

void stop_account(AppHandle& app) {
  if (auto refresher = app.states().session_refresher.get()) refresher->stop();
  if (auto state = app.states().account.get()) state->shut_down();
}

}  // namespace quillmoth::account
