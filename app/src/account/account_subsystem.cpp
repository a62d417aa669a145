/*
 * Ties the account state and its refresher to the subsystem life cycle: the constructor creates
 * both and registers the state, start sets the refresher going, and stop ends it.
 */
#include "account/account_subsystem.h"

#include "account/account_state.h"
#include "account/session_refresh.h"

namespace quillmoth::account {
namespace {

class AccountSubsystem final : public Subsystem {
 public:
  explicit AccountSubsystem(Services& services) {
    // Without credentials both pointers stay null, which start and stop check for.
    if (!services.ports.credentials) return;
    AccountPorts ports;
    ports.folders = &services.folders;
    ports.credentials = services.ports.credentials;
    ports.events = &services.events;
    state_ = new_account_state(std::move(ports));
    refresher_ = std::make_unique<SessionRefresher>(state_);
    services.states.account.put(state_);
  }
  ~AccountSubsystem() override { stop(); }

  Status start(Services&) override {
    if (refresher_) refresher_->start();
    return {};
  }
  void stop() override {
    // The refresher is stopped before the state's stop token is triggered. The destructor calls
    // stop as well, so this can run twice.
    if (refresher_) refresher_->stop();
    if (state_) state_->shut_down();
  }

 private:
  std::shared_ptr<AccountState> state_;
  std::unique_ptr<SessionRefresher> refresher_;
};

}  // namespace

std::unique_ptr<Subsystem> make_account_subsystem(Services& services) {
  return make_subsystem<AccountSubsystem>(services);
}

}  // namespace quillmoth::account
