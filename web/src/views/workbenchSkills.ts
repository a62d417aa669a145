// The workbench section's card of skills: the managed skills (the shared repository and
// the agents' skill folders) with a switch per app, import of a folder into the
// repository, and uninstall. The folder is chosen in the shell's native folder dialog, or
// typed or pasted as a path.
import { invoke } from '../bridge';
import { busyCard } from './workbenchBusy';
import { h, replace } from '../dom';
import type { ManagedSkill } from '../contract.generated';
import type { WorkbenchSection } from './workbenchBusy';

const SKILL_APPS: { id: string; name: string }[] = [
  { id: 'shared', name: '通用目录' },
  { id: 'codex', name: 'Codex' },
  { id: 'claude-code', name: 'Claude Code' },
  { id: 'gemini-cli', name: 'Gemini CLI' },
  { id: 'cursor', name: 'Cursor' },
  { id: 'grok-cli', name: 'Grok CLI' },
];

// Codex's own skills, which it keeps under "skills/.system" of its home.
function isCodexBuiltIn(s: ManagedSkill): boolean {
  const inSystem = (path: string) => path.split(/[\\/]/).includes('.system');
  return inSystem(s.primaryPath) || s.locations.some((l) => inSystem(l.path));
}

export function createSkillsCard(say: (text: string, error?: boolean) => void, changed?: () => void): WorkbenchSection {
  const element = h('div', { data: { key: 'skillsCard' } });
  let skills: ManagedSkill[] | null = null;
  let sourceDir = '';
  let armed: string | null = null;  // the slug whose uninstall waits for confirmation
  const card = busyCard(say, () => render(), changed);
  const { run, read, button } = card;


  async function load(): Promise<void> {
    const list = await read(() => invoke('list_managed_skills'));
    if (list) skills = list;
    render();
  }

  async function toggle(s: ManagedSkill, app: string, enabled: boolean): Promise<void> {
    const done = await run(() => invoke('toggle_skill_app', { slug: s.slug, app, enabled }));
    if (done) say(enabled ? `已为 ${app} 启用 ${s.name}（${done.syncMode === 'link' ? '链接' : '复制'}）` : `已为 ${app} 停用 ${s.name}`);
    await load();
  }

  async function importDir(): Promise<void> {
    const dir = sourceDir.trim();
    if (!dir) { say('请选择有效的 Skill 文件夹。', true); return; }
    const added = await run(() => invoke('import_skill_from_dir', { sourceDir: dir }));
    if (added) { say(`已导入 ${added.name}`); sourceDir = ''; }
    await load();
  }

  // The native folder dialog; a chosen folder is imported at once, a cancel does nothing.
  async function chooseDir(): Promise<void> {
    const picked = await read(() => invoke('plugin:dialog|open', { directory: true, title: '选择 Skill 文件夹' }));
    if (typeof picked !== 'string' || picked === '') return;
    sourceDir = picked;
    await importDir();
  }

  async function uninstall(s: ManagedSkill): Promise<void> {
    armed = null;
    const done = await run(() => invoke('uninstall_skill', { slug: s.slug }));
    if (done !== undefined) say(`已卸载 ${s.name}`);
    await load();
  }


  function skillRow(s: ManagedSkill): HTMLElement {
    const builtIn = isCodexBuiltIn(s);
    const switches = SKILL_APPS.map((a) => {
      const box = h('input', { type: 'checkbox', class: 'switch-input', data: { app: a.id }, attrs: { 'aria-label': `${s.name} · ${a.name}` } });
      box.checked = s.enabledApps[a.id] === true;
      box.disabled = card.busy || s.slug === '';
      box.addEventListener('change', () => void toggle(s, a.id, box.checked));
      const mode = s.appSyncModes[a.id];
      return h('label', { class: 'wb-check' }, h('span', { class: 'switch' }, box, h('span', { class: 'switch-track' })), a.name, mode ? h('span', { class: 'badge' }, mode === 'link' ? '链接' : '复制') : null);
    });
    return h('div', { class: 'wb-backup', data: { skill: s.slug } },
      h('div', { class: 'wb-provider-main' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label' }, s.name, s.inRepo ? h('span', { class: 'badge' }, '仓库') : null,
            builtIn ? h('span', { class: 'badge badge-note', data: { key: 'builtIn' } }, 'Codex 内置') : null),
          h('div', { class: 'row-desc' }, s.description),
          h('div', { class: 'mono-soft' }, s.primaryPath)),
        // Codex keeps its own skills and puts them back: nothing to uninstall there.
        builtIn ? null : h('div', { class: 'wb-provider-actions' },
          armed === s.slug
            ? button('确认卸载', 'confirmUninstall', () => void uninstall(s), 'btn-danger')
            : button('卸载', 'uninstall', () => { armed = s.slug; render(); }))),
      h('div', { class: 'wb-cap-features' }, ...switches));
  }

  function render(): void {
    const input = h('input', { class: 'text-input', type: 'text', data: { key: 'sourceDir' }, attrs: { placeholder: '/path/to/skill', spellcheck: 'false', 'aria-label': 'Skill 文件夹' } });
    input.value = sourceDir;
    input.addEventListener('input', () => { sourceDir = input.value; });
    replace(element, h('section', { class: 'settings-card' }, h('h2', null, '技能'),
      h('div', { class: 'card-desc' }, 'Skill 统一保存在仓库中，再以链接（不支持时为复制）放进各工具的 Skill 目录。'),
      h('div', { class: 'wb-fields' },
        h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, '导入文件夹（含 SKILL.md）'), input)),
      h('div', { class: 'wb-provider-actions' },
        button('选择文件夹…', 'chooseSkillDir', () => void chooseDir()),
        button('导入', 'importSkill', () => void importDir(), 'btn-primary')),
      skills === null ? h('div', { class: 'row-desc' }, '正在读取…')
        : skills.length === 0 ? h('div', { class: 'row-desc', data: { key: 'noSkills' } }, '还没有 Skill')
          : h('div', { class: 'wb-backups' }, ...skills.map(skillRow))));
  }

  render();
  return { element, refresh: () => void load() };
}
