// The voice section of the settings window against a recorded bridge: the switch, hotkey
// capture with its preview, the microphone test meter, history search, copy, delete and
// clear, and the quota with its claim.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { settings, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 960, height: 900 };
const entry = (id, finalText, over = {}) => ({
  id, createdAt: '2026-12-15T03:04:05.000Z', durationMs: 2400, pipelineMode: 'managed', asrModel: 'asr-1',
  polishModel: null, rawText: null, finalText, targetApp: 'code', status: 'injected', errorMessage: null, asrMs: 420,
  polishMs: null, ...over,
});
const QUOTA = { userId: 'u-1', quota: { claimed: false, limit: 100, used: 3, remaining: 97, resetsAt: '2026-12-16T00:00:00.000Z', available: true, reason: null } };

async function openVoice(replies) {
  const page = await openView(env, 'settings', settingsReplies(replies), SIZE);
  await page.locator('[data-section="voice"]').click();
  await page.waitForSelector('[data-key="voiceEnabled"]');
  return page;
}

const lastVoicePatch = async (page) => (await calls(page, 'update_settings')).at(-1).args.patch.voice;

describe('settings voice section', () => {
  it('switches voice on with the whole record and captures a new hotkey from the previews', async () => {
    const page = await openVoice({
      voice_list_devices: { value: [{ name: 'USB 麦克风', isDefault: true }] },
      voice_list_history: { value: [] },
      voice_get_quota: { value: null },
    });
    await page.locator('[data-key="voiceEnabled"]').click();
    await waitForCall(page, 'update_settings');
    const sent = await lastVoicePatch(page);
    assert.equal(sent.enabled, true);
    assert.deepEqual(sent.hotkeys, settings().voice.hotkeys);
    assert.equal(sent.maxDurationSecs, 120);

    await waitForCall(page, 'voice_get_hotkey_status');
    assert.equal(await page.locator('[data-key="hotkeysUnavailable"]').count(), 0);
    await page.locator('[data-key="addHotkey"]').click();
    await waitForCall(page, 'voice_start_hotkey_capture');
    await page.waitForSelector('[data-key="hotkeyPreview"]');
    assert.equal(await page.locator('[data-key="saveHotkey"]').isDisabled(), true);
    await emit(page, 'voice-hotkey-preview', { modifiers: ['LeftCtrl'], key: null, vkCode: 0, complete: false });
    await page.waitForFunction(() => document.querySelector('[data-key="hotkeyPreview"]')?.textContent === '左 Ctrl');
    await emit(page, 'voice-hotkey-preview', { modifiers: ['LeftCtrl', 'LeftShift'], key: 'K', vkCode: 75, complete: true });
    await page.waitForFunction(() => document.querySelector('[data-key="hotkeyPreview"]')?.textContent === '左 Ctrl + 左 Shift + K');
    await shot(page, 'settings-voice-capture');
    await page.locator('[data-key="saveHotkey"]').click();
    await waitForCall(page, 'voice_stop_hotkey_capture');
    await waitForCall(page, 'update_settings', 2);
    const withKey = await lastVoicePatch(page);
    assert.deepEqual(withKey.hotkeys.at(-1), { key: 'K', modifiers: ['LeftCtrl', 'LeftShift'], vkCode: 75 });
    assert.equal(withKey.hotkeys.length, 2);

    // Escape in the capture ends it on the back end's word.
    await page.locator('[data-key="addHotkey"]').click();
    await waitForCall(page, 'voice_start_hotkey_capture', 2);
    await page.waitForSelector('[data-key="capture"]');
    await emit(page, 'voice-hotkey-cancelled', null);
    await page.waitForSelector('[data-key="addHotkey"]');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('says on a Wayland session that the hotkeys cannot work, and offers no capture', async () => {
    const WAYLAND = '当前是 Wayland 会话，无法监听全局快捷键；语音输入的快捷键不可用';
    const page = await openVoice({ voice_get_hotkey_status: { value: WAYLAND }, voice_get_quota: { value: null } });
    await page.waitForSelector('[data-key="hotkeysUnavailable"]');
    assert.equal(await page.locator('[data-key="hotkeysUnavailable"]').textContent(), WAYLAND);
    assert.equal(await page.locator('[data-key="addHotkey"]').isDisabled(), true);
    // The rest of the section still works.
    await page.locator('[data-key="voiceEnabled"]').click();
    await waitForCall(page, 'update_settings');
    assert.equal(await page.locator('[data-key="hotkeysUnavailable"]').count(), 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows what the desktop answered about binding the hotkeys, and follows it until it settles', async () => {
    const page = await openVoice({
      voice_hotkey_binding_answer: { value: '正在等待桌面确认语音快捷键' }, voice_get_quota: { value: null },
    });
    const answer = page.locator('[data-key="hotkeyBindingAnswer"]');
    await page.waitForSelector('[data-key="hotkeyBindingAnswer"]');
    assert.equal(await answer.textContent(), '正在等待桌面确认语音快捷键');
    assert.equal(await page.locator('[data-key="hotkeysUnavailable"]').count(), 0);
    // The user declines in the desktop's dialog: the answer and the Wayland message show.
    await setReply(page, 'voice_hotkey_binding_answer', { value: '桌面未同意绑定语音快捷键' });
    await setReply(page, 'voice_get_hotkey_status', { value: '当前是 Wayland 会话，无法监听全局快捷键；语音输入的快捷键不可用' });
    await page.waitForFunction(() => document.querySelector('[data-key="hotkeyBindingAnswer"]')?.textContent === '桌面未同意绑定语音快捷键');
    await page.waitForSelector('[data-key="hotkeysUnavailable"]');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('says which hotkeys the desktop left without a key, and opens its dialog where it has one', async () => {
    const UNASSIGNED = '桌面尚未为语音输入分配快捷键：请在“系统设置 → 快捷键”的“quillmoth_voice”中为“语音输入”分配按键';
    const page = await openVoice({
      voice_hotkey_binding_answer: { value: UNASSIGNED }, voice_get_quota: { value: null },
    });
    await page.waitForSelector('[data-key="hotkeyBindingAnswer"]');
    assert.equal(await page.locator('[data-key="hotkeyBindingAnswer"]').textContent(), UNASSIGNED);
    assert.equal(await page.locator('[data-key="configureDesktopHotkeys"]').count(), 0);
    // A desktop with the dialog (the portal's version 2) gets the button.
    await setReply(page, 'voice_can_configure_hotkeys', { value: true });
    await page.waitForSelector('[data-key="configureDesktopHotkeys"]');
    await page.locator('[data-key="configureDesktopHotkeys"]').click();
    await waitForCall(page, 'voice_configure_hotkeys');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('runs the microphone test with its meter and stops it when the section is left', async () => {
    const page = await openVoice({
      voice_list_devices: { value: [{ name: 'USB 麦克风', isDefault: true }, { name: 'Headset', isDefault: false }] },
      voice_get_quota: { value: null },
    });
    await page.waitForSelector('[data-key="inputDevice"] option[value="Headset"]', { state: 'attached' });
    await page.locator('[data-key="inputDevice"]').selectOption('Headset');
    await waitForCall(page, 'update_settings');
    assert.equal((await lastVoicePatch(page)).inputDevice, 'Headset');
    await page.locator('[data-key="micTest"]').click();
    await waitForCall(page, 'voice_start_mic_test');
    await emit(page, 'voice-level', { level: 0.5, peak: 0.8 });
    await page.waitForFunction(() => document.querySelector('[data-key="micLevel"]')?.style.width === '50%');
    await page.locator('[data-section="general"]').click();
    await waitForCall(page, 'voice_stop_mic_test');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('searches, copies, deletes and clears the history, shown as text', async () => {
    const page = await openVoice({
      voice_list_history: [
        { value: [entry('vh-1', '你好，世界'), entry('vh-2', '<img src=x onerror="window.__x=1">', { status: 'previewed', targetApp: null })] },
        { value: [entry('vh-1', '你好，世界')] },
      ],
      voice_get_quota: { value: QUOTA },
      voice_copy_history_text: { error: '写入剪贴板失败：无法取得剪贴板' },
    });
    await page.waitForSelector('[data-id="vh-2"]');
    assert.equal(await page.locator('[data-id="vh-2"] .history-text').textContent(), '<img src=x onerror="window.__x=1">');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await page.locator('[data-key="historySearch"]').fill('50%');
    await waitForCall(page, 'voice_list_history', 2);
    assert.deepEqual((await calls(page, 'voice_list_history')).at(-1).args, { limit: 50, query: '50%' });
    await page.waitForFunction(() => !document.querySelector('[data-id="vh-2"]'));
    // Typing goes on in the field after the list was redrawn.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-key')), 'historySearch');

    await page.locator('[data-id="vh-1"] [data-key="copyHistory"]').click();
    assert.deepEqual((await waitForCall(page, 'voice_copy_history_text'))[0].args, { text: '你好，世界' });
    await page.waitForSelector('.toast-error');
    await page.locator('[data-id="vh-1"] [data-key="deleteHistory"]').click();
    assert.deepEqual((await waitForCall(page, 'voice_delete_history'))[0].args, { id: 'vh-1' });
    await page.locator('[data-key="clearHistory"]').click();
    await page.locator('[data-key="confirmClear"]').click();
    await waitForCall(page, 'voice_clear_history');
    await emit(page, 'voice-history-updated', null);
    await waitForCall(page, 'voice_list_history', 3);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('keeps a selection in the history and a click in progress through redraws from outside', async () => {
    const page = await openVoice({
      voice_list_history: [
        { value: [entry('vh-1', '你好，世界')] },
        { value: [entry('vh-0', '新的一条'), entry('vh-1', '你好，世界')] },
      ],
      voice_get_quota: { value: null },
    });
    await page.waitForSelector('[data-id="vh-1"]');
    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('[data-id="vh-1"] .history-text'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    // A dictation finished meanwhile: the list gains a row above the selected one.
    await emit(page, 'voice-history-updated', null);
    await page.waitForSelector('[data-id="vh-0"]');
    assert.equal(await page.evaluate(() => getSelection().toString()), '你好，世界');

    // A voice setting saved elsewhere arrives between the press and the release of a click.
    const remove = page.locator('[data-id="vh-1"] [data-key="deleteHistory"]');
    await remove.scrollIntoViewIfNeeded();
    const button = await remove.boundingBox();
    await page.mouse.move(button.x + button.width / 2, button.y + button.height / 2);
    await page.mouse.down();
    const asked = (await calls(page, 'get_settings')).length;
    await setReply(page, 'get_settings', { value: settings({ voice: { ...settings().voice, saveHistory: false } }) });
    await emit(page, 'settings-changed', null);
    await waitForCall(page, 'get_settings', asked + 1);
    await page.waitForFunction(() => document.querySelector('[data-key="saveHistory"]')?.checked === false);
    await page.mouse.up();
    assert.deepEqual((await waitForCall(page, 'voice_delete_history'))[0].args, { id: 'vh-1' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows the quota and claims it, and reports a quota error', async () => {
    const page = await openVoice({
      voice_get_quota: { value: QUOTA },
      voice_claim_quota: { value: { ...QUOTA, quota: { ...QUOTA.quota, claimed: true, limit: 200, remaining: 197 } } },
    });
    await page.waitForSelector('[data-key="quotaRemaining"]');
    assert.equal(await page.locator('[data-key="quotaRemaining"]').textContent(), '97 / 100');
    await shot(page, 'settings-voice-quota');
    await page.locator('[data-key="claimQuota"]').click();
    await waitForCall(page, 'voice_claim_quota');
    await page.waitForFunction(() => document.querySelector('[data-key="quotaRemaining"]')?.textContent === '197 / 200');
    assert.equal(await page.locator('[data-key="claimQuota"]').count(), 0);
    await page.closeAll();

    const failing = await openVoice({ voice_get_quota: { error: '语音额度服务尚未上线' } });
    await failing.waitForSelector('[data-key="quotaError"]');
    assert.equal(await failing.locator('[data-key="quotaError"]').textContent(), '语音额度服务尚未上线');
    await failing.closeAll();
  });
});
