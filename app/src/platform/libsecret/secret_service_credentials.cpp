// Linux: secrets in the Secret Service through libsecret's synchronous calls (each runs
// its own D-Bus exchange, so any thread may call them). The secret bytes travel as a
// SecretValue, whose memory libsecret wipes when it is freed.
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace quillmoth::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "ai.quillmoth.app.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// The system's reason: the D-Bus error name when the service answered with one, else the
// error's own message.
std::string reason(GError* error) {
  std::string out;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    out = remote;
    g_free(remote);
  } else {
    out = error->message ? error->message : "unknown error";
  }
  g_error_free(error);
  return out;
}

class SecretServiceCredentials final : public CredentialStore {
 public:
  Result<std::optional<std::string>> load(const std::string& target) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return fail(reason(error));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::in_place, bytes, length);
    secret_value_unref(value);
    return out;
  }

  Status save(const std::string& target, std::string_view label, std::string_view secret) override {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    std::string label_text(label);
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value,
                                                    nullptr, &error, "target", target.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return fail(reason(error));
    if (!ok) return fail("the secret was not stored");
    return {};
  }

  Status remove(const std::string& target) override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
    // FALSE without an error means that nothing was stored.
    if (error) return fail(reason(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credentials() {
  return std::make_shared<SecretServiceCredentials>();
}

}  // namespace quillmoth::platform
