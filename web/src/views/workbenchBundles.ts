// The workbench section's card of workbench bundles: export (keys emptied, sealed with a
// passphrase, or both) and import of a bundle file or pasted text. The exported text is
// offered for the clipboard and saved where the user picks in the native save chooser; a
// bundle file is picked in the native open chooser and read by the back end. Every outside
// text goes in as text; a failure says what to do about its kind (a full disk, a refused file).
import { errorText, invoke } from '../bridge';
import { h, replace, asSwitch } from '../dom';
import { failureSentence } from '../failures';
import type { WorkbenchImportResult } from '../contract.generated';
import type { WorkbenchSection } from './workbenchBusy';

const SEALED_FORMAT = 'quillmoth-workbench-encrypted-v1';
const CLEAR_WARNING = '未设置口令且未清空密钥：导出内容将包含明文 API 密钥、环境变量与请求头，请妥善保管。';
const REDACT_NOTE = '已清空密钥：API 密钥及环境变量、请求头的值不会导出；导回本机时保留已存的值。';

// The card's boxes set their own display, which the hidden attribute does not override.
function show(el: HTMLElement, on: boolean): void {
  el.style.display = on ? '' : 'none';
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

// "quillmoth-workbench-20260102-030405.json", from the local time.
export function bundleFileName(now: Date): string {
  const day = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  return `quillmoth-workbench-${day}-${time}.json`;
}

// Whether a bundle text is the sealed form; unreadable text is left to the back end.
export function isSealedBundle(text: string): boolean {
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === 'object' && v !== null && !Array.isArray(v) && (v as { format?: unknown }).format === SEALED_FORMAT;
  } catch {
    return false;
  }
}

export function importSummary(r: WorkbenchImportResult): string {
  const kind = r.wasEncrypted ? '（加密备份包）' : '';
  return `已导入${kind}：供应商 ${r.providersImported} 个，MCP 服务器 ${r.mcpImported} 个，提示词 ${r.promptsImported} 个。`;
}

// The servers left out and those whose stored env and header values did not come back;
// empty when none.
export function importNote(r: WorkbenchImportResult): string {
  const notes: string[] = [];
  const skipped = r.mcpSkipped ?? [];
  if (skipped.length > 0) notes.push(`以下 MCP 服务器未导入：${skipped.map((s) => `「${s.name}」（${s.reason}）`).join('、')}。`);
  const names = r.secretsNotRestored ?? [];
  if (names.length > 0) notes.push(`以下 MCP 服务器的启动命令、参数、工作目录或地址与本机已存的不同，未恢复其环境变量与请求头的值，请重新填写：${names.join('、')}。`);
  return notes.join('');
}

