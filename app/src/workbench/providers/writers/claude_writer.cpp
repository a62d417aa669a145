#include "workbench/providers/writers/claude_writer.h"

#include <algorithm>
#include <array>

#include "workbench/agent_json.h"
#include "workbench/providers/provider_baselines.h"
#include "workbench/providers/writers/writer_files.h"
#include "workbench/safe_fs.h"

namespace fs = std::filesystem;

namespace quillmoth::workbench::providers {
namespace {

constexpr std::string_view kApp = "claude-code";
constexpr const char* kLabel = "Claude settings.json";

constexpr std::array<std::string_view, 8> kManaged = {
    "ANTHROPIC_AUTH_TOKEN",          "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",            "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",  "ANTHROPIC_SMALL_FAST_MODEL",
};

bool is_managed(std::string_view name) { return std::ranges::find(kManaged, name) != kManaged.end(); }

fs::path settings_path(const fs::path& home) { return home / ".claude" / "settings.json"; }

void set_or_erase(nlohmann::json& env, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    env[std::string(name)] = *value;
  } else {
    env.erase(std::string(name));
  }
}


}  // namespace

Result<std::vector<std::string>> build_claude_settings(nlohmann::json& settings, const ProviderRecord& provider,
                                                       const std::optional<nlohmann::json>& baseline, bool mask_key) {
  if (!settings.is_object()) return fail("Claude settings.json 的根节点必须是 JSON 对象。");
  if (!settings.contains("env")) settings["env"] = nlohmann::json::object();
  nlohmann::json& env = settings["env"];
  if (!env.is_object()) return fail("Claude settings.json 中的 env 必须是对象。");

  for (const auto& name : baseline_extra_names(baseline)) {
    if (!is_managed(name)) env.erase(name);
  }

  if (provider.kind == "official") {
    for (auto name : kManaged) set_or_erase(env, name, baseline_text(baseline, name));
    return std::vector<std::string>{};
  }

  const std::string credential = mask_key ? mask_api_key(provider.api_key) : provider.api_key;
  const bool api_key = provider.auth_mode == "api_key";
  env[api_key ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN"] = credential;
  env.erase(api_key ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY");
  env["ANTHROPIC_BASE_URL"] = provider.base_url;
  set_or_erase(env, "ANTHROPIC_MODEL", provider.model);
  set_or_erase(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL", provider.config.haiku_model);
  set_or_erase(env, "ANTHROPIC_DEFAULT_SONNET_MODEL", provider.config.sonnet_model);
  set_or_erase(env, "ANTHROPIC_DEFAULT_OPUS_MODEL", provider.config.opus_model);
  set_or_erase(env, "ANTHROPIC_SMALL_FAST_MODEL", provider.config.small_fast_model);
  std::vector<std::string> extra;
  for (const auto& [name, value] : provider.config.extra_env) {
    if (is_managed(name)) continue;
    env[name] = value;
    extra.push_back(name);
  }
  return extra;
}

nlohmann::json claude_first_baseline(const nlohmann::json& settings) {
  nlohmann::json baseline = nlohmann::json::object();
  const nlohmann::json* env = nullptr;
  if (settings.is_object()) {
    if (auto it = settings.find("env"); it != settings.end() && it->is_object()) env = &*it;
  }
  const bool custom = env && trimmed_text(*env, "ANTHROPIC_BASE_URL").has_value();
  for (auto name : kManaged) {
    nlohmann::json value;
    if (env && !custom) {
      if (auto it = env->find(name); it != env->end()) value = *it;
    }
    baseline[std::string(name)] = value;
  }
  return baseline;
}

Result<std::string> write_claude_provider(sqlite::Db& store, const ProviderRecord& provider, const fs::path& home,
                                        const fs::path& backups_root) {
  const fs::path path = settings_path(home);
  auto settings = open_json_settings_for_write(path, kLabel);
  if (!settings) return fail(settings.error());

  auto baseline = provider_baseline_or_first(store, kApp, [&] { return claude_first_baseline(settings->untouched); });
  if (!baseline) return fail(baseline.error());
  nlohmann::json base = baseline->value_or(nlohmann::json::object());

  auto extra = build_claude_settings(settings->document, provider, base, false);
  if (!extra) return fail(extra.error());
  auto text = json_settings_text(*settings);
  if (!text) return fail(text.error());
  if (auto written = safe_write_config(&store, kApp, "provider", path, *text,
                                       "切换 Claude Code 供应商为「" + provider.name + "」", backups_root);
      !written) {
    return fail(written.error());
  }
  if (auto saved = save_extra_names(store, kApp, base, *extra); !saved) return fail(saved.error());
  return read_live_claude_provider(home).hash;
}

Result<std::vector<ProviderWritePreview>> preview_claude_write(const ProviderRecord& provider, const fs::path& home) {
  const fs::path path = settings_path(home);
  auto settings = read_json_settings(path, kLabel, true);
  if (!settings) return fail(settings.error());
  auto extra = build_claude_settings(*settings, provider, std::nullopt, true);
  if (!extra) return fail(extra.error());
  return std::vector<ProviderWritePreview>{{path.string(), "json", dump_agent_json(*settings)}};
}

LiveProviderSnapshot read_live_claude_provider(const fs::path& home) {
  const nlohmann::json settings = *read_json_settings(settings_path(home), kLabel, false);
  const nlohmann::json* env = nullptr;
  if (settings.is_object()) {
    if (auto it = settings.find("env"); it != settings.end() && it->is_object()) env = &*it;
  }
  LiveProviderSnapshot s;
  s.auth_mode = "official_oauth";
  if (env) {
    auto token = trimmed_text(*env, "ANTHROPIC_AUTH_TOKEN");
    auto key = trimmed_text(*env, "ANTHROPIC_API_KEY");
    if (auto base = trimmed_text(*env, "ANTHROPIC_BASE_URL")) s.base_url = strip_trailing_slashes(*base);
    s.model = trimmed_text(*env, "ANTHROPIC_MODEL");
    s.config.haiku_model = trimmed_text(*env, "ANTHROPIC_DEFAULT_HAIKU_MODEL");
    s.config.sonnet_model = trimmed_text(*env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
    s.config.opus_model = trimmed_text(*env, "ANTHROPIC_DEFAULT_OPUS_MODEL");
    s.config.small_fast_model = trimmed_text(*env, "ANTHROPIC_SMALL_FAST_MODEL");
    if (key) {
      s.auth_mode = "api_key";
      s.api_key = *key;
    } else if (token) {
      s.auth_mode = "auth_token";
      s.api_key = *token;
    }
  }
  s.hash = snapshot_hash({{"api_key", s.api_key},
                          {"auth_mode", s.auth_mode},
                          {"base_url", s.base_url},
                          {"haiku", text_or_null(s.config.haiku_model)},
                          {"model", text_or_null(s.model)},
                          {"opus", text_or_null(s.config.opus_model)},
                          {"small_fast", text_or_null(s.config.small_fast_model)},
                          {"sonnet", text_or_null(s.config.sonnet_model)}});
  if (s.base_url.empty()) {
    s.name = "Claude 官方登录";
  } else {
    s.name = url_host(s.base_url).value_or("本机 Claude 配置");
  }
  s.custom = !s.base_url.empty() || !s.api_key.empty();
  return s;
}

std::shared_ptr<ProviderWriter> make_claude_writer() {
  return make_provider_writer({write_claude_provider, preview_claude_write, read_live_claude_provider});
}

}  // namespace quillmoth::workbench::providers
