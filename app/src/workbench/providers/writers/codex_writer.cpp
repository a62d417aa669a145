#include "workbench/providers/writers/codex_writer.h"

#include <array>

#include "base/util/atomic_file.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"
#include "workbench/agent_json.h"
#include "workbench/providers/provider_baselines.h"
#include "workbench/providers/writers/writer_files.h"
#include "workbench/safe_fs.h"
#include "workbench/toml_edit.h"

namespace fs = std::filesystem;

namespace quillmoth::workbench::providers {
namespace {

constexpr std::string_view kCodexApp = "codex";
constexpr std::string_view kManagedPrefix = "quillmoth_";
constexpr const char* kParseFailure = "Codex config.toml 无法解析：";
constexpr const char* kNotATable =
    "Codex config.toml 中的 model_providers 不是标准表（[model_providers]），无法写入供应商；请先手动改成标准表。";
constexpr const char* kStaleAuth =
    "检测到 ~/.codex/auth.json 中同时存在 ChatGPT 登录凭据与残留的 OPENAI_API_KEY，切回官方登录时会自动清理残留 Key。";

using Path = std::vector<std::string>;

std::optional<std::string> root_text(const toml::table& root, std::string_view key) {
  auto value = root[key].value<std::string>();
  if (!value) return std::nullopt;
  auto t = utf8::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> member_text(const toml::table& table, std::string_view key) { return root_text(table, key); }

Status set_or_remove(TomlDocument& doc, std::string_view key, const std::optional<std::string>& value) {
  if (value) return doc.set_root_value(key, TomlItem::text(*value));
  return doc.remove_root_key(key);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A ChatGPT login and a non-blank OPENAI_API_KEY side by side in auth.json.
bool has_stale_api_key(const nlohmann::json& auth) {
  if (!auth.is_object()) return false;
  bool login = auth.contains("tokens");
  if (auto mode = auth.find("auth_mode"); mode != auth.end() && mode->is_string()) {
    login = login || ascii_iequals(mode->get_ref<const std::string&>(), "chatgpt");
  }
  return login && trimmed_text(auth, "OPENAI_API_KEY").has_value();
}

std::optional<nlohmann::json> read_auth_json(const fs::path& path) {
  auto text = read_config_lenient(path);
  if (!text) return std::nullopt;
  auto parsed = parse_agent_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

fs::path codex_config_dir(const fs::path& home, const std::optional<std::string>& codex_home_env) {
  if (codex_home_env && !codex_home_env->empty()) return fs::path(*codex_home_env);
  return home / ".codex";
}

std::string codex_provider_key(std::string_view provider_id) {
  std::string key(kManagedPrefix);
  for (char c : provider_id) key.push_back(c == '-' ? '_' : c);
  return key;
}

bool is_managed_codex_provider_key(std::string_view key) { return key.starts_with(kManagedPrefix); }

std::vector<std::string> collect_managed_provider_keys(const TomlDocument& doc) {
  std::vector<std::string> keys;
  const Path providers{"model_providers"};
  if (doc.table_kind(providers) != TomlTableKind::standard) return keys;
  for (const auto& sub : doc.sub_tables(providers)) {
    if (sub.kind == TomlTableKind::standard && is_managed_codex_provider_key(sub.key)) keys.push_back(sub.key);
  }
  return keys;
}

nlohmann::json codex_first_baseline(std::string_view current) {
  nlohmann::json baseline = {{"modelProvider", nullptr}, {"model", nullptr}, {"reasoningEffort", nullptr}};
  auto doc = TomlDocument::parse(std::string(current));
  if (!doc) return baseline;
  const toml::table& root = doc->values();
  if (auto provider = root_text(root, "model_provider")) {
    const toml::table* providers = root["model_providers"].as_table();
    bool user_entry = providers && providers->contains(*provider);
    if (!is_managed_codex_provider_key(*provider) && !user_entry) baseline["modelProvider"] = *provider;
  }
  baseline["model"] = text_or_null(root_text(root, "model"));
  baseline["reasoningEffort"] = text_or_null(root_text(root, "model_reasoning_effort"));
  return baseline;
}

Result<std::string> build_codex_config(std::string_view current, const ProviderRecord& provider,
                                       const std::optional<nlohmann::json>& baseline, bool mask_key) {
  const bool official = provider.kind == "official";
  if (!official && provider.protocol && *provider.protocol != "responses") {
    return fail("当前 Codex 只支持 Responses API；请编辑供应商协议后重试。");
  }
  auto parsed = TomlDocument::parse(std::string(current));
  if (!parsed) return fail(parsed.error().with_context(kParseFailure));
  TomlDocument& doc = *parsed;

  const TomlTableKind providers_kind = doc.table_kind(Path{"model_providers"});
  for (const auto& key : collect_managed_provider_keys(doc)) {
    if (auto removed = doc.remove_table(Path{"model_providers", key}); !removed) return fail(removed.error());
  }

  if (official) {
    // Baseline members are restored as stored, untrimmed, as long as they are texts.
    auto model_provider = baseline_text(baseline, "modelProvider");
    if (model_provider && is_managed_codex_provider_key(*model_provider)) model_provider.reset();
    for (const auto& [key, value] : std::array<std::pair<std::string_view, std::optional<std::string>>, 3>{
             {{"model_provider", model_provider},
              {"model", baseline_text(baseline, "model")},
              {"model_reasoning_effort", baseline_text(baseline, "reasoningEffort")}}}) {
      if (auto done = set_or_remove(doc, key, value); !done) return fail(done.error());
    }
    return doc.text();
  }

  if (providers_kind != TomlTableKind::standard && providers_kind != TomlTableKind::absent) return fail(kNotATable);
  const std::string key = codex_provider_key(provider.id);
  if (auto done = doc.set_root_value("model_provider", TomlItem::text(key)); !done) return fail(done.error());
  if (provider.model) {
    if (auto done = doc.set_root_value("model", TomlItem::text(*provider.model)); !done) return fail(done.error());
  }
  if (auto done = set_or_remove(doc, "model_reasoning_effort", provider.config.reasoning_effort); !done) {
    return fail(done.error());
  }
  // A missing model_providers comes implied by the provider's own header, so switching
  // back to the official login leaves no empty table behind.
  std::vector<TomlEntry> members{
      {"name", TomlItem::text(provider.name)},
      {"base_url", TomlItem::text(provider.base_url)},
      {"wire_api", TomlItem::text(provider.protocol.value_or("responses"))},
      {"requires_openai_auth", TomlItem::flag(false)},
  };
  if (provider.auth_mode == "env_key") {
    members.push_back({"env_key", TomlItem::text(provider.config.env_key.value_or("OPENAI_API_KEY"))});
  } else {
    members.push_back(
        {"experimental_bearer_token", TomlItem::text(mask_key ? mask_api_key(provider.api_key) : provider.api_key)});
  }
  if (!provider.config.http_headers.empty()) {
    std::vector<TomlEntry> headers;
    for (const auto& [name, value] : provider.config.http_headers) headers.push_back({name, TomlItem::text(value)});
    members.push_back({"http_headers", TomlItem::table(std::move(headers))});
  }
  if (auto done = doc.put_table(Path{"model_providers", key}, TomlItem::table(std::move(members))); !done) {
    return fail(done.error());
  }
  return doc.text();
}

CodexWriter::CodexWriter(std::function<std::optional<std::string>()> codex_home_env)
    : codex_home_env_(std::move(codex_home_env)) {}

fs::path CodexWriter::config_dir(const fs::path& home) const {
  return codex_config_dir(home, codex_home_env_ ? codex_home_env_() : std::nullopt);
}

Result<std::string> CodexWriter::write(sqlite::Db& store, const ProviderRecord& provider, const fs::path& home,
                                       const fs::path& backups_root) {
  const fs::path dir = config_dir(home);
  const fs::path config_path = dir / "config.toml";
  auto current = read_config_for_write(config_path, "Codex config.toml");
  if (!current) return fail(current.error());
  const std::string text = current->value_or("");
  if (auto parsed = TomlDocument::parse(text); !parsed) return fail(parsed.error().with_context(kParseFailure));

  auto baseline = provider_baseline_or_first(store, kCodexApp, [&] { return codex_first_baseline(text); });
  if (!baseline) return fail(baseline.error());

  auto next = build_codex_config(text, provider, *baseline, false);
  if (!next) return fail(next.error());
  if (auto checked = check_toml_before_write(*next); !checked) return fail(checked.error());
  if (auto written = safe_write_config(&store, kCodexApp, "provider", config_path, *next,
                                       "切换 Codex 供应商为「" + provider.name + "」", backups_root);
      !written) {
    return fail(written.error());
  }
  if (provider.kind == "official") {
    if (auto cleaned = update_auth_json(store, dir, backups_root); !cleaned) return fail(cleaned.error());
  }
  auto live = read_live(home);
  if (!live) return fail(live.error());
  return live->hash;
}

Status CodexWriter::update_auth_json(sqlite::Db& store, const fs::path& dir, const fs::path& backups_root) {
  const fs::path path = dir / "auth.json";
  auto text = read_regular_file(path);
  if (!text && text.error().kind == FileReadFailure::missing) return {};
  if (!text) return fail(read_failure(text.error(), "无法读取 ~/.codex/auth.json："));
  // Text that is not JSON (or not UTF-8) is not ours to clean.
  auto parsed = parse_agent_json(*text);
  if (!parsed || !parsed->is_object() || !has_stale_api_key(*parsed)) return {};
  parsed->erase("OPENAI_API_KEY");
  const std::string next = dump_agent_json(*parsed) + "\n";
  if (auto checked = check_json_before_write(next); !checked) return fail(checked.error());
  auto written = safe_write_config(&store, kCodexApp, "provider", path, next,
                                   "切回 Codex 官方登录时清理 auth.json 残留 OPENAI_API_KEY", backups_root);
  // config.toml already holds the new provider: say which file stopped the switch.
  if (!written) return fail(written.error().with_context("写入 ~/.codex/auth.json 失败："));
  return {};
}

Result<std::vector<ProviderWritePreview>> CodexWriter::preview(const ProviderRecord& provider, const fs::path& home) {
  const fs::path config_path = config_dir(home) / "config.toml";
  auto current = read_config_for_write(config_path, "Codex config.toml");
  if (!current) return fail(current.error());
  auto next = build_codex_config(current->value_or(""), provider, std::nullopt, true);
  if (!next) return fail(next.error());
  return std::vector<ProviderWritePreview>{{config_path.string(), "toml", std::move(*next)}};
}

Result<LiveProviderSnapshot> CodexWriter::read_live(const fs::path& home) {
  const fs::path dir = config_dir(home);
  std::optional<TomlDocument> doc;
  if (auto text = read_config_lenient(dir / "config.toml")) {
    if (auto parsed = TomlDocument::parse(std::move(*text))) doc = std::move(*parsed);
  }
  if (!doc) doc = std::move(*TomlDocument::parse(""));
  const toml::table& root = doc->values();
  const auto model_provider = root_text(root, "model_provider");
  const auto model = root_text(root, "model");
  const auto effort = root_text(root, "model_reasoning_effort");

  LiveProviderSnapshot s;
  s.name = "ChatGPT 官方登录";
  s.auth_mode = "official_oauth";
  std::optional<std::string> env_key;
  std::map<std::string, std::string> headers;
  if (model_provider && doc->table_kind(Path{"model_providers"}) == TomlTableKind::standard &&
      doc->table_kind(Path{"model_providers", *model_provider}) == TomlTableKind::standard) {
    const toml::table& table = *root["model_providers"][*model_provider].as_table();
    if (auto base = member_text(table, "base_url")) {
      s.base_url = strip_trailing_slashes(*base);
      s.name = member_text(table, "name").value_or(*model_provider);
      s.auth_mode = "bearer_token";
      if (auto token = member_text(table, "experimental_bearer_token")) {
        s.api_key = *token;
      } else if (auto env = member_text(table, "env_key")) {
        s.auth_mode = "env_key";
        env_key = *env;
      }
      if (const toml::table* h = table["http_headers"].as_table()) {
        for (const auto& [name, value] : *h) {
          if (auto text = value.value<std::string>()) headers[std::string(name.str())] = *text;
        }
      }
      s.custom = true;
    }
  }
  s.model = model;
  s.config.reasoning_effort = effort;
  s.config.env_key = env_key;
  s.config.http_headers = headers;

  nlohmann::json header_object = nlohmann::json::object();
  for (const auto& [name, value] : headers) header_object[name] = value;
  s.hash = snapshot_hash({{"api_key", s.api_key},
                          {"auth_mode", s.auth_mode},
                          {"base_url", s.base_url},
                          {"env_key", text_or_null(env_key)},
                          {"http_headers", header_object},
                          {"model", text_or_null(model)},
                          {"model_provider", text_or_null(model_provider)},
                          {"reasoning_effort", text_or_null(effort)}});
  if (auto auth = read_auth_json(dir / "auth.json"); auth && has_stale_api_key(*auth)) s.stale_auth_warning = kStaleAuth;
  return s;
}

}  // namespace quillmoth::workbench::providers
