// The settings window's workbench section: the managed agent apps and what each supports,
// the model providers of Codex, Claude Code and Gemini CLI in their order (drag to
// reorder; add, edit, copy, delete, show the key, activate, test the endpoint, preview
// the files a write would produce), a warning when an agent's live files were changed by
// hand (import them, fill them into the active provider, or write the active provider
// again), and the config backups the
// workbench kept of the agents' files, with a preview and a restore. Keys arrive masked;
// the plain key is asked for only when the user reveals it. Every outside text goes in
// as text.
import { errorText, invoke, listen } from '../bridge';
import { busyCard, type WorkbenchSection } from './workbenchBusy';
import { h, asSwitch } from '../dom';
import { createBundlesCard } from './workbenchBundles';
import { createMcpCard } from './workbenchMcp';
import { createPromptsCard } from './workbenchPrompts';
import { createSkillsCard } from './workbenchSkills';
import type { ProviderInput } from '../types';
import type {
  ConfigBackup, ProviderConfigExt, ProviderDrift, ProviderProbeResult, ProviderView, ProviderWritePreview, ToolCapability,
} from '../contract.generated';

interface AppInfo { id: string; name: string; authModes: { value: string; label: string }[] }

const PROVIDER_APPS: AppInfo[] = [
  { id: 'codex', name: 'Codex', authModes: [{ value: 'bearer_token', label: 'Bearer Token' }, { value: 'env_key', label: '环境变量' }] },
  { id: 'claude-code', name: 'Claude Code', authModes: [{ value: 'auth_token', label: 'AUTH_TOKEN' }, { value: 'api_key', label: 'API_KEY' }] },
  { id: 'gemini-cli', name: 'Gemini CLI', authModes: [{ value: 'api_key', label: 'API Key' }] },
];

// The editor's fields, as typed.
interface Draft {
  id: string | null;  // null for a new provider
  name: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  authMode: string;
  notes: string;
  config: ProviderConfigExt;  // the row's extension; the fields below overwrite their members
  slots: Record<'haikuModel' | 'sonnetModel' | 'opusModel' | 'reasoningEffort' | 'envKey', string>;
}

const SLOT_FIELDS: Record<string, { key: keyof Draft['slots']; label: string }[]> = {
  codex: [{ key: 'reasoningEffort', label: '推理强度' }, { key: 'envKey', label: '密钥环境变量' }],
  'claude-code': [{ key: 'haikuModel', label: 'Haiku 模型' }, { key: 'sonnetModel', label: 'Sonnet 模型' }, { key: 'opusModel', label: 'Opus 模型' }],
  'gemini-cli': [],
};

