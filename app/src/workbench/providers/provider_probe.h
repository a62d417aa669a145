// The provider probe: one small request to a saved provider's endpoint (its model list,
// or a one-word conversation) in the form its app speaks, read as one sentence for the
// user and stored on the provider row as its last probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "workbench/providers/provider_records.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::providers {

struct ProviderProbeResult {
  bool ok = false;  // the endpoint and the key were accepted
  std::string message;
  std::uint64_t latency_ms = 0;
  std::string mode;  // "models" or "chat"
  std::optional<long> status_code;
};

// {ok, message, latencyMs, mode, statusCode}.
nlohmann::ordered_json provider_probe_result_json(const ProviderProbeResult& result);

// The probe URL of `app` for `mode` ("chat", else the model list) over the base URL
// trimmed of white space and trailing "/", adding "/v1" (Gemini: "/v1beta") unless the
// base already ends in it. The Gemini model defaults to "gemini-2.5-flash", without any
// leading "models/".
std::string build_probe_url(std::string_view app, std::string_view base_url, std::string_view mode,
                            const std::optional<std::string>& model);

// The client a probe uses: 15 s per request. Plain http is let through the client because
// a provider on this machine may use it; `test_provider` refuses it for remote hosts.
net::ClientOptions probe_client_options();

// Sends one probe in `mode` and maps the reply's status to its result; the body is never
// read. Without any reply, "无法连接端点：{}" with the client's reason, in which the URL
// appears without its query and the key only masked.
Result<ProviderProbeResult> probe_provider(const net::HttpClient& client, const ProviderRecord& provider,
                                           std::string_view mode);

// Probes the saved provider `id` ("chat" when `mode` is exactly that), falls back to a
// conversation when the model list is missing (404, 405, 501) and the provider names a
// model, and stores ok, latency and the time on its row. Official logins, environment
// credentials without a stored key and a base URL the save would refuse are not probed.
Result<ProviderProbeResult> test_provider(sqlite::Db& db, std::string_view id, const std::optional<std::string>& mode,
                                          const net::ClientOptions& options, const Clock& clock);

}  // namespace quillmoth::workbench::providers
