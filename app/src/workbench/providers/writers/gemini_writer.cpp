/*
 * Switches the Gemini CLI between providers by editing two files, ".env" for the variables and
 * "settings.json" for the login word. A write reads both files, takes or loads the baseline of the
 * user's own values, prepares both new texts, and only then writes them, ".env" first. The
 * baseline also carries the names of the extra variables the last write added, so the next one can
 * remove them. The preview makes the same edits in memory, and the live read turns the files back
 * into a snapshot whose hash the write returns.
 */
#include "workbench/providers/writers/gemini_writer.h"

#include <algorithm>
#include <array>

#include "base/util/utf8.h"
#include "workbench/agent_json.h"
#include "workbench/providers/provider_baselines.h"
#include "workbench/providers/writers/writer_files.h"
#include "workbench/safe_fs.h"

namespace fs = std::filesystem;

namespace quillmoth::workbench::providers {
namespace {

constexpr std::string_view kGeminiApp = "gemini-cli";
constexpr const char* kSettingsLabel = "Gemini settings.json";
// Every provider write decides these three, so they are kept apart from a provider's extra
// variables.
constexpr std::array<std::string_view, 3> kGeminiManaged = {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL"};

bool is_gemini_managed(std::string_view name) { return std::ranges::find(kGeminiManaged, name) != kGeminiManaged.end(); }

struct GeminiPaths {
  fs::path env, settings;
};

GeminiPaths paths_of(const fs::path& home) {
  const fs::path dir = home / ".gemini";
  return {dir / ".env", dir / "settings.json"};
}

std::optional<std::string> map_value(const std::map<std::string, std::string, std::less<>>& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A key or base URL already in the file means a custom setup, so all three variables are recorded
// as null and an official switch removes them. A file with only GEMINI_MODEL keeps that model in
// the baseline. Presence counts here, not the value.
nlohmann::json gemini_first_baseline(const std::map<std::string, std::string, std::less<>>& env,
                                     const nlohmann::json& settings) {
  const bool custom = env.contains("GEMINI_API_KEY") || env.contains("GOOGLE_GEMINI_BASE_URL");
  nlohmann::json baseline = nlohmann::json::object();
  for (auto name : kGeminiManaged) baseline[std::string(name)] = custom ? nlohmann::json() : text_or_null(map_value(env, name));
  auto word = read_gemini_selected_auth_type(settings);
  // Restoring "gemini-api-key" after the key has been dropped would leave the CLI asking for a key
  // that is gone, so the login word becomes the OAuth one.
  if (word && *word == "gemini-api-key" && custom) word = "oauth-personal";
  baseline["selectedAuthType"] = text_or_null(word);
  return baseline;
}


}  // namespace

// An entry without a value removes that variable. The old extras are marked for removal first, so
// one that the new provider also sets is overwritten with its new value: if FOO was added last
// time and is now "1", the result is FOO=1.
GeminiEnvUpdate build_gemini_env(const ProviderRecord& provider, const std::optional<nlohmann::json>& baseline,
                                 bool mask_key) {
  GeminiEnvUpdate out;
  for (const auto& name : baseline_extra_names(baseline)) {
    if (!is_gemini_managed(name)) out.update[name] = std::nullopt;
  }
  if (provider.kind == "official") {
    for (auto name : kGeminiManaged) out.update[std::string(name)] = baseline_text(baseline, name);
    return out;
  }
  out.update["GEMINI_API_KEY"] = mask_key ? mask_api_key(provider.api_key) : provider.api_key;
  out.update["GOOGLE_GEMINI_BASE_URL"] = provider.base_url;
  // A provider without a model removes the line, so the previous provider's model does not linger.
  out.update["GEMINI_MODEL"] = provider.model;
  for (const auto& [name, value] : provider.config.extra_env) {
    // An extra variable must not override the key, endpoint or model set above, and must not be
    // recorded as an extra.
    if (is_gemini_managed(name)) continue;
    out.update[name] = value;
    out.extra_names.push_back(name);
  }
  return out;
}

Status set_gemini_selected_auth_type(nlohmann::json& settings, const std::optional<std::string>& word) {
  if (!settings.is_object()) return fail("Gemini settings.json 的根节点必须是 JSON 对象。");
  // Removing is lenient: where a parent is missing or not an object there is nothing to remove.
  // Emptied parents stay in place.
  if (!word) {
    auto security = settings.find("security");
    if (security == settings.end() || !security->is_object()) return {};
    auto auth = security->find("auth");
    if (auth == security->end() || !auth->is_object()) return {};
    auth->erase("selectedType");
    return {};
  }
  // Reading a missing name with operator[] would insert null, which the object check below
  // refuses, so the object is created first. A null or a string already in the file is refused,
  // not overwritten.
  if (!settings.contains("security")) settings["security"] = nlohmann::json::object();
  nlohmann::json& security = settings["security"];
  if (!security.is_object()) return fail("Gemini settings.json 中的 security 必须是对象。");
  if (!security.contains("auth")) security["auth"] = nlohmann::json::object();
  nlohmann::json& auth = security["auth"];
  if (!auth.is_object()) return fail("Gemini settings.json 中的 security.auth 必须是对象。");
  auth["selectedType"] = *word;
  return {};
}

std::optional<std::string> read_gemini_selected_auth_type(const nlohmann::json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto security = settings.find("security");
  if (security == settings.end() || !security->is_object()) return std::nullopt;
  auto auth = security->find("auth");
  if (auth == security->end()) return std::nullopt;
  return trimmed_text(*auth, "selectedType");
}

// All reading, parsing and editing comes before the first write, so a broken settings.json stops
// the switch while ".env" is still as it was.
Result<std::string> write_gemini_provider(sqlite::Db& store, const ProviderRecord& provider, const fs::path& home,
                                        const fs::path& backups_root) {
  const GeminiPaths paths = paths_of(home);
  auto env_text = read_config_for_write(paths.env, "Gemini .env");
  if (!env_text) return fail(env_text.error());
  const auto env_map = read_env_map(env_text->value_or(""));
  auto settings = open_json_settings_for_write(paths.settings, kSettingsLabel);
  if (!settings) return fail(settings.error());

  // The lambda supplies a baseline for the case where none is stored. It reads the untouched
  // settings, since the document is edited further down.
  auto baseline =
      provider_baseline_or_first(store, kGeminiApp, [&] { return gemini_first_baseline(env_map, settings->untouched); });
  if (!baseline) return fail(baseline.error());
  nlohmann::json base = baseline->value_or(nlohmann::json::object());

  const GeminiEnvUpdate env = build_gemini_env(provider, base, false);
  auto next_env = merge_env_text(env_text->value_or(""), env.update);
  if (!next_env) return fail(next_env.error());

  const std::optional<std::string> word =
      provider.kind == "official" ? baseline_text(base, "selectedAuthType") : std::optional<std::string>("gemini-api-key");
  if (auto set = set_gemini_selected_auth_type(settings->document, word); !set) return fail(set.error());
  auto next_settings = json_settings_text(*settings);
  if (!next_settings) return fail(next_settings.error());

  if (auto written = safe_write_config(&store, kGeminiApp, "provider", paths.env, *next_env,
                                       "切换 Gemini CLI 供应商（.env）为「" + provider.name + "」", backups_root);
      !written) {
    return fail(written.error());
  }
  if (auto written = safe_write_config(&store, kGeminiApp, "provider", paths.settings, *next_settings,
                                       "切换 Gemini CLI 供应商（settings.json）为「" + provider.name + "」", backups_root);
      !written) {
    // The .env already holds the new provider: say which file stopped the switch.
    return fail(written.error().with_context("写入 " + std::string(kSettingsLabel) + " 失败："));
  }
  // Done after both files are written, so the next switch knows which extra variables to take out.
  if (auto saved = save_extra_names(store, kGeminiApp, base, env.extra_names); !saved) return fail(saved.error());
  // Hashes what is now on disk instead of the values sent, so a later live read of unchanged files
  // gives the same hash.
  return read_live_gemini_provider(home).hash;
}

Result<std::vector<ProviderWritePreview>> preview_gemini_write(const ProviderRecord& provider, const fs::path& home) {
  const GeminiPaths paths = paths_of(home);
  auto env_text = read_config_for_write(paths.env, "Gemini .env");
  if (!env_text) return fail(env_text.error());
  auto next_env = merge_env_text(env_text->value_or(""), build_gemini_env(provider, std::nullopt, true).update);
  if (!next_env) return fail(next_env.error());

  auto settings = read_json_settings(paths.settings, kSettingsLabel, true);
  if (!settings) return fail(settings.error());
  // There is no store here to read a baseline from, so the official preview shows this fixed word,
  // while the write restores the recorded one.
  const std::string word = provider.kind == "official" ? "oauth-personal" : "gemini-api-key";
  if (auto set = set_gemini_selected_auth_type(*settings, word); !set) return fail(set.error());
  return std::vector<ProviderWritePreview>{{paths.env.string(), "env", std::move(*next_env)},
                                           {paths.settings.string(), "json", dump_agent_json(*settings)}};
}

LiveProviderSnapshot read_live_gemini_provider(const fs::path& home) {
  const GeminiPaths paths = paths_of(home);
  const auto env = read_env_map(read_config_lenient(paths.env).value_or(""));
  // The last argument asks for the lenient read, so the result is used without a check; the write
  // preview passes true and handles a failure.
  const nlohmann::json settings = *read_json_settings(paths.settings, kSettingsLabel, false);
  const std::string key = map_value(env, "GEMINI_API_KEY").value_or("");
  const std::string base = strip_trailing_slashes(map_value(env, "GOOGLE_GEMINI_BASE_URL").value_or(""));
  std::optional<std::string> model;
  // A blank model counts as none, but any other keeps its spaces.
  if (auto m = map_value(env, "GEMINI_MODEL"); m && !utf8::trim_white_space(*m).empty()) model = *m;
  const auto word = read_gemini_selected_auth_type(settings);

  LiveProviderSnapshot s;
  // Official only when key, endpoint and the API key login word are all absent. The word alone
  // gives "api_key" although custom below stays false.
  s.auth_mode = key.empty() && base.empty() && word != "gemini-api-key" ? "official_oauth" : "api_key";
  // Uses the endpoint after its trailing slashes are gone, so adding one is not a change. The
  // public endpoint filled in below is not hashed: with only a key set, base_url is hashed as
  // empty.
  s.hash = snapshot_hash(
      {{"api_key", key}, {"base_url", base}, {"model", text_or_null(model)}, {"selected_type", text_or_null(word)}});
  if (!base.empty()) {
    s.base_url = base;
    s.name = url_host(base).value_or("本机 Gemini 配置");
  } else if (!key.empty()) {
    s.name = "Google Gemini API";
    s.base_url = std::string(kGeminiPublicEndpoint);
  } else {
    s.name = "当前 Gemini 登录";
  }
  s.api_key = key;
  s.model = model;
  s.custom = !key.empty() || !base.empty();
  return s;
}

std::shared_ptr<ProviderWriter> make_gemini_writer() {
  return make_provider_writer({write_gemini_provider, preview_gemini_write, read_live_gemini_provider});
}

}  // namespace quillmoth::workbench::providers
