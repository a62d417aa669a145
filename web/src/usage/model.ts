// Sums of priced usage rows: per day, per month, per source and per model, each with the
// five token counts and the cost. The views show these sums; every figure is the plain sum
// of the rows it stands for, so a reader can add a column up by hand.
import type { DailyUsageRow } from '../types';

export interface UsageTotals {
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningTokens: number;
  totalTokens: number;
  usd: number;
  cny: number;
  pricedTokens: number;
  currentReferenceTokens: number;
}

export interface Group {
  key: string;
  totals: UsageTotals;
}

// The key of the group of rows without a model.
export const NO_MODEL_KEY = '∅';

export interface ModelGroup extends Group {
  model: string | null;
  sources: string[];
}

export interface UsageSummary {
  total: UsageTotals;
  // Every day (or month) of the range in order, those without usage included.
  periods: Group[];
  bySource: Group[];
  byModel: ModelGroup[];
  // How many rows were summed.
  rows: number;
}

export function zeroTotals(): UsageTotals {
  return {
    inputTokens: 0, cachedInputTokens: 0, outputTokens: 0, reasoningTokens: 0, totalTokens: 0,
    usd: 0, cny: 0, pricedTokens: 0, currentReferenceTokens: 0,
  };
}

function addRow(t: UsageTotals, r: DailyUsageRow): void {
  t.inputTokens += num(r.inputTokens);
  t.cachedInputTokens += num(r.cachedInputTokens);
  t.outputTokens += num(r.outputTokens);
  t.reasoningTokens += num(r.reasoningTokens);
  t.totalTokens += num(r.totalTokens);
  if (r.cost) {
    t.usd += num(r.cost.usd);
    t.cny += num(r.cost.cny);
    t.pricedTokens += num(r.cost.pricedTokens);
    t.currentReferenceTokens += num(r.cost.currentReferenceTokens);
  }
}

export function addTotals(into: UsageTotals, t: UsageTotals): void {
  for (const k of Object.keys(into) as (keyof UsageTotals)[]) into[k] += t[k];
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// "YYYY-MM" of a local date.
export function monthOf(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
}

// "YYYY-MM-DD" of a local date, the form of the rows' dates.
export function dateOf(d: Date): string {
  return `${monthOf(d)}-${String(d.getDate()).padStart(2, '0')}`;
}

// The month `back` months before the given one ("YYYY-MM").
export function shiftMonth(month: string, back: number): string {
  const [y, m] = month.split('-').map(Number);
  const d = new Date(y, m - 1 - back, 1);
  return monthOf(d);
}

// The last `count` months up to and including `latest`, newest first.
export function recentMonths(latest: string, count: number): string[] {
  return Array.from({ length: count }, (_, i) => shiftMonth(latest, i));
}

export function daysInMonth(month: string): string[] {
  const [y, m] = month.split('-').map(Number);
  const n = new Date(y, m, 0).getDate();
  return Array.from({ length: n }, (_, i) => `${month}-${String(i + 1).padStart(2, '0')}`);
}

// Sums rows over the given periods: days of one month when `periods` are dates, months
// when they are "YYYY-MM" texts (a row belongs to the period its date starts with).
// Rows outside every period are left out.
export function summarize(rows: DailyUsageRow[], periods: string[]): UsageSummary {
  const keyLength = periods[0]?.length ?? 10;
  const periodTotals = new Map<string, UsageTotals>(periods.map((p) => [p, zeroTotals()]));
  const sources = new Map<string, UsageTotals>();
  // Rows without a model form their own group (the null key), apart from any named model.
  // A month may hold a hundred thousand models: each group is made once, in its final
  // form, and its sources are a short list rather than a set of their own.
  const models = new Map<string | null, ModelGroup>();
  const byModel: ModelGroup[] = [];
  const total = zeroTotals();
  let count = 0;
  for (const r of rows) {
    const period = periodTotals.get(typeof r.date === 'string' ? r.date.slice(0, keyLength) : '');
    if (!period) continue;
    count++;
    addRow(period, r);
    addRow(total, r);
    const source = String(r.source);
    let s = sources.get(source);
    if (!s) sources.set(source, (s = zeroTotals()));
    addRow(s, r);
    const model = r.model === null || r.model === undefined ? null : String(r.model);
    let m = models.get(model);
    if (!m) {
      m = { key: model ?? NO_MODEL_KEY, model, sources: [source], totals: zeroTotals() };
      models.set(model, m);
      byModel.push(m);
    } else if (!m.sources.includes(source)) {
      m.sources.push(source);
    }
    addRow(m.totals, r);
  }
  for (const m of byModel) if (m.sources.length > 1) m.sources.sort();
  const byTokens = (a: Group, b: Group) => b.totals.totalTokens - a.totals.totalTokens || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
  return {
    total,
    periods: periods.map((p) => ({ key: p, totals: periodTotals.get(p)! })),
    bySource: [...sources].map(([key, totals]) => ({ key, totals })).sort(byTokens),
    byModel: byModel.sort(byTokens),
    rows: count,
  };
}

// Per period, the total tokens of each of the given sources (the rest under "other"),
// for the stacked day chart.
export function tokensBySourcePerPeriod(rows: DailyUsageRow[], periods: string[], sources: string[]): Map<string, number[]> {
  const keyLength = periods[0]?.length ?? 10;
  const slots = new Map(sources.map((s, i) => [s, i]));
  const out = new Map<string, number[]>(periods.map((p) => [p, new Array(sources.length + 1).fill(0)]));
  for (const r of rows) {
    const bars = out.get(typeof r.date === 'string' ? r.date.slice(0, keyLength) : '');
    if (!bars) continue;
    bars[slots.get(String(r.source)) ?? sources.length] += num(r.totalTokens);
  }
  return out;
}

// Keeps the first `limit` groups and sums the rest into one, so the list still adds up.
export function capGroups<G extends Group>(groups: G[], limit: number, rest: (count: number, totals: UsageTotals) => G): G[] {
  if (groups.length <= limit) return groups;
  const kept = groups.slice(0, limit - 1);
  const totals = zeroTotals();
  for (const g of groups.slice(limit - 1)) addTotals(totals, g.totals);
  return [...kept, rest(groups.length - kept.length, totals)];
}