export function createBundlesCard(say: (text: string, error?: boolean) => void): WorkbenchSection {
  let busy = false;
  let exported: { text: string; name: string; sealed: boolean; savedTo: string | null } | null = null;
  let saving = false;

  const button = (key: string, label: string, fn: () => void, cls = '') =>
    h('button', { class: `btn btn-small${cls ? ` ${cls}` : ''}`, data: { key }, on: { click: fn } }, label);
  const field = (label: string, input: HTMLElement) =>
    h('label', { class: 'wb-field' }, h('span', { class: 'wb-field-label' }, label), input);

  // Export.
  const redact = h('input', { type: 'checkbox', data: { key: 'redact' } });
  const exportPass = h('input', {
    class: 'text-input', type: 'password', data: { key: 'exportPassphrase' },
    attrs: { placeholder: '留空则不加密', autocomplete: 'new-password', 'aria-label': '导出口令' },
  });
  const exportNote = h('div', { class: 'banner', data: { key: 'exportWarning' } });
  const exportResult = h('div', { data: { key: 'exportResult' } });
  const exportButton = button('export', '导出备份包', () => void doExport(), 'btn-primary');

  function updateWarning(): void {
    const sealed = exportPass.value.trim() !== '';
    if (!redact.checked && !sealed) {
      show(exportNote, true);
      replace(exportNote, CLEAR_WARNING);
    } else if (redact.checked) {
      show(exportNote, true);
      replace(exportNote, REDACT_NOTE);
    } else {
      show(exportNote, false);
      replace(exportNote);
    }
  }
  redact.addEventListener('change', updateWarning);
  exportPass.addEventListener('input', updateWarning);

  function renderExport(): void {
    exportButton.disabled = busy;
    if (!exported) {
      replace(exportResult);
      return;
    }
    const save = button('saveFile', saving ? '正在保存…' : '保存为文件…', () => void saveFile());
    save.disabled = saving;
    const copy = button('copy', '复制到剪贴板', () => void copyText());
    const preview = h('pre', { class: 'wb-preview', data: { key: 'bundleText' } }, exported.text);
    replace(exportResult,
      h('div', { class: 'wb-check' }, exported.sealed ? '已生成加密备份包。' : '已生成备份包。', ` ${exported.name}`),
      h('div', { class: 'wb-provider-actions' }, copy, save),
      exported.savedTo ? h('div', { class: 'wb-check' }, '已保存到 ', h('span', { class: 'mono', data: { key: 'savedPath' } }, exported.savedTo)) : null,
      preview);
  }

  async function doExport(): Promise<void> {
    busy = true;
    renderExport();
    try {
      const passphrase = exportPass.value;
      const text = await invoke('export_workbench_bundle', {
        options: { redactSecrets: redact.checked, passphrase: passphrase.trim() ? passphrase : null },
      });
      exported = { text, name: bundleFileName(new Date()), sealed: isSealedBundle(text), savedTo: null };
      say(exported.sealed ? '已导出加密备份包。' : '已导出备份包。');
    } catch (err) {
      say(failureSentence(err), true);
    } finally {
      busy = false;
      renderExport();
    }
  }

  async function saveFile(): Promise<void> {
    if (!exported || saving) return;
    const shown = exported;
    saving = true;
    renderExport();
    try {
      const path = await invoke('save_workbench_bundle', { fileName: shown.name, text: shown.text });
      if (path !== null && exported === shown) {
        shown.savedTo = path;
        say(`备份包已保存到 ${path}`);
      }
    } catch (err) {
      say(failureSentence(err), true);
    } finally {
      saving = false;
      renderExport();
    }
  }

  async function copyText(): Promise<void> {
    if (!exported) return;
    try {
      await navigator.clipboard.writeText(exported.text);
      say('备份包已复制到剪贴板。');
    } catch (err) {
      say(`无法复制到剪贴板：${errorText(err)}`, true);
    }
  }

  // Import.
  const file = button('importFile', '选择备份文件…', () => void readFile());
  const pasted = h('textarea', {
    class: 'text-input wb-preview', data: { key: 'importText' },
    attrs: { rows: '6', spellcheck: 'false', placeholder: '选择备份文件，或在此粘贴备份包内容', 'aria-label': '备份包内容' },
  });
  const importPass = h('input', {
    class: 'text-input', type: 'password', data: { key: 'importPassphrase' },
    attrs: { autocomplete: 'off', placeholder: '导出时设置的口令', 'aria-label': '导入口令' },
  });
  const passField = field('口令（加密备份包）', importPass);
  const importResult = h('div', { class: 'wb-check', data: { key: 'importResult' } });
  const importButton = button('import', '导入', () => void doImport(), 'btn-primary');

  function updateImport(): void {
    show(passField, isSealedBundle(pasted.value));
    importButton.disabled = busy || pasted.value.trim() === '';
  }
  pasted.addEventListener('input', updateImport);

  async function readFile(): Promise<void> {
    file.disabled = true;
    try {
      const chosen = await invoke('open_workbench_bundle_file');
      if (chosen) {
        pasted.value = chosen.text;
        replace(importResult, `已读取 ${chosen.name}`);
      }
    } catch (err) {
      say(failureSentence(err), true);
    } finally {
      file.disabled = false;
    }
    updateImport();
  }

  async function doImport(): Promise<void> {
    busy = true;
    updateImport();
    try {
      const sealed = isSealedBundle(pasted.value);
      const result = await invoke('import_workbench_bundle', {
        rawJson: pasted.value, passphrase: sealed ? importPass.value : null,
      });
      const text = importSummary(result);
      const note = importNote(result);
      replace(importResult, text, ...(note ? [h('div', { class: 'banner', data: { key: 'importNote' } }, note)] : []));
      say(note ? `${text}${note}` : text);
    } catch (err) {
      replace(importResult);
      say(failureSentence(err), true);
    } finally {
      busy = false;
      updateImport();
    }
  }

  const element = h('section', { class: 'settings-card', data: { card: 'bundles' } },
    h('h2', null, '备份与迁移'),
    h('div', { class: 'wb-check' }, '备份包包含自定义供应商、MCP 服务器与提示词；官方供应商、当前启用项与技能不在其中。'),
    h('label', { class: 'wb-check' }, asSwitch(redact), '清空密钥（API 密钥、环境变量与请求头的值）'),
    field('口令', exportPass),
    exportNote,
    h('div', { class: 'wb-provider-actions' }, exportButton),
    exportResult,
    h('h2', null, '导入备份包'),
    h('div', { class: 'wb-provider-actions' }, file),
    pasted,
    passField,
    h('div', { class: 'wb-provider-actions' }, importButton),
    importResult);
  updateWarning();
  updateImport();
  renderExport();
  return { element, refresh: () => undefined };
}
