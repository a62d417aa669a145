// Generic secrets by target name in the system's secret store (on Linux the Secret
// Service through libsecret): read, write and remove one secret per target.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `target` exactly as written, or none when nothing is stored.
  // An error carries the system's reason (for the caller's sentence). Blocks; call it
  // from a thread that may wait.
  virtual Result<std::optional<std::string>> load(const std::string& target) = 0;
  // Stores `secret` under `target`, replacing what was there; `label` is what the
  // system's key manager shows. A failure leaves the previous secret in place.
  virtual Status save(const std::string& target, std::string_view label, std::string_view secret) = 0;
  // Removes the secret of `target`; nothing stored counts as success.
  virtual Status remove(const std::string& target) = 0;
};

// The Secret Service of the user's session (gnome-keyring, KeePassXC, KWallet), items in
// the default collection under the schema "ai.quillmoth.app.Credential" with the target as
// attribute "target". Never falls back to a file: without a Secret Service every call
// fails with the reason.
std::shared_ptr<CredentialStore> make_secret_service_credentials();

}  // namespace quillmoth::platform
