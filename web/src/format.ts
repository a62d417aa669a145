// Display words for the back end's vocabularies, and the formatting of times and counts.
import type { AdapterToggles, PersistedSettings } from './contract.generated';

export interface SourceInfo {
  source: string;
  name: string;
  toggle: keyof AdapterToggles;
  short: string;
}

// The nine adapters in their fixed order, with their switch key in the settings.
export const SOURCES: SourceInfo[] = [
  { source: 'codex', name: 'Codex', toggle: 'codex', short: 'CX' },
  { source: 'cursor', name: 'Cursor', toggle: 'cursor', short: 'CU' },
  { source: 'grok-cli', name: 'Grok CLI', toggle: 'grokCli', short: 'GK' },
  { source: 'gemini-cli', name: 'Gemini CLI', toggle: 'geminiCli', short: 'GM' },
  { source: 'workbuddy', name: 'WorkBuddy', toggle: 'workBuddy', short: 'WB' },
  { source: 'marvis', name: 'Marvis', toggle: 'marvis', short: 'MV' },
  { source: 'dsh-desktop', name: 'DSH Desktop', toggle: 'dshDesktop', short: 'DS' },
  { source: 'zcode', name: 'ZCode', toggle: 'zcode', short: 'ZC' },
  { source: 'antigravity', name: 'Antigravity', toggle: 'antigravity', short: 'AG' },
];

export function sourceInfo(source: string): SourceInfo {
  return SOURCES.find((s) => s.source === source) ?? { source, name: '其他', toggle: 'codex', short: '··' };
}

export const STATUS_TEXT: Record<string, string> = {
  running: '进行中',
  waiting: '等待处理',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
  unknown: '状态未知',
};

export function statusText(status: string): string {
  return STATUS_TEXT[status] ?? STATUS_TEXT.unknown;
}

// "刚刚", "5 分钟前", "3 小时前", "昨天 14:05", "6月3日" — relative to `now`.
export function relativeTime(iso: string | undefined, now: Date = new Date()): string {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  const diff = (now.getTime() - t.getTime()) / 1000;
  if (diff < 45) return '刚刚';
  if (diff < 3600) return `${Math.max(1, Math.round(diff / 60))} 分钟前`;
  const sameDay = t.toDateString() === now.toDateString();
  if (sameDay || diff < 6 * 3600) return `${Math.round(diff / 3600)} 小时前`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const hm = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
  if (t.toDateString() === yesterday.toDateString()) return `昨天 ${hm}`;
  return `${t.getMonth() + 1}月${t.getDate()}日`;
}

// Token counts in the Chinese way: 9,876 · 1.2 万 · 3.4 亿.
export function tokens(n: number): string {
  if (!Number.isFinite(n)) return '0';
  const abs = Math.abs(n);
  if (abs >= 1e8) return `${trim(n / 1e8)} 亿`;
  if (abs >= 1e4) return `${trim(n / 1e4)} 万`;
  return Math.round(n).toLocaleString('en-US');
}

function trim(v: number): string {
  return v.toFixed(v >= 100 ? 0 : 1).replace(/\.0$/, '');
}

// A mute is running while "mutedUntil" parses and lies in the future.
export function isMuted(settings: Pick<PersistedSettings, 'mutedUntil'> | null, now: Date = new Date()): boolean {
  if (!settings?.mutedUntil) return false;
  const t = Date.parse(settings.mutedUntil);
  return Number.isFinite(t) && t > now.getTime();
}

export function clockTime(iso: string): string {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  return `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
}

// Whole token counts with thousands separators: 1,834,210.
export function exactTokens(n: number): string {
  return Number.isFinite(n) ? Math.round(n).toLocaleString('en-US') : '0';
}

// Money to the cent; a cost above zero that rounds to nothing reads "<0.01".
export function money(n: number, symbol: '$' | '¥'): string {
  if (!Number.isFinite(n) || n === 0) return `${symbol}0.00`;
  if (Math.abs(n) < 0.005) return `<${symbol}0.01`;
  return `${n < 0 ? '-' : ''}${symbol}${Math.abs(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

// A date-time text as local "YYYY-MM-DD HH:MM"; the text itself when it does not parse.
export function localDateTime(iso: string | null | undefined): string {
  if (!iso) return '—';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  const p = (v: number) => String(v).padStart(2, '0');
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}`;
}

// A share of a whole as "42.5%"; "—" for an empty whole.
export function percent(part: number, whole: number): string {
  if (!whole) return '—';
  const v = (part / whole) * 100;
  return `${v >= 99.95 || v === 0 ? v.toFixed(0) : v.toFixed(1)}%`;
}

// "2026 年 12 月" for "2026-12".
export function monthLabel(month: string): string {
  const [y, m] = month.split('-');
  return `${y} 年 ${Number(m)} 月`;
}
