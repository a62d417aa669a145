// The records the page sends to the back end, and the page's own names. Every record the
// back end sends is declared in contract.generated.ts from the back end's description of
// its writers; none stands here.
import type { CommandArgsWith, McpServerSpec, PersistedSettings, ProviderConfigExt } from './contract.generated';

// A partial settings change: absent or null members stay as they are; "adapters" and
// "voice" replace the whole record; an empty "cacheDirectory" or "browserPath" clears it.
export type SettingsPatch = {
  [K in Exclude<keyof PersistedSettings, 'monitorDocks'>]?: PersistedSettings[K] | null;
};

export interface ProviderInput {
  id?: string | null;
  app: string;
  kind: string;
  presetId?: string | null;
  name: string;
  baseUrl: string;
  apiKey?: string | null;
  model?: string | null;
  protocol?: string | null;
  authMode?: string | null;
  config?: ProviderConfigExt | null;
  notes?: string | null;
}

// A preset to save: no id for a new one; `activate` also writes it into the prompt file.
export interface PromptInput {
  id?: string | null;
  app: string;
  name: string;
  content: string;
  description?: string | null;
  activate?: boolean;
}

// The agent apps the MCP card offers a server to.
export type McpApp = 'claude-code' | 'codex' | 'cursor' | 'gemini-cli';

export interface McpServerInput {
  id?: string | null;
  name: string;
  transport: string;
  spec: McpServerSpec;
  enabledApps?: Partial<Record<McpApp, boolean>> | null;
  description?: string | null;
}

// The options of a bundle export; a passphrase empty after trimming seals nothing.
export interface ExportOptions {
  redactSecrets?: boolean | null;
  passphrase?: string | null;
}

// The payload keys of every command, with the records above where a command sends one.
export type CommandArgs = CommandArgsWith<{
  ExportOptions: ExportOptions;
  McpServerInput: McpServerInput;
  PromptInput: PromptInput;
  ProviderInput: ProviderInput;
  SettingsPatch: SettingsPatch;
}>;
