/*
 * Answers from one fixed table which agent apps exist and what each supports, and looks under the
 * home folder for traces of them. list_tool_capabilities copies the rows and fills in `detected`,
 * and tool_capability_json turns a row into the object for output. The "~" paths in the table are
 * text for display; detect and the two path resolvers build their own paths from the app id, so a
 * moved file has to be changed in both places.
 */
#include "workbench/managed_apps.h"

#include "base/util/json_types.h"

#include <array>

namespace quillmoth::workbench {
namespace fs = std::filesystem;

namespace {


// The records without `detected`, in list order.
const std::array<ToolCapability, 6>& app_table() {
  // Built on the first call and shared afterwards. The values are positional and follow the field
  // order of ToolCapability: the four flags are provider, mcp, prompts and skills, and the closing
  // false is `detected`, filled in on a copy later. A field inserted in the struct shifts every
  // row.
  static const std::array<ToolCapability, 6> table = {{
      {"codex", "Codex", "codex", true, true, true, true, "~/.codex/config.toml",
       "原子更新 model_provider / model / model_providers；自动写入 requires_openai_auth = false 并清理旧的 Quillmoth "
       "块，保护 auth.json 官方登录与 hooks.json。",
       "~/.codex/config.toml [mcp_servers]", "~/.codex/AGENTS.md", "~/.codex/skills", false},
      {"claude-code", "Claude Code", std::nullopt, true, true, true, true, "~/.claude/settings.json",
       "原子更新 env 中的认证凭据（区分 AUTH_TOKEN 与 API_KEY）、Base URL、默认与 Haiku/Sonnet/Opus "
       "槽位模型，保留权限与 hooks。",
       "~/.claude.json (mcpServers)", "~/.claude/CLAUDE.md", "~/.claude/skills", false},
      {"gemini-cli", "Gemini CLI", "gemini-cli", true, true, true, true, "~/.gemini/.env + ~/.gemini/settings.json",
       "同步更新 .env 变量与 settings.json 的 security.auth.selectedType，自动保留 Quillmoth hooks 与其他配置。",
       "~/.gemini/settings.json (mcpServers)", "~/.gemini/GEMINI.md", "~/.gemini/skills", false},
      {"cursor", "Cursor", "cursor", false, true, false, true, std::nullopt, std::nullopt, "~/.cursor/mcp.json",
       std::nullopt, "~/.cursor/skills-cursor", false},
      {"grok-cli", "Grok CLI", "grok-cli", false, false, false, true, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "~/.grok/skills", false},
      {"antigravity", "Antigravity", "antigravity", false, false, false, true, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "~/.agents/skills", false},
  }};
  return table;
}

bool detect(const std::optional<fs::path>& home, std::string_view id) {
  if (id == "codex") return home_paths_exist(home, {".codex"});
  // Either the folder or the file beside it is enough.
  if (id == "claude-code") return home_paths_exist(home, {".claude"}) || home_paths_exist(home, {".claude.json"});
  if (id == "gemini-cli") return home_paths_exist(home, {".gemini"});
  if (id == "cursor") return home_paths_exist(home, {".cursor"});
  if (id == "grok-cli") return home_paths_exist(home, {".grok"});
  // Every id not named above ends here, so a new row without its own branch would be detected by
  // Antigravity's folders. ".gemini" alone does not count, or each Gemini CLI folder would also
  // pass for Antigravity.
  return home_paths_exist(home, {".gemini", "config"}) || home_paths_exist(home, {".agents"});
}

OrderedJson optional_text(const std::optional<std::string_view>& v) { return v ? OrderedJson(std::string(*v)) : OrderedJson(nullptr); }

}  // namespace

// The same three ids stand in kProviderApps and carry the provider flag in the table; the three
// places have to change together.
bool is_provider_app(std::string_view app) { return app == "codex" || app == "claude-code" || app == "gemini-cli"; }

bool home_paths_exist(const std::optional<fs::path>& home, std::initializer_list<std::string_view> segments) {
  if (!home) return false;
  fs::path path = *home;
  // Segments must be relative: joining an absolute one would replace the path built so far.
  for (auto s : segments) path /= fs::path(std::string(s));
  std::error_code ec;
  // With the error code, exists() answers false instead of throwing when the path cannot be
  // examined.
  return fs::exists(path, ec);
}

std::vector<ToolCapability> list_tool_capabilities(const std::optional<fs::path>& home) {
  std::vector<ToolCapability> out;
  for (const auto& row : app_table()) {
    // A copy, so the shared table never takes on the state of one home folder.
    ToolCapability c = row;
    // Looked up on each call, so an app installed meanwhile shows in the next list.
    c.detected = detect(home, c.id);
    out.push_back(c);
  }
  return out;
}

OrderedJson tool_capability_json(const ToolCapability& c) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  OrderedJson j = OrderedJson::object();
  j["id"] = std::string(c.id);
  j["name"] = std::string(c.name);
  j["adapterSource"] = optional_text(c.adapter_source);
  j["provider"] = c.provider;
  j["mcp"] = c.mcp;
  j["prompts"] = c.prompts;
  j["skills"] = c.skills;
  j["providerConfigPath"] = optional_text(c.provider_config_path);
  j["providerHint"] = optional_text(c.provider_hint);
  j["mcpConfigPath"] = optional_text(c.mcp_config_path);
  j["promptConfigPath"] = optional_text(c.prompt_config_path);
  j["skillsDirPath"] = optional_text(c.skills_dir_path);
  j["detected"] = c.detected;
  return j;
}

// Covers the four rows whose mcp flag is set; "grok-cli" and "antigravity" get the failure, as
// does an unknown id.
Result<fs::path> mcp_config_path(const fs::path& home, std::string_view app) {
  if (app == "codex") return home / ".codex" / "config.toml";
  if (app == "claude-code") return home / ".claude.json";
  if (app == "gemini-cli") return home / ".gemini" / "settings.json";
  if (app == "cursor") return home / ".cursor" / "mcp.json";
  return fail("工具 " + std::string(app) + " 暂不支持 MCP 配置同步。");
}

// Covers the rows with the prompts flag. "cursor" has an MCP file but no prompt file, so it is
// refused here.
Result<fs::path> prompt_file_path(const fs::path& home, std::string_view app) {
  if (app == "codex") return home / ".codex" / "AGENTS.md";
  if (app == "claude-code") return home / ".claude" / "CLAUDE.md";
  if (app == "gemini-cli") return home / ".gemini" / "GEMINI.md";
  return fail("工具 " + std::string(app) + " 暂不支持提示词文件同步。");
}

}  // namespace quillmoth::workbench
