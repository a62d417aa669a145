// The reply records of the workbench: the managed agent apps, model providers, config
// backups, MCP servers, prompts, skills and bundles; each names the function that writes it.
#include "ipc/reply_shapes.h"

namespace quillmoth::reply_shape_tables {
namespace {

// tool_capability_json.
constexpr ReplyField kShapeToolCapability[] = {
    {"id", "text"},
    {"name", "text"},
    {"adapterSource", "text | null"},
    {"provider", "bool"},
    {"mcp", "bool"},
    {"prompts", "bool"},
    {"skills", "bool"},
    {"providerConfigPath", "text | null"},
    {"providerHint", "text | null"},
    {"mcpConfigPath", "text | null"},
    {"promptConfigPath", "text | null"},
    {"skillsDirPath", "text | null"},
    {"detected", "bool"},
};

// providers::provider_config_ext_json, provider_view_json.
constexpr ReplyField kShapeProviderConfigExt[] = {
    {"haikuModel?", "text"},      {"sonnetModel?", "text"}, {"opusModel?", "text"},     {"smallFastModel?", "text"},
    {"reasoningEffort?", "text"}, {"envKey?", "text"},      {"extraEnv?", "text{}"},    {"httpHeaders?", "text{}"},
};
constexpr ReplyField kShapeProviderView[] = {
    {"id", "text"},
    {"app", "text"},
    {"kind", "text"},
    {"presetId", "text | null"},
    {"name", "text"},
    {"baseUrl", "text"},
    {"maskedApiKey", "text | null"},
    {"hasApiKey", "bool"},
    {"model", "text | null"},
    {"protocol", "text | null"},
    {"authMode", "text"},
    {"config", "ProviderConfigExt"},
    {"notes", "text | null"},
    {"sortOrder", "number"},
    {"active", "bool"},
    {"lastProbeOk", "bool | null"},
    {"lastProbeMs", "number | null"},
    {"lastProbeAt", "number | null"},
    {"createdAt", "number"},
    {"updatedAt", "number"},
};

// provider_drift_json, provider_write_preview_json, provider_probe_result_json.
constexpr ReplyField kShapeProviderDrift[] = {
    {"app", "text"},
    {"drifted", "bool"},
    {"summary", "text"},
    {"liveBaseUrl", "text | null"},
    {"liveModel", "text | null"},
    {"staleAuthWarning", "text | null"},
    {"canImport", "bool"},
};
constexpr ReplyField kShapeProviderWritePreview[] = {{"path", "text"}, {"format", "text"}, {"content", "text"}};
constexpr ReplyField kShapeProviderProbeResult[] = {
    {"ok", "bool"}, {"message", "text"}, {"latencyMs", "number"}, {"mode", "text"}, {"statusCode", "number | null"}};

// config_backup_json.
constexpr ReplyField kShapeConfigBackup[] = {
    {"id", "text"},        {"app", "text"},     {"scope", "text"},     {"targetPath", "text"},   {"backupPath", "text"},
    {"reason", "text"},    {"createdAt", "number"}, {"exists", "bool"}, {"sizeBytes", "number"},
};

// mcp::mcp_server_spec_json, mcp_server_json, skipped_servers_json, mcp_import_result_json.
constexpr ReplyField kShapeMcpServerSpec[] = {
    {"command?", "text"}, {"args?", "text[]"}, {"url?", "text"}, {"env?", "text{}"}, {"headers?", "text{}"}, {"cwd?", "text"}};
// Always the four apps, in byte order of their names.
constexpr ReplyField kShapeMcpEnabledApps[] = {
    {"claude-code", "bool"}, {"codex", "bool"}, {"cursor", "bool"}, {"gemini-cli", "bool"}};
constexpr ReplyField kShapeMcpServer[] = {
    {"id", "text"},          {"name", "text"},           {"transport", "text"},      {"spec", "McpServerSpec"},
    {"enabledApps", "McpEnabledApps"}, {"description", "text | null"}, {"createdAt", "number"}, {"updatedAt", "number"},
};
constexpr ReplyField kShapeSkippedServer[] = {{"name", "text"}, {"reason", "text"}};
constexpr ReplyField kShapeMcpImportResult[] = {
    {"imported", "number"}, {"updated", "number"}, {"items", "McpServer[]"}, {"skipped", "SkippedServer[]"}};

// prompts::prompt_json, prompt_live_status_json.
constexpr ReplyField kShapePrompt[] = {
    {"id", "text"},      {"app", "text"},        {"name", "text"},        {"content", "text"},
    {"description", "text | null"}, {"enabled", "bool"}, {"createdAt", "number"}, {"updatedAt", "number"},
};
constexpr ReplyField kShapePromptLiveStatus[] = {
    {"app", "text"}, {"filePath", "text"}, {"exists", "bool"}, {"drifted", "bool"}, {"activeId", "text | null"}};

// skills::skill_entry_json, managed_skill_json, skill_toggle_result_json; the install
// command's own reply.
constexpr ReplyField kShapeSkillEntry[] = {
    {"id", "text"}, {"name", "text"}, {"description", "text"}, {"source", "text"}, {"path", "text"}};
constexpr ReplyField kShapeSkillInstallResult[] = {{"targetPath", "text"}};
constexpr ReplyField kShapeSkillLocation[] = {{"app", "text"}, {"path", "text"}, {"syncMode", "SkillSyncMode"}};
constexpr ReplyField kShapeManagedSkill[] = {
    {"slug", "text"},          {"name", "text"},        {"description", "text"},
    {"inRepo", "bool"},        {"repoPath", "text | null"}, {"primaryPath", "text"},
    {"enabledApps", "bool{}"}, {"appSyncModes", "SkillSyncMode{}"}, {"locations", "SkillLocation[]"},
};
constexpr ReplyField kShapeSkillToggleResult[] = {
    {"slug", "text"}, {"app", "text"}, {"enabled", "bool"}, {"syncMode", "'link' | 'copy' | 'none'"}, {"targetPath", "text"}};

// backup::import_result_json.
constexpr ReplyField kShapeWorkbenchImportResult[] = {
    {"providersImported", "number"}, {"mcpImported", "number"},      {"promptsImported", "number"},
    {"wasEncrypted", "bool"},        {"secretsNotRestored", "text[]"}, {"mcpSkipped", "SkippedServer[]"},
};

constexpr ReplyShape kWorkbenchShapes[] = {
    {"ToolCapability", "One managed agent app: what the workbench manages for it, and where its files are.",
     kShapeToolCapability},
    {"ProviderConfigExt", "A provider's model names and extra settings; each key only when set.", kShapeProviderConfigExt},
    {"ProviderView", "A saved model provider, its key masked.", kShapeProviderView},
    {"ProviderDrift", "What an agent's live files say against what the workbench last recorded.", kShapeProviderDrift},
    {"ProviderWritePreview", "One file activation would write, the key masked.", kShapeProviderWritePreview},
    {"ProviderProbeResult", "The outcome of one provider probe.", kShapeProviderProbeResult},
    {"ConfigBackup", "A copy of an agent's config file taken before the workbench wrote it.", kShapeConfigBackup},
    {"McpServerSpec", "How an MCP server is started or reached; each key only when set.", kShapeMcpServerSpec},
    {"McpEnabledApps", "Which agent apps an MCP server is given to.", kShapeMcpEnabledApps},
    {"McpServer", "A saved MCP server and the agent apps it is given to.", kShapeMcpServer},
    {"SkippedServer", "A server left out of an import, and why.", kShapeSkippedServer},
    {"McpImportResult", "What an MCP import took in and left out.", kShapeMcpImportResult},
    {"Prompt", "One prompt preset of an agent app; the enabled one is what the app's prompt file holds.", kShapePrompt},
    {"PromptLiveStatus",
     "An app's prompt file: whether it is there and whether it changed since it was last written or taken in.",
     kShapePromptLiveStatus},
    {"SkillEntry", "One skill of the agents' own folders.", kShapeSkillEntry},
    {"SkillInstallResult", "Where an installed skill went.", kShapeSkillInstallResult},
    {"SkillSyncMode", "How a skill reaches an agent's folder: a link to the repository or a copy.", {}, "'link' | 'copy'"},
    {"SkillLocation", "One agent folder holding a managed skill, linked or copied.", kShapeSkillLocation},
    {"ManagedSkill", "One managed skill: the repository folder and the agent folders of one slug.", kShapeManagedSkill},
    {"SkillToggleResult", "A skill given to or taken from an agent app, and how it got there.", kShapeSkillToggleResult},
    {"WorkbenchImportResult",
     "What a bundle import restored; secretsNotRestored: MCP servers whose env and header values stayed empty; "
     "mcpSkipped: servers left out.",
     kShapeWorkbenchImportResult},
};

}  // namespace

std::span<const ReplyShape> workbench_shapes() { return kWorkbenchShapes; }

}  // namespace quillmoth::reply_shape_tables
