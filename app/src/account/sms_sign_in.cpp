/*
 * Builds the two requests of a login by texted code: the first ends at its envelope and leaves the
 * account state alone, while the second is handed to sign_in_with, which completes the login.
 */
#include "account/sms_sign_in.h"

#include "account/account_commands.h"
#include "account/envelope.h"

namespace quillmoth::account {

Status send_sms_code(AccountState& state, const std::string& mobile) {
  // The service is held as a Result; when it has none, its own error goes back before anything is
  // sent.
  if (!state.service) return fail(state.service.error());
  AccountRequest r;
  r.path = "/api/auth/sms/send";
  r.body = nlohmann::json{{"mobile", mobile}};
  auto reply = send_account_request(*state.service, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  // The SMS reply hands nothing on: any data at all makes it unreadable.
  auto read = read_envelope(*reply, [](const jsondoc::Value&) -> Status { return fail("data must be null"); });
  if (!read) return fail(read.error());
  return {};
}

Result<AccountProfile> sign_in_by_sms(AccountState& state, const std::string& mobile, const std::string& code,
                                      std::optional<bool> remember_me) {
  AccountRequest r;
  r.path = "/api/auth/login/mobile";
  r.body = nlohmann::json{{"code", code}, {"mobile", mobile}, {"rememberMe", remember_me.value_or(true)}};
  return sign_in_with(state, r);
}

}  // namespace quillmoth::account
