// The skills card of the workbench section against a recorded bridge: managed skills with
// a switch per app, import of a folder chosen in the native dialog or typed, and uninstall
// after a confirmation.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, hold, openView, release, setReply, startBrowser, waitForCall } from './harness.mjs';
import { configBackup, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const apps = (on = []) => Object.fromEntries(['claude-code', 'codex', 'cursor', 'gemini-cli', 'grok-cli', 'shared'].map((a) => [a, on.includes(a)]));
const SKILL = {
  slug: 'helper', name: '<i onmouseover="window.__y=1">Helper</i>', description: 'tools', inRepo: true,
  repoPath: '/r/skills-repo/helper', primaryPath: '/r/skills-repo/helper', enabledApps: apps(['codex']),
  appSyncModes: { codex: 'link' }, locations: [{ app: 'codex', path: '/h/.codex/skills/helper', syncMode: 'link' }],
};

const CODEX_OWN = {
  ...SKILL, slug: 'skill-creator', name: 'skill-creator', inRepo: false, repoPath: null,
  primaryPath: '/h/.codex/skills/.system/skill-creator', enabledApps: apps(['codex']), appSyncModes: {},
  locations: [{ app: 'codex', path: '/h/.codex/skills/.system/skill-creator', syncMode: 'copy' }],
};

describe('workbench skills card', () => {
  it('shows the app switches and offers no uninstall for the skills Codex keeps itself', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      list_tool_capabilities: { value: [] }, list_config_backups: { value: [] },
      list_managed_skills: { value: [SKILL, CODEX_OWN] },
    }), { width: 960, height: 900 });
    await page.locator('[data-section="workbench"]').click();
    const own = page.locator('[data-skill="skill-creator"]');
    await own.waitFor();
    assert.equal(await own.locator('[data-key="uninstall"]').count(), 0);
    assert.equal(await own.locator('[data-key="builtIn"]').textContent(), 'Codex 内置');
    assert.equal(await page.locator('[data-skill="helper"] [data-key="uninstall"]').count(), 1);
    // The app's own switches, not the engine's default boxes.
    assert.equal(await own.locator('[data-app="codex"]').evaluate((b) => b.classList.contains('switch-input') && !!b.nextElementSibling?.classList.contains('switch-track')), true);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('switches an app, imports a folder and uninstalls after confirming', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      list_tool_capabilities: { value: [] },
      list_config_backups: { value: [] },
      list_managed_skills: { value: [SKILL] },
      toggle_skill_app: { value: { slug: 'helper', app: 'claude-code', enabled: true, syncMode: 'link', targetPath: '/h/.claude/skills/helper' } },
      import_skill_from_dir: { error: '所选目录中缺少 SKILL.md 文件。' },
      uninstall_skill: { value: null },
    }), { width: 960, height: 900 });
    await page.locator('[data-section="workbench"]').click();
    const row = page.locator('[data-skill="helper"]');
    await row.waitFor();
    assert.equal(await row.locator('.row-label').evaluate((e) => e.firstChild.textContent), SKILL.name);
    assert.equal(await page.evaluate(() => window.__y), undefined);
    assert.equal(await row.locator('[data-app="codex"]').isChecked(), true);

    const backupReads = (await calls(page, 'list_config_backups')).length;
    await hold(page, 'list_config_backups');
    await setReply(page, 'list_config_backups', { value: [configBackup('b1')] });
    await row.locator('[data-app="claude-code"]').click();
    const toggles = await waitForCall(page, 'toggle_skill_app');
    assert.deepEqual(toggles[0].args, { slug: 'helper', app: 'claude-code', enabled: true });

    // The folder is typed and imported straight on, and the backups the toggle left come
    // back between the press and the release of the click on 导入.
    await page.locator('[data-key="sourceDir"]').pressSequentially('/home/u/picked/demo');
    const button = await page.locator('[data-key="importSkill"]').boundingBox();
    await page.mouse.move(button.x + button.width / 2, button.y + button.height / 2);
    await page.mouse.down();
    await waitForCall(page, 'list_config_backups', backupReads + 1);
    await release(page, 'list_config_backups');
    await page.waitForSelector('[data-backup="b1"]');
    await page.mouse.up();
    const imports = await waitForCall(page, 'import_skill_from_dir');
    assert.deepEqual(imports[0].args, { sourceDir: '/home/u/picked/demo' });
    await page.getByText('所选目录中缺少 SKILL.md 文件。').first().waitFor();

    // The native folder dialog: a cancel imports nothing, a chosen folder is imported.
    await setReply(page, 'plugin:dialog|open', { value: null });
    await page.locator('[data-key="chooseSkillDir"]').click();
    const asked = await waitForCall(page, 'plugin:dialog|open');
    assert.deepEqual(asked[0].args, { directory: true, title: '选择 Skill 文件夹' });
    assert.equal((await calls(page, 'import_skill_from_dir')).length, 1);
    await setReply(page, 'plugin:dialog|open', { value: '/home/u/chosen' });
    await page.locator('[data-key="chooseSkillDir"]').click();
    const chosen = await waitForCall(page, 'import_skill_from_dir', 2);
    assert.deepEqual(chosen[1].args, { sourceDir: '/home/u/chosen' });

    await row.locator('[data-key="uninstall"]').click();
    assert.equal((await calls(page, 'uninstall_skill')).length, 0);
    await setReply(page, 'list_managed_skills', { value: [] });
    await page.locator('[data-key="confirmUninstall"]').click();
    const gone = await waitForCall(page, 'uninstall_skill');
    assert.deepEqual(gone[0].args, { slug: 'helper' });
    await page.locator('[data-key="noSkills"]').waitFor();
  });
});
