// Records of the command contract whose views are not built yet. Each is `unknown` until
// its view gives it a shape, so code that uses one must first check what it got.
export type WorkUsage = unknown;
export type VoiceStateSnapshot = unknown;
export type McpServer = unknown;
export type McpServerInput = unknown;
export type McpImportResult = unknown;
export type Prompt = unknown;
export type PromptInput = unknown;
export type PromptLiveStatus = unknown;
export type SkillEntry = unknown;
export type SkillInstallResult = unknown;
export type ManagedSkill = unknown;
export type SkillToggleResult = unknown;
export type ExportOptions = unknown;
export type WorkbenchImportResult = unknown;