function formatTime(ms: number): string {
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

function formatSize(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

function emptyDraft(app: AppInfo): Draft {
  return {
    id: null, name: '', baseUrl: '', apiKey: '', model: '', authMode: app.authModes[0].value, notes: '', config: {},
    slots: { haikuModel: '', sonnetModel: '', opusModel: '', reasoningEffort: '', envKey: '' },
  };
}

function draftOf(p: ProviderView): Draft {
  const c = p.config ?? {};
  return {
    id: p.id, name: p.name, baseUrl: p.baseUrl, apiKey: '', model: p.model ?? '', authMode: p.authMode, notes: p.notes ?? '',
    config: c,
    slots: {
      haikuModel: c.haikuModel ?? '', sonnetModel: c.sonnetModel ?? '', opusModel: c.opusModel ?? '',
      reasoningEffort: c.reasoningEffort ?? '', envKey: c.envKey ?? '',
    },
  };
}

// The input a draft saves. A key left empty on an edit keeps the stored one.
function inputOf(app: AppInfo, d: Draft): ProviderInput {
  const config: ProviderConfigExt = { ...d.config };
  for (const f of SLOT_FIELDS[app.id]) {
    if (d.slots[f.key].trim()) config[f.key] = d.slots[f.key];
    else delete config[f.key];
  }
  return {
    id: d.id, app: app.id, kind: 'custom', name: d.name, baseUrl: d.baseUrl,
    apiKey: d.apiKey.trim() ? d.apiKey : null, model: d.model || null, authMode: d.authMode, notes: d.notes || null, config,
  };
}

export function createWorkbenchSection(say: (text: string, error?: boolean) => void): WorkbenchSection {
  const element = h('div', { class: 'workbench' });
  // The cards of MCP servers, prompts, skills and bundles keep their own state. A write in
  // one can change what another lists (every write leaves a config backup; a bundle import
  // or a restore brings providers, servers and prompts), so after a command of one card the
  // others and the backups read again. The bundles card runs its commands outside a busy
  // card: a success it reports stands for its change.
  const cards: WorkbenchSection[] = [];
  cards.push(createMcpCard(say, () => changedBy(cards[0])), createPromptsCard(say, () => changedBy(cards[1])),
    createSkillsCard(say, () => changedBy(cards[2])),
    createBundlesCard((text, error) => { say(text, error); if (!error) changedBy(cards[3]); }));
  let app: AppInfo = PROVIDER_APPS[0];
  let caps: ToolCapability[] | null = null;
  const providers = new Map<string, ProviderView[]>();
  const errors = new Map<string, string>();
  let backups: ConfigBackup[] | null = null;
  let backupsAllApps = false;
  let draft: Draft | null = null;
  const revealed = new Map<string, string>();
  let armed: string | null = null;  // the "delete:<id>" or "restore:<id>" awaiting its second click
  let preview: { id: string; text: string } | null = null;
  // The providers and the backups each keep a busy state of their own, as the other cards
  // do: a command in one leaves the other's buttons, and what is typed there, alone.
  const { run, read, button } = busyCard(say, () => render('providers'), () => changedBy(null));
  const backupsBusy = busyCard(say, () => render('backups'), () => changedBy(null));
  let dragging: string | null = null;
  const drifts = new Map<string, ProviderDrift>();
  // The latest probe of each provider in this window: its result or why it could not run.
  const probes = new Map<string, { result?: ProviderProbeResult; error?: string }>();
  const probing = new Set<string>();
  // The files a write would produce, for the editor ("editor") or a saved provider (its id).
  let writePreview: { key: string; files: ProviderWritePreview[] } | null = null;


  async function loadCaps(): Promise<void> {
    try { caps = await invoke('list_tool_capabilities'); } catch (err) { say(errorText(err), true); }
    render('caps', 'providers');
  }

  async function loadProviders(appId: string): Promise<void> {
    try {
      providers.set(appId, await invoke('list_providers', { app: appId }));
      errors.delete(appId);
    } catch (err) {
      errors.set(appId, errorText(err));
    }
    render('providers');
    await loadDrift(appId);
  }

  // Every agent's list in one read, when the section opens; a failure falls back to the
  // shown agent's own list.
  async function loadAllProviders(): Promise<void> {
    let all: ProviderView[] | null = null;
    try {
      all = await invoke('list_all_providers');
    } catch {
      all = null;
    }
    if (!Array.isArray(all)) {
      await loadProviders(app.id);
      return;
    }
    for (const a of PROVIDER_APPS) {
      providers.set(a.id, all.filter((p) => p.app === a.id));
      errors.delete(a.id);
    }
    render('providers');
    await loadDrift(app.id);
  }

  // An app whose live files cannot be read shows no warning: its list says why.
  async function loadDrift(appId: string): Promise<void> {
    try {
      const d = await invoke('check_provider_drift', { app: appId });
      if (d) drifts.set(appId, d); else drifts.delete(appId);
    } catch {
      drifts.delete(appId);
    }
    render('providers');
  }

  async function importLive(): Promise<void> {
    const made = await run(() => invoke('import_live_provider', { app: app.id }));
    if (!made) return;
    say(`已导入「${made.name}」并设为当前供应商`);
    await loadProviders(app.id);
  }

  async function backfillLive(): Promise<void> {
    const filled = await run(() => invoke('backfill_live_provider', { app: app.id }));
    if (!filled) return;
    say(`已把本机配置回填到「${filled.name}」`);
    await loadProviders(app.id);
  }

  // Writes the active provider into the agent's files again, over the hand edit.
  async function resyncLive(current: ProviderView): Promise<void> {
    const done = await run(() => invoke('activate_provider', { id: current.id }));
    if (!done) return;
    say(`已按「${done.name}」重新写入 ${app.name} 的配置`);
    await loadProviders(app.id);
    await loadBackups();
  }

  async function previewWrite(key: string, input: ProviderInput): Promise<void> {
    if (writePreview?.key === key) { writePreview = null; render('providers'); return; }
    const files = await read(() => invoke('preview_provider_write', { input }));
    if (files) { writePreview = { key, files }; render('providers'); }
  }

  async function probe(p: ProviderView, mode: 'models' | 'chat'): Promise<void> {
    probing.add(p.id);
    render('providers');
    try {
      probes.set(p.id, { result: await invoke('test_provider', { id: p.id, mode }) });
    } catch (err) {
      probes.set(p.id, { error: errorText(err) });
    } finally {
      probing.delete(p.id);
    }
    await loadProviders(app.id);
  }

  async function loadBackups(): Promise<void> {
    try {
      backups = await invoke('list_config_backups', backupsAllApps ? {} : { app: app.id });
    } catch (err) {
      say(errorText(err), true);
    }
    render('backups');
  }

  // After a command of `origin` (null: this section's own providers), reads the backups
  // again, once for a burst of commands: every write of an agent's file leaves a snapshot.
  // A bundle import changes every list, so after it the other lists read again too; other
  // cards' writes touch no list but their own, and re-rendering a card the user is typing
  // in for nothing would only put the form at risk.
  const stale = new Set<WorkbenchSection | null>();
  let staleTimer = 0;
  function changedBy(origin: WorkbenchSection | null): void {
    if (origin === cards[3]) for (const c of [null, ...cards]) if (c !== origin) stale.add(c);
    window.clearTimeout(staleTimer);
    staleTimer = window.setTimeout(() => {
      const due = [...stale];
      stale.clear();
      void loadBackups();
      for (const c of due) {
        if (c) c.refresh();
        else void loadProviders(app.id);
      }
    }, 150);
  }

  function refresh(): void {
    void loadCaps();
    void loadAllProviders();
    void loadBackups();
    for (const card of cards) card.refresh();
  }

  function selectApp(next: AppInfo): void {
    app = next;
    draft = null;
    armed = null;
    preview = null;
    writePreview = null;
    render('providers', 'backups');
    void loadProviders(app.id);
    void loadBackups();
  }

  async function save(d: Draft): Promise<void> {
    const saved = await run(() => invoke('upsert_provider', { input: inputOf(app, d) }));
    if (!saved) return;
    draft = null;
    writePreview = null;
    revealed.delete(saved.id);
    say(d.id ? `已保存「${saved.name}」` : `已添加「${saved.name}」`);
    await loadProviders(app.id);
    if (saved.active) await loadBackups();
  }

  async function activate(p: ProviderView): Promise<void> {
    const done = await run(() => invoke('activate_provider', { id: p.id }));
    if (!done) return;
    say(`${app.name} 已切换为「${done.name}」`);
    await loadProviders(app.id);
    await loadBackups();
  }

  async function duplicate(p: ProviderView): Promise<void> {
    const copy = await run(() => invoke('duplicate_provider', { id: p.id }));
    if (copy) { say(`已复制为「${copy.name}」`); await loadProviders(app.id); }
  }

  async function remove(p: ProviderView): Promise<void> {
    armed = null;
    const ok = await run(async () => { await invoke('delete_provider', { id: p.id }); return true; });
    if (ok) { revealed.delete(p.id); say(`已删除「${p.name}」`); await loadProviders(app.id); }
  }

  async function toggleKey(p: ProviderView): Promise<void> {
    if (revealed.has(p.id)) { revealed.delete(p.id); render('providers'); return; }
    const key = await read(() => invoke('reveal_provider_key', { id: p.id }));
    if (key !== undefined) { revealed.set(p.id, key); render('providers'); }
  }

  async function reorder(ids: string[]): Promise<void> {
    const rows = await run(() => invoke('reorder_providers', { app: app.id, orderedIds: ids }));
    if (rows) { providers.set(app.id, rows); render('providers'); }
  }

  async function showPreview(b: ConfigBackup): Promise<void> {
    if (preview?.id === b.id) { preview = null; render('backups'); return; }
    const text = await backupsBusy.read(() => invoke('preview_config_backup', { id: b.id }));
    if (text !== undefined) { preview = { id: b.id, text }; render('backups'); }
  }

  async function restore(b: ConfigBackup): Promise<void> {
    armed = null;
    const done = await backupsBusy.run(() => invoke('restore_config_backup', { id: b.id }));
    if (done) { say(`已恢复 ${done.targetPath}`); await loadBackups(); }
  }

  // ---- building blocks ---------------------------------------------------------------


  function field(label: string, key: string, value: string, onInput: (v: string) => void, type = 'text', placeholder = ''): HTMLElement {
    const input = h('input', { class: 'text-input', type, data: { key }, attrs: { placeholder, spellcheck: 'false', 'aria-label': label } });
    input.value = value;
    input.addEventListener('input', () => onInput(input.value));
    return h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, label), input);
  }

  // ---- the managed apps ------------------------------------------------------------------

  function capabilities(): HTMLElement {
    const body = caps === null
      ? h('div', { class: 'row-desc' }, '正在读取…')
      : h('div', { class: 'wb-caps' }, ...caps.map((c) => h('div', { class: 'wb-cap', data: { app: c.id } },
          h('div', { class: 'wb-cap-head' }, h('span', { class: 'row-label' }, c.name),
            h('span', { class: `badge ${c.detected ? 'badge-ok' : ''}` }, c.detected ? '已检测到' : '未检测到')),
          h('div', { class: 'wb-cap-features' },
            ...([['provider', '供应商'], ['mcp', 'MCP'], ['prompts', '提示词'], ['skills', '技能']] as const)
              .filter(([k]) => c[k]).map(([, label]) => h('span', { class: 'badge badge-note' }, label))),
          // The provider hint is said once, beside the providers it is about.
          c.providerConfigPath ? h('div', { class: 'mono-soft' }, c.providerConfigPath) : null)));
    return h('section', { class: 'settings-card' }, h('h2', null, '工具'), body);
  }

  // ---- providers ----------------------------------------------------------------------

  // The active row is in use only where the agent is installed; on a home without it the
  // row is merely the one its files will name.
  function activeBadge(): HTMLElement {
    const detected = caps?.find((c) => c.id === app.id)?.detected;
    return detected === false
      ? h('span', { class: 'badge', data: { key: 'active' }, title: `安装 ${app.name} 后将使用这一项` }, `已选定 · 未检测到 ${app.name}`)
      : h('span', { class: 'badge badge-ok', data: { key: 'active' } }, '正在使用');
  }

  function providerRow(p: ProviderView, rows: ProviderView[]): HTMLElement {
    const official = p.kind === 'official';
    const key = revealed.get(p.id);
    const row = h('div', { class: `wb-provider${p.active ? ' is-active' : ''}`, data: { provider: p.id } },
      h('div', { class: 'wb-provider-main' },
        official ? h('span', { class: 'wb-grip wb-grip-off' }, '') : h('span', { class: 'wb-grip', title: '拖动以调整顺序' }, '⋮⋮'),
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, p.name,
            p.active ? activeBadge() : null,
            official ? h('span', { class: 'badge' }, '官方') : null),
          official
            ? (p.notes ? h('div', { class: 'row-desc' }, p.notes) : null)
            : h('div', { class: 'mono-soft' }, p.baseUrl),
          !official && p.hasApiKey
            ? h('div', { class: 'mono-soft', data: { key: 'apiKey' } }, key ?? p.maskedApiKey ?? '')
            : null,
          !official && p.model ? h('div', { class: 'row-desc' }, `模型：${p.model}`) : null,
          official ? null : probeLine(p))),
      h('div', { class: 'wb-provider-actions' },
        p.active ? null : button('启用', 'activate', () => void activate(p), 'btn-primary'),
        official ? null : button(probing.has(p.id) ? '测试中…' : '测试', 'probe', () => void probe(p, 'models')),
        official ? null : button('对话测试', 'probeChat', () => void probe(p, 'chat')),
        official ? null : button(writePreview?.key === p.id ? '收起预览' : '写入预览', 'writePreview',
          () => void previewWrite(p.id, inputOf(app, draftOf(p)))),
        !official && p.hasApiKey ? button(key === undefined ? '显示密钥' : '隐藏密钥', 'reveal', () => void toggleKey(p)) : null,
        official ? null : button('编辑', 'edit', () => { draft = draftOf(p); render('providers'); }),
        official ? null : button('复制', 'duplicate', () => void duplicate(p)),
        official || p.active ? null
          : armed === `delete:${p.id}`
            ? button('确认删除', 'confirmDelete', () => void remove(p), 'btn-danger')
            : button('删除', 'delete', () => { armed = `delete:${p.id}`; render('providers', 'backups'); })));
    if (writePreview?.key === p.id) row.append(previewFiles(writePreview.files));
    if (!official) {
      row.draggable = true;
      row.addEventListener('dragstart', (ev) => { dragging = p.id; ev.dataTransfer?.setData('text/plain', p.id); row.classList.add('is-dragging'); });
      row.addEventListener('dragend', () => { dragging = null; row.classList.remove('is-dragging'); });
      row.addEventListener('dragover', (ev) => { if (dragging && dragging !== p.id) ev.preventDefault(); });
      row.addEventListener('drop', (ev) => {
        ev.preventDefault();
        const from = dragging;
        dragging = null;
        if (!from || from === p.id) return;
        const ids = rows.filter((r) => r.kind !== 'official').map((r) => r.id).filter((id) => id !== from);
        ids.splice(ids.indexOf(p.id) + (rows.findIndex((r) => r.id === from) < rows.findIndex((r) => r.id === p.id) ? 1 : 0), 0, from);
        void reorder(ids);
      });
    }
    return row;
  }

  // The probe just run in this window, else the one stored on the row.
  function probeLine(p: ProviderView): HTMLElement | null {
    const fresh = probes.get(p.id);
    if (fresh?.error) return h('div', { class: 'row-desc wb-probe is-bad', data: { key: 'probeResult' } }, fresh.error);
    if (fresh?.result) {
      return h('div', { class: `row-desc wb-probe ${fresh.result.ok ? 'is-ok' : 'is-bad'}`, data: { key: 'probeResult' } },
        fresh.result.message);
    }
    if (p.lastProbeOk === null || p.lastProbeAt === null) return null;
    return h('div', { class: 'row-desc wb-probe', data: { key: 'probeResult' } },
      `上次测试：${p.lastProbeOk ? '通过' : '未通过'}${p.lastProbeMs !== null ? `（${p.lastProbeMs} ms）` : ''} · ${formatTime(p.lastProbeAt)}`);
  }

  function previewFiles(files: ProviderWritePreview[]): HTMLElement {
    return h('div', { class: 'wb-write-preview', data: { key: 'writePreview' } },
      files.length === 0 ? h('div', { class: 'row-desc' }, '不会改动任何文件') : null,
      ...files.map((f) => h('div', { class: 'wb-write-file' },
        h('div', { class: 'mono-soft', data: { key: 'previewPath' } }, `${f.path}（${f.format}）`),
        h('pre', { class: 'wb-preview', data: { key: 'previewContent' } }, f.content))));
  }

  function driftWarning(): HTMLElement | null {
    const d = drifts.get(app.id);
    if (!d || (!d.drifted && !d.staleAuthWarning)) return null;
    const current = providers.get(app.id)?.find((p) => p.active);
    return h('div', { class: 'wb-drift', data: { key: 'drift' } },
      d.drifted ? h('div', { class: 'row-desc', data: { key: 'driftSummary' } }, d.summary) : null,
      d.staleAuthWarning ? h('div', { class: 'row-desc', data: { key: 'staleAuth' } }, d.staleAuthWarning) : null,
      d.drifted ? h('div', { class: 'wb-provider-actions' },
        d.canImport ? button('导入为新供应商', 'importLive', () => void importLive()) : null,
        button('回填到当前供应商', 'backfillLive', () => void backfillLive()),
        current ? button('重新同步', 'resyncLive', () => void resyncLive(current)) : null) : null);
  }

  function editor(d: Draft): HTMLElement {
    const modes = app.authModes;
    const mode = h('select', { class: 'select', data: { key: 'authMode' }, attrs: { 'aria-label': '认证方式' } },
      ...modes.map((m) => h('option', { attrs: { value: m.value } }, m.label)));
    mode.value = modes.some((m) => m.value === d.authMode) ? d.authMode : modes[0].value;
    d.authMode = mode.value;
    mode.addEventListener('change', () => { d.authMode = mode.value; });
    return h('div', { class: 'wb-editor', data: { key: 'editor' } },
      h('div', { class: 'row-label' }, d.id ? '编辑供应商' : `添加 ${app.name} 供应商`),
      h('div', { class: 'wb-fields' },
        field('名称', 'name', d.name, (v) => { d.name = v; }),
        field('Base URL', 'baseUrl', d.baseUrl, (v) => { d.baseUrl = v; }, 'url', 'https://api.example.com/v1'),
        field('API Key', 'apiKeyInput', d.apiKey, (v) => { d.apiKey = v; }, 'password', d.id ? '留空则保留已保存的密钥' : ''),
        field('默认模型', 'model', d.model, (v) => { d.model = v; }),
        ...SLOT_FIELDS[app.id].map((f) => field(f.label, f.key, d.slots[f.key], (v) => { d.slots[f.key] = v; })),
        h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, '认证方式'), mode),
        field('备注', 'notes', d.notes, (v) => { d.notes = v; })),
      h('div', { class: 'wb-provider-actions' },
        button('保存', 'save', () => void save(d), 'btn-primary'),
        button(writePreview?.key === 'editor' ? '收起预览' : '写入预览', 'editorPreview',
          () => void previewWrite('editor', inputOf(app, d))),
        button('取消', 'cancel', () => { draft = null; writePreview = null; render('providers'); })),
      writePreview?.key === 'editor' ? previewFiles(writePreview.files) : null);
  }

  function providersCard(): HTMLElement {
    const rows = providers.get(app.id);
    const error = errors.get(app.id);
    const tabs = h('div', { class: 'segmented', role: 'radiogroup', data: { key: 'providerApp' } },
      ...PROVIDER_APPS.map((a) => h('button', {
        class: `seg${a.id === app.id ? ' active' : ''}`, role: 'radio', data: { value: a.id },
        attrs: { 'aria-checked': String(a.id === app.id) }, on: { click: () => { if (a.id !== app.id) selectApp(a); } },
      }, a.name)));
    const hint = caps?.find((c) => c.id === app.id)?.providerHint;
    return h('section', { class: 'settings-card' }, h('h2', null, '模型供应商'),
      h('div', { class: 'row row-wrap' }, h('div', { class: 'row-text' }, h('div', { class: 'row-desc' }, hint ?? '')), tabs),
      error ? h('div', { class: 'adapter-error' }, error) : null,
      driftWarning(),
      rows === undefined && !error ? h('div', { class: 'row-desc' }, '正在读取…') : null,
      rows ? h('div', { class: 'wb-providers', data: { key: 'providers' } }, ...rows.map((p) => providerRow(p, rows))) : null,
      draft ? editor(draft)
        : h('div', { class: 'wb-provider-actions' }, button('添加供应商', 'add', () => { draft = emptyDraft(app); render('providers'); }, 'btn-primary')));
  }

  // ---- backups --------------------------------------------------------------------------

  function backupRow(b: ConfigBackup): HTMLElement {
    return h('div', { class: 'wb-backup', data: { backup: b.id } },
      h('div', { class: 'wb-provider-main' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, b.reason || '配置快照',
            b.exists ? h('span', { class: 'badge' }, formatSize(b.sizeBytes)) : h('span', { class: 'badge badge-warn' }, '文件已删除')),
          h('div', { class: 'row-desc' }, `${formatTime(b.createdAt)} · ${b.app} · ${b.scope}`),
          h('div', { class: 'mono-soft' }, b.targetPath)),
        h('div', { class: 'wb-provider-actions' },
          backupsBusy.button(preview?.id === b.id ? '收起' : '预览', 'preview', () => void showPreview(b)),
          armed === `restore:${b.id}`
            ? backupsBusy.button('确认恢复', 'confirmRestore', () => void restore(b), 'btn-danger')
            : backupsBusy.button('恢复', 'restore', () => { armed = `restore:${b.id}`; render('providers', 'backups'); }))),
      preview?.id === b.id ? h('pre', { class: 'wb-preview', data: { key: 'previewText' } }, preview.text) : null);
  }

  function backupsCard(): HTMLElement {
    const all = h('input', { type: 'checkbox', data: { key: 'allBackups' } });
    all.checked = backupsAllApps;
    all.addEventListener('change', () => { backupsAllApps = all.checked; void loadBackups(); });
    return h('section', { class: 'settings-card' }, h('h2', null, '配置备份'),
      h('div', { class: 'card-desc' }, '每次改写助手的配置文件前都会保存一份快照（每个文件保留最近 10 份），恢复前也会先为当前文件拍下快照。'),
      h('label', { class: 'wb-check' }, asSwitch(all), `显示所有工具（当前：${app.name}）`),
      backups === null ? h('div', { class: 'row-desc' }, '正在读取…')
        : backups.length === 0 ? h('div', { class: 'row-desc', data: { key: 'noBackups' } }, '还没有备份')
          : h('div', { class: 'wb-backups' }, ...backups.map(backupRow)));
  }

  // The section's own cards, each drawn on its own: a read redraws the cards it feeds and
  // no other, so the elements of the rest (the other cards' above all) stay in place with
  // the focus, the caret and whatever is half typed in them. Taking an element out of the
  // page, even to put it straight back, would drop its focus and a click in progress.
  const draws = { caps: capabilities, providers: providersCard, backups: backupsCard };
  const drawn = { caps: capabilities(), providers: providersCard(), backups: backupsCard() };
  element.append(drawn.caps, drawn.providers, ...cards.map((c) => c.element), drawn.backups);

  function render(...parts: (keyof typeof drawn)[]): void {
    const scroll = element.parentElement?.scrollTop ?? 0;
    for (const part of parts) {
      const next = draws[part]();
      drawn[part].replaceWith(next);
      drawn[part] = next;
    }
    if (element.parentElement) element.parentElement.scrollTop = scroll;
  }

  void listen('providers-changed', (changed) => {
    if (typeof changed === 'string' && PROVIDER_APPS.some((a) => a.id === changed)) void loadProviders(changed);
  });
  return { element, refresh };
}
