// Sums of priced usage rows: per day, per month, per source and per model, each with the
// five token counts and the cost. The views show these sums; every figure is the plain sum
// of the rows it stands for, so a reader can add a column up by hand.
import type { DailyUsageRow } from '../contract.generated';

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
  // Set on the one group that sums the models beyond the shown ones: how many it sums.
  rest?: number;
}

// The key of the group that sums the models beyond the shown ones.
export const OTHER_MODELS_KEY = 'other';

export interface UsageSummary {
  total: UsageTotals;
  // Every day (or month) of the range in order, those without usage included.
  periods: Group[];
  bySource: Group[];
  // The models by total tokens, most first (ties by key); past `modelRows` groups, the
  // first `modelRows - 1` and one last group (OTHER_MODELS_KEY) that sums the rest.
  byModel: ModelGroup[];
  // How many distinct models (the no-model group included) the rows hold.
  models: number;
  // Per source, its total tokens in each period, in the order of `periods`.
  sourceTokensPerPeriod: Map<string, number[]>;
  // How many rows were summed.
  rows: number;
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


// The nine figures of UsageTotals, in this order, as one group's stretch of a SumTable.
const FIELDS = 9;

function totalsAt(d: Float64Array, slot: number): UsageTotals {
  const o = slot * FIELDS;
  return {
    inputTokens: d[o], cachedInputTokens: d[o + 1], outputTokens: d[o + 2], reasoningTokens: d[o + 3], totalTokens: d[o + 4],
    usd: d[o + 5], cny: d[o + 6], pricedTokens: d[o + 7], currentReferenceTokens: d[o + 8],
  };
}

// The sums of many groups side by side in one growing array. A month may hold a hundred
// thousand models; one typed array instead of an object per group keeps the pass short
// and the collector out of it.
class SumTable {
  data: Float64Array;
  size = 0;
  constructor(capacity: number) {
    this.data = new Float64Array(Math.max(capacity, 1) * FIELDS);
  }
  // A new group, all zero; its slot.
  push(): number {
    if ((this.size + 1) * FIELDS > this.data.length) {
      const grown = new Float64Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    return this.size++;
  }
  add(slot: number, v: Float64Array): void {
    const d = this.data;
    const o = slot * FIELDS;
    for (let i = 0; i < FIELDS; i++) d[o + i] += v[i];
  }
}

function byTokens(a: Group, b: Group): number {
  return b.totals.totalTokens - a.totals.totalTokens || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
}

// Sums rows over the given periods: days of one month when `periods` are dates, months
// when they are "YYYY-MM" texts (a row belongs to the period its date starts with).
// Rows outside every period are left out. One pass over the rows; only the model groups
// that are shown (`modelRows`, all by default) are made and ordered.
export function summarize(rows: DailyUsageRow[], periods: string[], modelRows = Infinity): UsageSummary {
  const keyLength = periods[0]?.length ?? 10;
  const periodSlot = new Map<string, number>(periods.map((p, i) => [p, i]));
  // A row's date text to its period's slot, -1 for none: a month holds few dates.
  const dateSlot = new Map<string, number>();
  const periodSums = new SumTable(periods.length);
  for (const _ of periods) periodSums.push();
  const total = new SumTable(1);
  total.push();
  const sourceSlot = new Map<string, number>();
  const sourceNames: string[] = [];
  const sourceSums = new SumTable(8);
  const sourcePeriodTokens: Float64Array[] = [];
  // Rows without a model form their own group (the null key), apart from any named model;
  // a model's sources are its first one and, rarely, a list of the others.
  const modelSlot = new Map<string | null, number>();
  const modelNames: (string | null)[] = [];
  const firstSource: string[] = [];
  const moreSources = new Map<number, string[]>();
  const modelSums = new SumTable(1024);
  const v = new Float64Array(FIELDS);
  let count = 0;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    const date = r.date;
    if (typeof date !== 'string') continue;
    let p = dateSlot.get(date);
    if (p === undefined) {
      p = periodSlot.get(date.slice(0, keyLength)) ?? -1;
      dateSlot.set(date, p);
    }
    if (p < 0) continue;
    count++;
    v[0] = num(r.inputTokens);
    v[1] = num(r.cachedInputTokens);
    v[2] = num(r.outputTokens);
    v[3] = num(r.reasoningTokens);
    v[4] = num(r.totalTokens);
    const cost = r.cost;
    v[5] = cost ? num(cost.usd) : 0;
    v[6] = cost ? num(cost.cny) : 0;
    v[7] = cost ? num(cost.pricedTokens) : 0;
    v[8] = cost ? num(cost.currentReferenceTokens) : 0;
    total.add(0, v);
    periodSums.add(p, v);

    const source = String(r.source);
    let s = sourceSlot.get(source);
    if (s === undefined) {
      s = sourceSums.push();
      sourceSlot.set(source, s);
      sourceNames.push(source);
      sourcePeriodTokens.push(new Float64Array(periods.length));
    }
    sourceSums.add(s, v);
    sourcePeriodTokens[s][p] += v[4];

    const model = r.model === null || r.model === undefined ? null : String(r.model);
    let m = modelSlot.get(model);
    if (m === undefined) {
      m = modelSums.push();
      modelSlot.set(model, m);
      modelNames.push(model);
      firstSource.push(source);
    } else if (firstSource[m] !== source) {
      const more = moreSources.get(m);
      if (!more) moreSources.set(m, [source]);
      else if (!more.includes(source)) more.push(source);
    }
    modelSums.add(m, v);
  }

