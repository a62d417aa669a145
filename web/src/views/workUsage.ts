// The monthly Codex work usage: a month picker, the state of the last answer (signed out,
// switched off, cached, failed) and the month's days as a bar chart.
import { errorText, invoke } from '../bridge';
import { h, replace } from '../dom';
import { monthLabel } from '../format';
import { applyTheme, initialTheme } from '../theme';
import type { WorkUsage } from '../contract.generated';

function currentMonth(now = new Date()): string {
  return `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}`;
}

// The months the picker offers, newest first: this one and the 35 before it.
const PICKER_MONTHS = 36;

function pickerMonths(now = new Date()): string[] {
  const out: string[] = [];
  for (let i = 0; i < PICKER_MONTHS; i++) out.push(currentMonth(new Date(now.getFullYear(), now.getMonth() - i, 1)));
  return out;
}

function formatValue(value: number, units: string | null): string {
  const n = Number.isInteger(value) ? String(value) : value.toFixed(2);
  return units === 'percent' ? `${n}%` : units === 'credits' ? `${n} credits` : n;
}

function daysOfMonth(month: string): number {
  const [y, m] = month.split('-').map(Number);
  return new Date(y, m, 0).getDate();
}

// One bar per calendar day of the month; days without a figure stay empty.
function chart(month: string, usage: WorkUsage): HTMLElement {
  const byDay = new Map(usage.days.map((d) => [Number(d.date.slice(8, 10)), d]));
  const max = Math.max(0, ...usage.days.map((d) => d.value));
  const bars = [];
  for (let day = 1; day <= daysOfMonth(month); day++) {
    const d = byDay.get(day);
    const pct = d && max > 0 ? Math.max(2, Math.round((d.value / max) * 100)) : 0;
    // Heights go through the style object: the page's policy refuses style attributes.
    const bar = h('div', { class: 'wu-bar', data: d ? { value: String(d.value) } : {} });
    bar.style.height = `${pct}%`;
    bars.push(h('div', { class: 'wu-col', data: { day: String(day) }, title: d ? `${d.date} · ${formatValue(d.value, usage.units)}` : '' },
      bar, h('div', { class: 'wu-day' }, day === 1 || day % 5 === 0 ? String(day) : '')));
  }
  return h('div', { class: 'wu-chart', role: 'img', attrs: { 'aria-label': '每日 Work 用量' } }, ...bars);
}

function summary(usage: WorkUsage): HTMLElement {
  const total = usage.days.reduce((s, d) => s + d.value, 0);
  return h('div', { class: 'wu-summary' },
    h('span', { class: 'wu-total' }, usage.days.length ? formatValue(total, usage.units) : '—'),
    usage.syncedAt ? h('span', { class: 'wu-synced' }, `同步于 ${new Date(usage.syncedAt).toLocaleString()}`) : null);
}

export function mountWorkUsage(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-work-usage');
  // A list of months written as the usage section writes them (the native month box reads
  // "2026年12月").
  const picker = h('select', { class: 'select wu-month', attrs: { 'aria-label': '月份' } },
    ...pickerMonths().map((m) => h('option', { attrs: { value: m } }, monthLabel(m))));
  const refresh = h('button', { class: 'wu-refresh', type: 'button' }, '刷新');
  const status = h('div', { class: 'wu-status', role: 'status' });
  const body = h('div', { class: 'wu-body' });
  let generation = 0;

  async function load(force: boolean): Promise<void> {
    const month = picker.value;
    if (!month) return;
    const mine = ++generation;
    status.dataset.state = 'loading';
    replace(status, '正在读取…');
    refresh.disabled = true;
    try {
      const usage = await invoke('codex_work_usage_month', { month, refresh: force });
      if (mine !== generation) return;
      status.dataset.state = usage.state;
      replace(status, usage.message);
      const showData = usage.state === 'ready' || usage.state === 'cached' || usage.days.length > 0;
      replace(body, ...(showData ? [summary(usage), chart(month, usage)] : []));
    } catch (err) {
      if (mine !== generation) return;
      status.dataset.state = 'error';
      replace(status, errorText(err));
      replace(body);
    } finally {
      if (mine === generation) refresh.disabled = false;
    }
  }

  picker.addEventListener('change', () => void load(false));
  refresh.addEventListener('click', () => void load(true));
  root.appendChild(h('div', { class: 'work-usage' },
    h('div', { class: 'wu-head' }, h('div', { class: 'wu-title' }, 'Codex Work 用量'), picker, refresh),
    status, body));
  void load(false);
}
