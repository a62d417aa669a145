/*
 * Ties the sign-in states to one stop source: the desktop and the confirmation state both get its
 * token, so a single `stop` reaches both.
 */
#include "account/sign_in_subsystem.h"

#include <stop_token>

#include "account/sign_in_commands.h"
#include "account/sign_in_wiring.h"

namespace quillmoth::account {
namespace {

class SignInSubsystem final : public Subsystem {
 public:
  explicit SignInSubsystem(Services& services) {
    install_sign_in(services, make_shell_sign_in_desktop(services, stop_.get_token()), stop_.get_token());
  }
  // May follow an earlier `stop`; a second `request_stop` does nothing.
  ~SignInSubsystem() override { stop(); }

  void register_commands(CommandRegistry& registry) override { register_sign_in_commands(registry); }
  void stop() override { stop_.request_stop(); }

 private:
  std::stop_source stop_;
};

}  // namespace

std::unique_ptr<Subsystem> make_sign_in_subsystem(Services& services) {
  return make_subsystem<SignInSubsystem>(services);
}

}  // namespace quillmoth::account
