// The workbench section's card of prompt presets: the presets per app (add, edit, delete),
// activation into the app's prompt file, turning it off, and the file's live status with
// drift and a sync that takes the file's text in. Preset texts go in as text, unchanged.
import { errorText, invoke } from '../bridge';
import { busyCard } from './workbenchBusy';
import { h, replace, asSwitch } from '../dom';
import type { PromptInput } from '../types';
import type { Prompt, PromptLiveStatus } from '../contract.generated';
import type { WorkbenchSection } from './workbenchBusy';

interface PromptApp { id: string; name: string; file: string }

const PROMPT_APPS: PromptApp[] = [
  { id: 'codex', name: 'Codex', file: 'AGENTS.md' },
  { id: 'claude-code', name: 'Claude Code', file: 'CLAUDE.md' },
  { id: 'gemini-cli', name: 'Gemini CLI', file: 'GEMINI.md' },
];

// The editor's fields, as typed.
interface Draft {
  id: string | null;  // null for a new preset
  name: string;
  description: string;
  content: string;
  activate: boolean;
  crlf: boolean;  // the preset's text breaks lines with CR LF, which a text box turns into LF
}

const PREVIEW_LINES = 6;

function excerpt(content: string): string {
  const lines = content.split('\n');
  return lines.length > PREVIEW_LINES ? `${lines.slice(0, PREVIEW_LINES).join('\n')}\n…` : content;
}

