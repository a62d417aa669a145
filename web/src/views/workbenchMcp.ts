// The workbench section's card of MCP servers: the servers per app with their switches, the editor of the transport forms, import from the agents and from pasted JSON, delete.
import { errorText, invoke } from '../bridge';
import { busyCard } from './workbenchBusy';
import { h, replace, asSwitch } from '../dom';
import type { McpApp, McpServerInput } from '../types';
import type { McpServer, McpServerSpec, SkippedServer } from '../contract.generated';
import type { WorkbenchSection } from './workbenchBusy';

const APPS: { id: McpApp; name: string }[] = [
  { id: 'codex', name: 'Codex' },
  { id: 'claude-code', name: 'Claude Code' },
  { id: 'gemini-cli', name: 'Gemini CLI' },
  { id: 'cursor', name: 'Cursor' },
];

interface Draft {
  id: string | null;
  name: string;
  transport: 'stdio' | 'http' | 'sse';
  command: string;
  args: string;     // one argument per line
  cwd: string;
  env: string;      // KEY=value per line
  url: string;
  headers: string;  // Name: value per line
  description: string;
  enabledApps: Record<McpApp, boolean>;
  keep: McpServerSpec;  // the members of the other transport, kept as stored
}

function pairsText(map: Record<string, string> | undefined, sep: string): string {
  return Object.entries(map ?? {}).map(([k, v]) => `${k}${sep}${v}`).join('\n');
}

// Lines of KEY<sep>value; a line without the separator or with an empty key is an error.
function parsePairs(text: string, sep: string, what: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (!line.trim()) continue;
    const at = line.indexOf(sep);
    const key = at < 0 ? '' : line.slice(0, at).trim();
    if (!key) throw new Error(`${what}的每一行须写成「名称${sep.trim()}值」：${line}`);
    out[key] = sep === ':' ? line.slice(at + 1).trim() : line.slice(at + 1);
  }
  return out;
}

// "；未导入：「a」（原因）…" for the servers an import left out; empty when none.
export function skippedText(skipped: SkippedServer[] | undefined): string {
  if (!skipped || skipped.length === 0) return '';
  return `；未导入：${skipped.map((s) => `「${s.name}」（${s.reason}）`).join('、')}`;
}

function emptyDraft(): Draft {
  return {
    id: null, name: '', transport: 'stdio', command: '', args: '', cwd: '', env: '', url: '', headers: '', description: '',
    enabledApps: { codex: false, 'claude-code': false, 'gemini-cli': false, cursor: false }, keep: {},
  };
}

function draftOf(s: McpServer): Draft {
  const t = s.transport === 'http' || s.transport === 'sse' ? s.transport : 'stdio';
  return {
    id: s.id, name: s.name, transport: t, command: s.spec.command ?? '', args: (s.spec.args ?? []).join('\n'),
    cwd: s.spec.cwd ?? '', env: pairsText(s.spec.env, '='), url: s.spec.url ?? '', headers: pairsText(s.spec.headers, ': '),
    description: s.description ?? '', enabledApps: { ...s.enabledApps }, keep: s.spec,
  };
}

function inputOf(d: Draft): McpServerInput {
  const spec: McpServerSpec = {};
  if (d.transport === 'stdio') {
    spec.command = d.command;
    const args = d.args.split('\n').map((a) => a.replace(/\r$/, '')).filter((a) => a.length > 0);
    if (args.length) spec.args = args;
    if (d.cwd.trim()) spec.cwd = d.cwd.trim();
    const env = parsePairs(d.env, '=', '环境变量');
    if (Object.keys(env).length) spec.env = env;
    if (d.keep.headers) spec.headers = d.keep.headers;
  } else {
    spec.url = d.url;
    const headers = parsePairs(d.headers, ':', '请求头');
    if (Object.keys(headers).length) spec.headers = headers;
    if (d.keep.env) spec.env = d.keep.env;
  }
  return { id: d.id, name: d.name, transport: d.transport, spec, enabledApps: d.enabledApps, description: d.description || null };
}

function summary(s: McpServer): string {
  if (s.transport === 'stdio') return [s.spec.command ?? '', ...(s.spec.args ?? [])].join(' ');
  return s.spec.url ?? '';
}