  const bySource = sourceNames.map((key, s) => ({ key, totals: totalsAt(sourceSums.data, s) })).sort(byTokens);
  const sourceTokensPerPeriod = new Map<string, number[]>(sourceNames.map((key, s) => [key, Array.from(sourcePeriodTokens[s])]));
  return {
    total: totalsAt(total.data, 0),
    periods: periods.map((key, p) => ({ key, totals: totalsAt(periodSums.data, p) })),
    bySource,
    byModel: shownModels(modelSums, modelNames, firstSource, moreSources, modelRows),
    models: modelSums.size,
    sourceTokensPerPeriod,
    rows: count,
  };
}

// The model groups in order, at most `limit`: past it, the first `limit - 1` by the order
// of byTokens and one group that sums all the others. Only the kept groups are ordered.
function shownModels(sums: SumTable, names: (string | null)[], firstSource: string[], moreSources: Map<number, string[]>,
                     limit: number): ModelGroup[] {
  const d = sums.data;
  const keyOf = (m: number) => names[m] ?? NO_MODEL_KEY;
  // True when group a comes before group b.
  const before = (a: number, b: number) => {
    const ta = d[a * FIELDS + 4], tb = d[b * FIELDS + 4];
    return ta !== tb ? ta > tb : keyOf(a) < keyOf(b);
  };
  const n = sums.size;
  const keep = n <= limit ? n : Math.max(limit - 1, 0);
  // The best `keep` slots, in order; a slot enters only when it beats the last kept one.
  const top: number[] = [];
  for (let m = 0; m < n && keep > 0; m++) {
    if (top.length === keep && !before(m, top[keep - 1])) continue;
    if (top.length === keep) top.pop();
    let at = top.length;
    while (at > 0 && before(m, top[at - 1])) at--;
    top.splice(at, 0, m);
  }
  const group = (m: number): ModelGroup => {
    const more = moreSources.get(m);
    return {
      key: keyOf(m), model: names[m], sources: more ? [firstSource[m], ...more].sort() : [firstSource[m]], totals: totalsAt(d, m),
    };
  };
  const shown = top.map(group);
  if (keep === n) return shown;
  const kept = new Uint8Array(n);
  for (const m of top) kept[m] = 1;
  const rest = new SumTable(1);
  rest.push();
  const one = new Float64Array(FIELDS);
  for (let m = 0; m < n; m++) {
    if (kept[m]) continue;
    one.set(d.subarray(m * FIELDS, m * FIELDS + FIELDS));
    rest.add(0, one);
  }
  shown.push({ key: OTHER_MODELS_KEY, model: null, sources: [], totals: totalsAt(rest.data, 0), rest: n - keep });
  return shown;
}

// Per period, the total tokens of each of the given sources (the rest in a last slot),
// for the stacked day chart.
export function tokensBySourcePerPeriod(summary: UsageSummary, sources: string[]): Map<string, number[]> {
  const out = new Map<string, number[]>(summary.periods.map((g) => [g.key, new Array(sources.length + 1).fill(0)]));
  for (const [source, perPeriod] of summary.sourceTokensPerPeriod) {
    const slot = sources.indexOf(source);
    summary.periods.forEach((g, p) => { out.get(g.key)![slot < 0 ? sources.length : slot] += perPeriod[p]; });
  }
  return out;
}