export function createPromptsCard(say: (text: string, error?: boolean) => void, changed?: () => void): WorkbenchSection {
  const element = h('section', { class: 'settings-card', data: { key: 'prompts' } });
  let app: PromptApp = PROMPT_APPS[0];
  const presets = new Map<string, Prompt[]>();
  const statuses = new Map<string, PromptLiveStatus>();
  const errors = new Map<string, string>();
  let draft: Draft | null = null;
  let armed: string | null = null;  // "delete:<id>" or "deactivate" awaiting its second click
  const card = busyCard(say, () => render(), changed);
  const { run, button } = card;


  // The list runs the first import of the app's file, so the status is read after it.
  async function load(appId: string): Promise<void> {
    try {
      presets.set(appId, await invoke('list_prompts', { app: appId }));
      statuses.set(appId, await invoke('prompt_live_status', { app: appId }));
      errors.delete(appId);
    } catch (err) {
      errors.set(appId, errorText(err));
    }
    render();
  }

  function refresh(): void {
    void load(app.id);
  }

  function selectApp(next: PromptApp): void {
    app = next;
    draft = null;
    armed = null;
    render();
    void load(app.id);
  }

  async function save(d: Draft): Promise<void> {
    const input: PromptInput = {
      id: d.id, app: app.id, name: d.name, content: d.content, description: d.description.trim() ? d.description : null,
      activate: d.activate,
    };
    const saved = await run(() => invoke('upsert_prompt', { input }));
    if (!saved) return;
    draft = null;
    say(saved.enabled ? `已保存并启用「${saved.name}」` : d.id ? `已保存「${saved.name}」` : `已添加「${saved.name}」`);
    await load(app.id);
  }

  async function activate(p: Prompt): Promise<void> {
    const done = await run(() => invoke('activate_prompt', { id: p.id }));
    if (!done) return;
    say(`${app.name} 的 ${app.file} 已写入「${done.name}」`);
    await load(app.id);
  }

  async function deactivate(): Promise<void> {
    armed = null;
    const ok = await run(async () => { await invoke('deactivate_prompt', { app: app.id }); return true; });
    if (!ok) return;
    say(`已停用 ${app.name} 的提示词，${app.file} 已清空（原内容保存在配置备份中）`);
    await load(app.id);
  }

  async function sync(): Promise<void> {
    const rows = await run(() => invoke('sync_live_prompt', { app: app.id }));
    if (!rows) return;
    presets.set(app.id, rows);
    say(`已从本机 ${app.file} 同步`);
    await load(app.id);
  }

  async function remove(p: Prompt): Promise<void> {
    armed = null;
    const ok = await run(async () => { await invoke('delete_prompt', { id: p.id }); return true; });
    if (ok) { say(`已删除「${p.name}」`); await load(app.id); }
  }

  // ---- building blocks ---------------------------------------------------------------


  function field(label: string, key: string, value: string, onInput: (v: string) => void): HTMLElement {
    const input = h('input', { class: 'text-input', type: 'text', data: { key }, attrs: { spellcheck: 'false', 'aria-label': label } });
    input.value = value;
    input.addEventListener('input', () => onInput(input.value));
    return h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, label), input);
  }

  // ---- parts -------------------------------------------------------------------------

  function statusRow(status: PromptLiveStatus | undefined, rows: Prompt[] | undefined): HTMLElement | null {
    if (!status) return null;
    const active = rows?.find((p) => p.id === status.activeId);
    const badge = !status.exists
      ? h('span', { class: 'badge', data: { key: 'liveState' } }, '文件不存在')
      : status.drifted
        ? h('span', { class: 'badge badge-warn', data: { key: 'liveState' } }, '文件已在外部修改')
        : h('span', { class: 'badge badge-ok', data: { key: 'liveState' } }, '与工作台一致');
    return h('div', { class: 'wb-provider', data: { key: 'liveStatus' } },
      h('div', { class: 'wb-provider-main' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, app.file, badge),
          h('div', { class: 'mono-soft', data: { key: 'filePath' } }, status.filePath),
          h('div', { class: 'row-desc' }, active ? `当前启用：${active.name}` : '当前没有启用的提示词')),
        h('div', { class: 'wb-provider-actions' },
          button('同步本机文件', 'sync', () => void sync()),
          status.activeId === null ? null
            : armed === 'deactivate'
              ? button('确认停用', 'confirmDeactivate', () => void deactivate(), 'btn-danger')
              : button('停用', 'deactivate', () => { armed = 'deactivate'; render(); }))));
  }

  function presetRow(p: Prompt): HTMLElement {
    return h('div', { class: `wb-provider${p.enabled ? ' is-active' : ''}`, data: { prompt: p.id } },
      h('div', { class: 'wb-provider-main' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, p.name,
            p.enabled ? h('span', { class: 'badge badge-ok', data: { key: 'enabled' } }, '正在使用') : null),
          p.description ? h('div', { class: 'row-desc' }, p.description) : null,
          p.content ? h('pre', { class: 'wb-preview', data: { key: 'excerpt' } }, excerpt(p.content))
            : h('div', { class: 'row-desc' }, '（空）')),
        h('div', { class: 'wb-provider-actions' },
          p.enabled ? null : button('启用', 'activate', () => void activate(p), 'btn-primary'),
          button('编辑', 'edit', () => {
            draft = {
              id: p.id, name: p.name, description: p.description ?? '', content: p.content, activate: false,
              crlf: p.content.includes('\r\n'),
            };
            render();
          }),
          p.enabled ? null
            : armed === `delete:${p.id}`
              ? button('确认删除', 'confirmDelete', () => void remove(p), 'btn-danger')
              : button('删除', 'delete', () => { armed = `delete:${p.id}`; render(); }))));
  }

  function editor(d: Draft): HTMLElement {
    const content = h('textarea', { class: 'text-input wb-prompt-text', data: { key: 'content' }, attrs: { rows: '10', spellcheck: 'false', 'aria-label': '内容' } });
    content.value = d.content;
    // Untouched text is saved exactly as it was; typed text keeps the preset's line breaks.
    content.addEventListener('input', () => { d.content = d.crlf ? content.value.replace(/\r?\n/g, '\r\n') : content.value; });
    const activateBox = h('input', { type: 'checkbox', data: { key: 'activateOnSave' } });
    activateBox.checked = d.activate;
    activateBox.addEventListener('change', () => { d.activate = activateBox.checked; });
    const editingActive = d.id !== null && presets.get(app.id)?.find((p) => p.id === d.id)?.enabled === true;
    return h('div', { class: 'wb-editor', data: { key: 'promptEditor' } },
      h('div', { class: 'row-label' }, d.id ? '编辑提示词预设' : `添加 ${app.name} 提示词预设`),
      h('div', { class: 'wb-fields' },
        field('名称', 'name', d.name, (v) => { d.name = v; }),
        field('说明', 'description', d.description, (v) => { d.description = v; }),
        h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, '内容'), content)),
      editingActive
        ? h('div', { class: 'row-desc' }, `这是正在使用的预设，保存后会立即写入 ${app.file}。`)
        : h('label', { class: 'wb-check' }, asSwitch(activateBox), `保存后启用（写入 ${app.file}）`),
      h('div', { class: 'wb-provider-actions' },
        button('保存', 'save', () => void save(d), 'btn-primary'),
        button('取消', 'cancel', () => { draft = null; render(); })));
  }

  function render(): void {
    const rows = presets.get(app.id);
    const error = errors.get(app.id);
    const tabs = h('div', { class: 'segmented', role: 'radiogroup', data: { key: 'promptApp' } },
      ...PROMPT_APPS.map((a) => h('button', {
        class: `seg${a.id === app.id ? ' active' : ''}`, role: 'radio', data: { value: a.id },
        attrs: { 'aria-checked': String(a.id === app.id) }, on: { click: () => { if (a.id !== app.id) selectApp(a); } },
      }, a.name)));
    replace(element,
      h('h2', null, '提示词'),
      h('div', { class: 'row' },
        h('div', { class: 'row-text' }, h('div', { class: 'row-desc' }, `启用的预设会写入 ${app.name} 的 ${app.file}；改写前都会留下配置备份。`)),
        tabs),
      error ? h('div', { class: 'adapter-error', data: { key: 'promptError' } }, error) : null,
      rows === undefined && !error ? h('div', { class: 'row-desc' }, '正在读取…') : null,
      statusRow(statuses.get(app.id), rows),
      rows ? (rows.length === 0
        ? h('div', { class: 'row-desc', data: { key: 'noPrompts' } }, '还没有提示词预设')
        : h('div', { class: 'wb-providers', data: { key: 'promptList' } }, ...rows.map(presetRow))) : null,
      draft ? editor(draft)
        : h('div', { class: 'wb-provider-actions' }, button('添加提示词', 'addPrompt', () => {
          draft = { id: null, name: '', description: '', content: '', activate: false, crlf: false };
          render();
        }, 'btn-primary')));
  }

  render();
  return { element, refresh };
}