export function createMcpCard(say: (text: string, error?: boolean) => void, changed?: () => void): WorkbenchSection {
  const element = h('section', { class: 'settings-card', data: { key: 'mcpCard' } });
  let servers: McpServer[] | null = null;
  let error: string | null = null;
  let draft: Draft | null = null;
  let pasting: string | null = null;
  let armed: string | null = null;  // id of the server whose delete awaits confirmation
  const card = busyCard(say, () => render(), changed);
  const { run, button } = card;


  async function load(): Promise<void> {
    try {
      servers = await invoke('list_mcp_servers');
      error = null;
    } catch (err) {
      error = errorText(err);
    }
    render();
  }

  function replaceRow(saved: McpServer): void {
    if (!servers) return;
    const i = servers.findIndex((s) => s.id === saved.id);
    if (i >= 0) servers[i] = saved; else servers.push(saved);
  }

  async function save(d: Draft): Promise<void> {
    let input: McpServerInput;
    try { input = inputOf(d); } catch (err) { say(errorText(err), true); return; }
    const saved = await run(() => invoke('upsert_mcp_server', { input }));
    if (!saved) return;
    draft = null;
    say(d.id ? `已保存「${saved.name}」` : `已添加「${saved.name}」`);
    await load();
  }

  async function toggle(s: McpServer, app: McpApp, enabled: boolean): Promise<void> {
    const done = await run(() => invoke('toggle_mcp_app', { id: s.id, app, enabled }));
    if (done) replaceRow(done);
    render();
  }

  async function remove(s: McpServer, fromApps: boolean): Promise<void> {
    armed = null;
    const ok = await run(async () => { await invoke('delete_mcp_server', { id: s.id, removeFromApps: fromApps }); return true; });
    if (ok) { say(fromApps ? `已删除「${s.name}」并从各工具中移除` : `已删除「${s.name}」（各工具的配置未改动）`); await load(); }
  }

  async function importLive(): Promise<void> {
    const r = await run(() => invoke('import_live_mcp_servers'));
    if (!r) return;
    servers = r.items;
    render();
    say(`已从本机工具导入：新增 ${r.imported} 个，更新 ${r.updated} 个${skippedText(r.skipped)}`);
  }

  async function importPasted(text: string): Promise<void> {
    const r = await run(() => invoke('import_mcp_json_snippet', { rawJson: text }));
    if (!r) return;
    servers = r.items;
    pasting = null;
    render();
    say(`已从 JSON 导入：新增 ${r.imported} 个，更新 ${r.updated} 个${skippedText(r.skipped)}`);
  }


  function field(label: string, key: string, value: string, onInput: (v: string) => void, placeholder = ''): HTMLElement {
    const input = h('input', { class: 'text-input', type: 'text', data: { key }, attrs: { placeholder, spellcheck: 'false', 'aria-label': label } });
    input.value = value;
    input.addEventListener('input', () => onInput(input.value));
    return h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, label), input);
  }

  function area(label: string, key: string, value: string, onInput: (v: string) => void, placeholder = ''): HTMLElement {
    const input = h('textarea', { class: 'text-input', data: { key }, attrs: { rows: '3', placeholder, spellcheck: 'false', 'aria-label': label } });
    input.value = value;
    input.addEventListener('input', () => onInput(input.value));
    return h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, label), input);
  }

  function switchOf(s: McpServer, app: { id: McpApp; name: string }): HTMLElement {
    const box = h('input', { type: 'checkbox', data: { key: `app-${app.id}` }, attrs: { 'aria-label': `${app.name} 启用` } });
    box.checked = Boolean(s.enabledApps[app.id]);
    box.disabled = card.busy;
    box.addEventListener('change', () => void toggle(s, app.id, box.checked));
    return h('label', { class: 'wb-check' }, asSwitch(box), h('span', null, app.name));
  }

  function serverRow(s: McpServer): HTMLElement {
    return h('div', { class: 'wb-provider', data: { mcp: s.id } },
      h('div', { class: 'wb-provider-main' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, s.name, h('span', { class: 'badge badge-note' }, s.transport)),
          h('div', { class: 'mono-soft' }, summary(s)),
          s.description ? h('div', { class: 'row-desc' }, s.description) : null)),
      h('div', { class: 'wb-provider-actions' }, ...APPS.map((a) => switchOf(s, a))),
      h('div', { class: 'wb-provider-actions' },
        button('编辑', 'edit', () => { draft = draftOf(s); render(); }),
        armed === s.id
          ? h('span', null,
              button('删除并从工具中移除', 'confirmDelete', () => void remove(s, true), 'btn-danger'),
              button('仅删除记录', 'deleteRowOnly', () => void remove(s, false)),
              button('取消', 'cancelDelete', () => { armed = null; render(); }))
          : button('删除', 'delete', () => { armed = s.id; render(); })));
  }

  function editor(d: Draft): HTMLElement {
    const transport = h('select', { class: 'select', data: { key: 'transport' }, attrs: { 'aria-label': '传输类型' } },
      ...['stdio', 'http', 'sse'].map((t) => h('option', { attrs: { value: t } }, t)));
    transport.value = d.transport;
    transport.addEventListener('change', () => { d.transport = transport.value as Draft['transport']; render(); });
    const forms = d.transport === 'stdio'
      ? [field('启动命令', 'command', d.command, (v) => { d.command = v; }, 'npx'),
         area('参数（每行一个）', 'args', d.args, (v) => { d.args = v; }),
         field('工作目录', 'cwd', d.cwd, (v) => { d.cwd = v; }),
         area('环境变量（每行 KEY=value）', 'env', d.env, (v) => { d.env = v; })]
      : [field('端点 URL', 'url', d.url, (v) => { d.url = v; }, 'https://example.com/mcp'),
         area('请求头（每行 Name: value）', 'headers', d.headers, (v) => { d.headers = v; })];
    const switches = APPS.map((a) => {
      const box = h('input', { type: 'checkbox', data: { key: `draft-${a.id}` }, attrs: { 'aria-label': `${a.name} 启用` } });
      box.checked = d.enabledApps[a.id];
      box.addEventListener('change', () => { d.enabledApps[a.id] = box.checked; });
      return h('label', { class: 'wb-check' }, asSwitch(box), h('span', null, a.name));
    });
    return h('div', { class: 'wb-editor', data: { key: 'mcpEditor' } },
      h('div', { class: 'row-label' }, d.id ? '编辑 MCP 服务器' : '添加 MCP 服务器'),
      h('div', { class: 'wb-fields' },
        field('名称', 'name', d.name, (v) => { d.name = v; }),
        h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, '传输类型'), transport),
        ...forms,
        field('说明', 'description', d.description, (v) => { d.description = v; })),
      h('div', { class: 'wb-provider-actions' }, ...switches),
      h('div', { class: 'wb-provider-actions' },
        button('保存', 'save', () => void save(d), 'btn-primary'),
        button('取消', 'cancel', () => { draft = null; render(); })));
  }

  function paste(text: string): HTMLElement {
    const input = h('textarea', { class: 'text-input', data: { key: 'pasteJson' }, attrs: { rows: '6', spellcheck: 'false', 'aria-label': 'MCP JSON', placeholder: '{"mcpServers": {"name": {"command": "npx", "args": ["-y", "…"]}}}' } });
    input.value = text;
    input.addEventListener('input', () => { pasting = input.value; });
    return h('div', { class: 'wb-editor', data: { key: 'pasteEditor' } },
      h('div', { class: 'row-label' }, '从 JSON 导入'), input,
      h('div', { class: 'wb-provider-actions' },
        button('导入', 'importPasted', () => void importPasted(pasting ?? ''), 'btn-primary'),
        button('取消', 'cancelPaste', () => { pasting = null; render(); })));
  }

  function render(): void {
    replace(element,
      h('h2', null, 'MCP 服务器'),
      error ? h('div', { class: 'adapter-error' }, error) : null,
      servers === null && !error ? h('div', { class: 'row-desc' }, '正在读取…') : null,
      servers && servers.length === 0 ? h('div', { class: 'row-desc' }, '还没有 MCP 服务器。') : null,
      servers ? h('div', { class: 'wb-providers', data: { key: 'mcpServers' } }, ...servers.map(serverRow)) : null,
      draft ? editor(draft) : null,
      pasting !== null ? paste(pasting) : null,
      draft || pasting !== null ? null : h('div', { class: 'wb-provider-actions' },
        button('添加 MCP 服务器', 'addMcp', () => { draft = emptyDraft(); render(); }, 'btn-primary'),
        button('从本机工具导入', 'importLiveMcp', () => void importLive()),
        button('粘贴 JSON 导入', 'paste', () => { pasting = ''; render(); })));
  }

  render();
  return { element, refresh: () => void load() };
}
