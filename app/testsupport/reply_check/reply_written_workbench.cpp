// The real writers' output for the workbench's reply records: the managed apps, providers,
// backups, MCP servers, prompts, skills and bundle imports.
#include "reply_check/reply_shape_check.h"
#include "test_env.h"
#include "workbench/backup/bundle_import.h"
#include "workbench/managed_apps.h"
#include "workbench/mcp/mcp_codecs.h"
#include "workbench/mcp/mcp_import.h"
#include "workbench/mcp/mcp_registry.h"
#include "workbench/prompts/prompt_live.h"
#include "workbench/prompts/prompt_presets.h"
#include "workbench/providers/provider_drift.h"
#include "workbench/providers/provider_probe.h"
#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"
#include "workbench/safe_fs.h"
#include "workbench/skills/skill_install.h"
#include "workbench/skills/skills_catalogue.h"
#include "workbench/skills/skills_repository.h"

namespace quillmoth::reply_check {
namespace {

std::vector<Written> provider_written() {
  using namespace workbench;
  // The values go by position, with nullopt wherever a value is absent. A field added to
  // ProviderView must be added at the same place here.
  providers::ProviderView bare{"p1", "claude-code", "anthropic", std::nullopt, "官方", "https://api.example", std::nullopt,
                               false, std::nullopt, std::nullopt, "api_key", {}, std::nullopt, 0, false,
                               std::nullopt, std::nullopt, std::nullopt, 1, 2};
  // Starts as a copy, so whatever is not assigned below keeps the value from bare, among them the
  // id, the address and the closing 1 and 2.
  providers::ProviderView full = bare;
  full.preset_id = "preset";
  // The mask is typed in as finished text and not derived from a key. has_api_key is a separate
  // field and has to be set along with it for the record to agree with itself.
  full.masked_api_key = "••••••••abcd";
  full.has_api_key = true;
  full.model = "m";
  full.protocol = "anthropic";
  full.config = {"h", "s", "o", "f", "high", "KEY", {{"A", "1"}}, {{"X-H", "v"}}};
  full.notes = "n";
  full.last_probe_ok = true;
  full.last_probe_ms = 120;
  full.last_probe_at = 3;
  // This drift carries its texts and true flags; the one written inline below has an empty
  // message, no optional values and false flags.
  providers::ProviderDrift drift{"codex", true, "已变更", "https://x", std::nullopt, "w", true};
  return {
      {"ProviderView", providers::provider_view_json(bare)},
      {"ProviderView", providers::provider_view_json(full)},
      {"ProviderDrift", providers::provider_drift_json(drift)},
      {"ProviderDrift", providers::provider_drift_json({"codex", false, "", std::nullopt, std::nullopt, std::nullopt, false})},
      {"ProviderWritePreview", providers::provider_write_preview_json({"/h/.codex/config.toml", "toml", "x"})},
      {"ProviderProbeResult", providers::provider_probe_result_json({true, "ok", 80, "models", 200})},
      {"ProviderProbeResult", providers::provider_probe_result_json({false, "超时", 0, "chat", std::nullopt})},
  };
}

std::vector<Written> mcp_and_prompt_written() {
  using namespace workbench;
  // The two servers are complementary: this stdio one has a command and no address, the http one
  // an address and no command. They also send normalize_enabled_apps both kinds of input, no map
  // at all and a map naming one app.
  mcp::McpServer bare{"m1", "fs", "stdio", {"npx", {}, std::nullopt, {}, {}, std::nullopt},
                    mcp::normalize_enabled_apps(std::nullopt), std::nullopt, 1, 2};
  mcp::McpServer full{"m2", "web", "http", {std::nullopt, {"-y"}, "https://m.example", {{"E", "1"}}, {{"H", "v"}}, "/w"},
                      mcp::normalize_enabled_apps(std::map<std::string, bool>{{"codex", true}}), "d", 1, 2};
  // Holds copies of both servers, so they are written twice: on their own and nested in the import
  // result, where one list then contains the sparse and the filled form.
  mcp::McpImportResult imported{1, 2, {bare, full}, {{"x", "无法读取"}}};
  prompts::Prompt prompt{"pr1", "codex", "默认", "text", std::nullopt, true, 1, 2};
  // Differs from prompt in the description alone, so any other difference between the two outputs
  // comes from the writer.
  prompts::Prompt described = prompt;
  described.description = "d";
  return {
      {"McpServer", mcp::mcp_server_json(bare)},
      {"McpServer", mcp::mcp_server_json(full)},
      {"McpImportResult", mcp::mcp_import_result_json(imported)},
      {"Prompt", prompts::prompt_json(prompt)},
      {"Prompt", prompts::prompt_json(described)},
      {"PromptLiveStatus", prompts::prompt_live_status_json({"codex", "/h/.codex/AGENTS.md", true, false, std::nullopt})},
      {"PromptLiveStatus", prompts::prompt_live_status_json({"codex", "/h/.codex/AGENTS.md", true, true, "pr1"})},
  };
}

std::vector<Written> skill_and_backup_written() {
  using namespace workbench;
  // Shows one app linked and another copied, with the maps filled. The loose skill after it has no
  // repository path and leaves its last three collections empty.
  skills::ManagedSkill managed{"s", "S", "d", true, "/repo/s", "/repo/s", {{"codex", true}}, {{"codex", "link"}},
                               {{"codex", "/h/.codex/skills/s", "link"}, {"cursor", "/h/.cursor/skills/s", "copy"}}};
  skills::ManagedSkill loose{"t", "T", "", false, std::nullopt, "/h/.codex/skills/t", {}, {}, {}};
  backup::WorkbenchImportResult imported{1, 2, 3, true, {"web"}, {{"x", "无法读取"}}};
  ConfigBackup kept{"b1", "codex", "provider", "/h/.codex/config.toml", "/c/backups/b1", "激活前", 1, true, 42};
  // Kept in a variable because the list is not finished here: the loop below adds one
  // ToolCapability entry for each app the listing returns, a number this function does not fix.
  std::vector<Written> out = {
      {"SkillEntry", skills::skill_entry_json({"codex:s", "S", "d", "codex", "/h/.codex/skills/s"})},
      {"SkillInstallResult", skills::skill_install_result_json("/h/.codex/skills/s")},
      {"ManagedSkill", skills::managed_skill_json(managed)},
      {"ManagedSkill", skills::managed_skill_json(loose)},
      {"SkillToggleResult", skills::skill_toggle_result_json({"s", "codex", false, "none", "/h/.codex/skills/s"})},
      {"WorkbenchImportResult", backup::import_result_json(imported)},
      {"ConfigBackup", config_backup_json(kept)},
  };
  // The managed apps as listed for a home with nothing installed.
  for (const auto& c : list_tool_capabilities(testing::test_root())) out.push_back({"ToolCapability", tool_capability_json(c)});
  return out;
}

}  // namespace

std::vector<Written> workbench_written() {
  std::vector<Written> all;
  // Entries keep the order of the groups. The first two give 7 each and the third starts with 7
  // more, so positions 0 to 20 are fixed and the ToolCapability entries follow from 21.
  for (auto part : {provider_written(), mcp_and_prompt_written(), skill_and_backup_written()})
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return all;
}

}  // namespace quillmoth::reply_check
