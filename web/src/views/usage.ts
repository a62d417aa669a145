// The usage view, a section of the settings window: one month (or the last 12 months) of
// priced usage with its day chart, the sums per day or month, per source and per model,
// the price catalogue's status with a refresh, the collection status of every source, and
// a share image. It follows "usage-updated", "pricing-updated" and "usage-status-updated"
// while it is shown and reads again when it is shown after a change.
import { debugLog, errorText, invoke, listen } from '../bridge';
import { h, replace } from '../dom';
import { exactTokens, localDateTime, money, monthLabel, percent, sourceInfo } from '../format';
import type { PricedUsageMonths, PricingStatus, UsageStatusItem } from '../contract.generated';
import { usageChart } from '../usage/chart';
import { sourceColor } from '../usage/colors';
import {
  daysInMonth, monthOf, OTHER_MODELS_KEY, recentMonths, summarize, tokensBySourcePerPeriod, type Group, type ModelGroup,
  type UsageSummary, type UsageTotals,
} from '../usage/model';
import { drawShareImage, pngBytes } from '../usage/shareImage';

const YEAR = 'last-12';
const MODEL_ROWS = 30;
const CHART_SOURCES = 5;
// A load slower than this is written to the application log.
const SLOW_LOAD_MS = 200;

const STATE_WORD: Record<string, { text: string; badge: string }> = {
  watching: { text: '采集中', badge: 'badge-ok' },
  partial: { text: '部分可用', badge: 'badge-warn' },
  error: { text: '出错', badge: 'badge-err' },
  missing: { text: '未找到', badge: 'badge-off' },
  unavailable: { text: '不可用', badge: 'badge-off' },
  unsupported: { text: '不支持', badge: 'badge-off' },
  starting: { text: '准备中', badge: 'badge-note' },
};

export interface UsageView {
  element: HTMLElement;
  // The section became visible (true) or was left (false).
  setActive(active: boolean): void;
}

interface Loaded {
  selection: string;
  months: string[];
  reply: PricedUsageMonths;
}

// A path that wraps after its separators, not inside a name ("…-12.pn/g").
function pathWithBreaks(path: string): Node[] {
  return path.split(/(?<=\/)/).flatMap((part, i) => (i === 0 ? [document.createTextNode(part)] : [h('wbr'), document.createTextNode(part)]));
}

function selectionMonths(selection: string, current: string): string[] {
  return selection === YEAR ? recentMonths(current, 12).reverse() : [selection];
}

export function mountUsage(): UsageView {
  const element = h('div', { class: 'usage' });
  const current = monthOf(new Date());
  let selection = current;
  let active = false;
  let loaded: Loaded | null = null;
  let loadError: string | null = null;
  let loading = false;
  // A change arrived while a load ran (or while hidden): read again afterwards.
  let stale = true;
  let statusStale = true;
  let pricing: PricingStatus | null = null;
  let refreshing = false;
  let refreshError: string | null = null;
  let statuses: UsageStatusItem[] | null = null;
  let statusError: string | null = null;
  let share: { busy: boolean; path: string | null; error: string | null; canvas: HTMLCanvasElement | null } = { busy: false, path: null, error: null, canvas: null };
  const logged = new Set<string>();
  let workUsageError: string | null = null;

  async function loadRows(): Promise<void> {
    if (loading) { stale = true; return; }
    loading = true;
    stale = false;
    const want = selection;
    const months = selectionMonths(want, current);
    const started = performance.now();
    try {
      const reply = await invoke('priced_usage_months', { months });
      const fetched = performance.now();
      if (want === selection) {
        loaded = { selection: want, months, reply };
        pricing = reply.pricing;
        loadError = null;
        viewData(loaded);
        const summedAt = performance.now();
        render();
        // The figures reach the log when a selection is first shown and when a load is slow.
        requestAnimationFrame(() => {
          const drawn = performance.now();
          if (!logged.has(want) || drawn - started >= SLOW_LOAD_MS) {
            logged.add(want);
            debugLog(`usage view ${months.join(',')}: ${reply.rows.length} rows, reply ${Math.round(fetched - started)} ms, sums ${Math.round(summedAt - fetched)} ms, drawn ${Math.round(drawn - summedAt)} ms`);
          }
        });
      }
    } catch (err) {
      if (want === selection) { loadError = errorText(err); render(); }
    } finally {
      loading = false;
    }
    if ((stale || want !== selection) && active) void loadRows();
  }

  async function loadStatus(): Promise<void> {
    statusStale = false;
    try {
      statuses = await invoke('usage_collection_status');
      statusError = null;
    } catch (err) {
      statusError = errorText(err);
    }
    render();
  }

  async function refreshPricing(): Promise<void> {
    refreshing = true;
    refreshError = null;
    render();
    try {
      pricing = await invoke('refresh_pricing');
    } catch (err) {
      refreshError = errorText(err);
    }
    refreshing = false;
    render();
  }

  function choose(next: string): void {
    if (next === selection) return;
    selection = next;
    share = { busy: false, path: null, error: null, canvas: null };
    render();
    void loadRows();
  }

  // ---- share image ---------------------------------------------------------------

  async function saveShareImage(view: ViewData): Promise<void> {
    share = { busy: true, path: null, error: null, canvas: null };
    render();
    try {
      const canvas = await drawShareImage({
        title: view.title, summary: view.summary, bars: view.bars, sources: view.chartSources,
        tickLabel: view.tickLabel, footer: `生成于 ${localDateTime(new Date().toISOString())}`,
      });
      const bytes = await pngBytes(canvas);
      const name = view.months.length === 1 ? `quillmoth-usage-${view.months[0]}.png` : `quillmoth-usage-${view.months[0]}-${view.months[view.months.length - 1]}.png`;
      const path = await invoke('save_usage_share_image', { fileName: name, bytes: Array.from(bytes) });
      share = { busy: false, path, error: null, canvas };
    } catch (err) {
      share = { busy: false, path: null, error: errorText(err), canvas: null };
    }
    render();
  }

  function revealShareImage(path: string): void {
    invoke('plugin:opener|reveal_item_in_dir', { paths: [path] }).catch((err) => {
      share = { ...share, error: errorText(err) };
      render();
    });
  }

  // ---- building blocks -------------------------------------------------------------

  interface ViewData {
    title: string;
    months: string[];
    summary: UsageSummary;
    bars: Map<string, number[]>;
    chartSources: string[];
    periodLabel: (p: string) => string;
    tickLabel: (p: string) => string;
  }

  // The sums of the shown reply, made once per reply: the view is drawn again on every
  // status or price change, and a month may hold a hundred thousand rows.
  let summed: { loaded: Loaded; view: ViewData } | null = null;

  function viewData(l: Loaded): ViewData {
    if (summed?.loaded !== l) summed = { loaded: l, view: sumUp(l) };
    return summed.view;
  }

  function sumUp(l: Loaded): ViewData {
    const year = l.selection === YEAR;
    const periods = year ? l.months : daysInMonth(l.selection);
    const summary = summarize(l.reply.rows, periods, MODEL_ROWS);
    const chartSources = summary.bySource.slice(0, CHART_SOURCES).map((g) => g.key);
    return {
      title: year ? `${monthLabel(l.months[0])} – ${monthLabel(l.months[l.months.length - 1])}` : monthLabel(l.selection),
      months: l.months,
      summary,
      bars: tokensBySourcePerPeriod(summary, chartSources),
      chartSources,
      periodLabel: year ? monthLabel : (p) => `${Number(p.slice(5, 7))} 月 ${Number(p.slice(8))} 日`,
      tickLabel: year ? (p) => `${Number(p.slice(5))}月` : (p) => String(Number(p.slice(8))),
    };
  }

  const COLUMNS = ['输入', '缓存输入', '输出', '推理', '总计', '美元', '人民币'];

  function cells(t: UsageTotals): HTMLElement[] {
    return [
      h('td', { class: 'num', data: { col: 'input' } }, exactTokens(t.inputTokens)),
      h('td', { class: 'num', data: { col: 'cached' } }, exactTokens(t.cachedInputTokens)),
      h('td', { class: 'num', data: { col: 'output' } }, exactTokens(t.outputTokens)),
      h('td', { class: 'num', data: { col: 'reasoning' } }, exactTokens(t.reasoningTokens)),
      h('td', { class: 'num strong', data: { col: 'total' } }, exactTokens(t.totalTokens)),
      h('td', { class: 'num', data: { col: 'usd' } }, money(t.usd, '$')),
      h('td', { class: 'num', data: { col: 'cny' } }, money(t.cny, '¥')),
    ];
  }

  function table(key: string, head: string, rows: { label: Node | string; totals: UsageTotals; key: string; extra?: string }[], total: UsageTotals | null): HTMLElement {
    return h('div', { class: 'table-scroll' },
      h('table', { class: 'usage-table', data: { table: key } },
        h('thead', null, h('tr', null, h('th', null, head), ...COLUMNS.map((c) => h('th', { class: 'num' }, c)))),
        h('tbody', null, ...rows.map((r) => h('tr', { data: { key: r.key }, class: r.extra ?? '' }, h('th', { class: 'row-name' }, r.label), ...cells(r.totals)))),
        total ? h('tfoot', null, h('tr', { data: { key: 'total' } }, h('th', null, '合计'), ...cells(total))) : null));
  }

  function swatch(source: string): HTMLElement {
    const dot = h('span', { class: 'swatch' });
    dot.style.background = sourceColor(source);
    return dot;
  }

  function sourceLabel(source: string): HTMLElement {
    return h('span', { class: 'legend-name' }, swatch(source), sourceInfo(source).name);
  }

  function summaryCards(view: ViewData, p: PricingStatus | null): HTMLElement {
    const t = view.summary.total;
    return h('div', { class: 'usage-cards' },
      h('div', { class: 'usage-card usage-card-main' },
        h('div', { class: 'card-label' }, '总 tokens'),
        h('div', { class: 'big-number', data: { key: 'totalTokens' } }, exactTokens(t.totalTokens)),
        h('div', { class: 'kv-row' },
          h('span', null, '输入 ', h('b', { data: { key: 'inputTokens' } }, exactTokens(t.inputTokens))),
          h('span', null, '缓存 ', h('b', { data: { key: 'cachedInputTokens' } }, exactTokens(t.cachedInputTokens))),
          h('span', null, '输出 ', h('b', { data: { key: 'outputTokens' } }, exactTokens(t.outputTokens))),
          h('span', null, '推理 ', h('b', { data: { key: 'reasoningTokens' } }, exactTokens(t.reasoningTokens))))),
      h('div', { class: 'usage-card' },
        h('div', { class: 'card-label' }, '费用'),
        h('div', { class: 'big-number', data: { key: 'usd' } }, money(t.usd, '$')),
        h('div', { class: 'kv-row' }, h('span', null, '约 ', h('b', { data: { key: 'cny' } }, money(t.cny, '¥'))),
          p?.usdCny ? h('span', { class: 'muted' }, `汇率 ${p.usdCny}`) : null)),
      h('div', { class: 'usage-card' },
        h('div', { class: 'card-label' }, '已计价'),
        h('div', { class: 'big-number', data: { key: 'pricedShare' } }, percent(t.pricedTokens, t.totalTokens)),
        h('div', { class: 'kv-row' },
          t.currentReferenceTokens > 0
            ? h('span', { data: { key: 'referenceTokens' } }, `其中 ${exactTokens(t.currentReferenceTokens)} tokens 按当前参考价`)
            : h('span', { class: 'muted' }, t.totalTokens > 0 && t.pricedTokens === 0 ? '暂无价格，未计入费用' : t.totalTokens > t.pricedTokens ? '部分模型暂无价格' : '全部按记录时的价格'))));
  }

  function pricingCard(): HTMLElement {
    const p = pricing;
    const rows: [string, string, string][] = p
      ? [
          ['价格表版本', p.version === null ? '—' : String(p.version), 'version'],
          ['价格表更新于', localDateTime(p.updatedAt), 'updatedAt'],
          ['上次检查', localDateTime(p.lastCheckedAt), 'lastCheckedAt'],
          ['下次检查', localDateTime(p.nextCheckAt), 'nextCheckAt'],
          ['美元兑人民币', p.usdCny === null ? '—' : `${p.usdCny}${p.fxAsOf ? `（${p.fxAsOf}）` : ''}`, 'usdCny'],
        ]
      : [];
    const refresh = h('button', { class: 'btn btn-small', data: { key: 'refreshPricing' }, on: { click: () => void refreshPricing() } }, refreshing ? '检查中…' : '立即检查');
    refresh.disabled = refreshing;
    return h('section', { class: 'settings-card pricing-card' },
      h('h2', null, '价格', p ? h('span', { class: `badge ${p.stale ? 'badge-warn' : 'badge-ok'}`, data: { key: 'stale' } }, p.stale ? '待更新' : '最新') : null, refresh),
      p
        ? h('div', { class: 'info-grid' }, ...rows.flatMap(([label, value, key]) => [h('div', { class: 'info-label' }, label), h('div', { data: { key } }, value)]))
        : h('div', { class: 'muted' }, '正在读取价格状态…'),
      p?.error ? h('div', { class: 'error-text', data: { key: 'pricingError' } }, p.error) : null,
      refreshError ? h('div', { class: 'error-text', data: { key: 'refreshError' } }, refreshError) : null);
  }

  function statusCard(): HTMLElement {
    return h('section', { class: 'settings-card status-card' },
      h('h2', null, '采集状态'),
      statusError ? h('div', { class: 'error-text' }, statusError) : null,
      statuses
        ? h('ul', { class: 'status-list' }, ...statuses.map((s) => {
            const word = STATE_WORD[s.state] ?? { text: s.state, badge: 'badge' };
            return h('li', { class: 'status-item', data: { source: s.source, state: s.state } },
              h('span', { class: `src src-${s.source}` }, sourceInfo(s.source).short),
              h('div', { class: 'status-main' },
                h('div', { class: 'status-name' }, sourceInfo(s.source).name, h('span', { class: `badge ${word.badge}` }, word.text)),
                h('div', { class: 'status-message' }, s.message)),
              h('span', { class: 'status-time muted', title: s.checkedAt }, localDateTime(s.checkedAt)));
          }))
        : statusError ? null : h('div', { class: 'muted' }, '正在读取…'));
  }

  function shareBox(view: ViewData): HTMLElement {
    const button = h('button', { class: 'btn', data: { key: 'share' }, on: { click: () => void saveShareImage(view) } }, share.busy ? '正在保存…' : '保存分享图片');
    button.disabled = share.busy || view.summary.rows === 0;
    return h('div', { class: 'share' }, button,
      share.path
        ? h('div', { class: 'share-result', data: { key: 'shareResult' } },
            share.canvas ? h('div', { class: 'share-preview' }, share.canvas) : null,
            h('div', { class: 'share-text' },
              h('div', null, '已保存到'),
              h('div', { class: 'mono share-path', data: { key: 'sharePath' } }, ...pathWithBreaks(share.path)),
              h('button', { class: 'btn btn-small', data: { key: 'revealShare' }, on: { click: () => revealShareImage(share.path!) } }, '打开所在文件夹')))
        : null,
      share.error ? h('div', { class: 'error-text', data: { key: 'shareError' } }, share.error) : null);
  }

  function detail(view: ViewData): HTMLElement[] {
    const s = view.summary;
    const year = view.months.length > 1;
    if (s.rows === 0) {
      return [h('div', { class: 'settings-card usage-empty', data: { key: 'empty' } },
        h('div', { class: 'empty-title' }, year ? '近 12 个月还没有用量记录' : '这个月还没有用量记录'),
        h('div', { class: 'empty-sub' }, '编程助手产生用量后，会在这里按天汇总。'))];
    }
    const periods = year ? s.periods : s.periods.filter((g) => g.totals.totalTokens || g.totals.inputTokens || g.totals.outputTokens);
    const modelLabel = (m: ModelGroup) => m.key === OTHER_MODELS_KEY && m.rest
      ? `其他 ${m.rest} 个模型`
      : h('span', null, m.model ?? '未知模型', h('span', { class: 'row-sub' }, m.sources.map((x) => sourceInfo(x).name).join('、')));
    return [
      h('section', { class: 'settings-card chart-card' },
        h('h2', null, year ? '每月用量' : '每日用量',
          h('span', { class: 'legend' }, ...view.chartSources.map((src) => h('span', { class: 'legend-item' }, swatch(src), sourceInfo(src).name)))),
        usageChart({
          periods: s.periods.map((g) => g.key), bars: view.bars, sources: view.chartSources,
          label: view.periodLabel, tickLabel: view.tickLabel,
          tick: (_p, i) => year || i === 0 || (i + 1) % 5 === 0 || i === s.periods.length - 1,
          highlight: year ? current : todayKey(),
          onPick: year ? (p) => choose(p) : undefined,
        })),
      h('section', { class: 'settings-card' }, h('h2', null, year ? '按月' : '按天'),
        table(year ? 'months' : 'days', year ? '月份' : '日期', periods.map((g: Group) => ({ key: g.key, label: view.periodLabel(g.key), totals: g.totals })), s.total)),
      h('section', { class: 'settings-card' }, h('h2', null, '按来源'),
        table('sources', '来源', s.bySource.map((g) => ({ key: g.key, label: sourceLabel(g.key), totals: g.totals })), s.total)),
      h('section', { class: 'settings-card' }, h('h2', null, '按模型'),
        table('models', '模型', s.byModel.map((m) => ({ key: m.key, label: modelLabel(m), totals: m.totals })), s.total)),
    ];
  }

  function todayKey(): string {
    const d = new Date();
    return `${monthOf(d)}-${String(d.getDate()).padStart(2, '0')}`;
  }

  function picker(): HTMLElement {
    const select = h('select', { class: 'select', data: { key: 'month' }, attrs: { 'aria-label': '月份' } },
      ...recentMonths(current, 12).map((m) => {
        const o = h('option', { attrs: { value: m } }, m === current ? `${monthLabel(m)}（本月）` : monthLabel(m));
        o.selected = m === selection;
        return o;
      }),
      (() => { const o = h('option', { attrs: { value: YEAR } }, '近 12 个月'); o.selected = selection === YEAR; return o; })());
    select.addEventListener('change', () => choose(select.value));
    return select;
  }

  // The Codex work usage of the month has a window of its own.
  function workUsageLink(): HTMLElement {
    return h('div', { class: 'usage-work' },
      h('button', {
        class: 'btn btn-small', data: { key: 'openWorkUsage' },
        on: {
          click: () => {
            const hadError = workUsageError !== null;
            workUsageError = null;
            invoke('open_work_usage').then(() => { if (hadError) render(); }, (err) => { workUsageError = errorText(err); render(); });
          },
        },
      // No trailing ellipsis: in CJK type it reads as a label cut off.
      }, '查看 Codex Work 用量'),
      workUsageError ? h('div', { class: 'error-text', data: { key: 'workUsageError' } }, workUsageError) : null);
  }

  function render(): void {
    if (!active) return;
    const shown = loaded && loaded.selection === selection ? loaded : null;
    const view = shown ? viewData(shown) : null;
    const body: (HTMLElement | null)[] = [];
    if (loadError) body.push(h('div', { class: 'banner banner-error', data: { key: 'loadError' } }, loadError));
    if (view) {
      if (pricing && pricing.version === null) {
        body.push(h('div', { class: 'banner', data: { key: 'noCatalog' } }, '还没有可用的价格表，费用暂按 0 计。'));
      }
      body.push(summaryCards(view, pricing), ...detail(view));
    } else if (!loadError) {
      body.push(h('div', { class: 'loading' }, '正在读取用量…'));
    }
    const scroller = element.closest('.settings-content');
    const top = scroller?.scrollTop ?? 0;
    replace(element,
      h('div', { class: 'usage-toolbar' }, picker(), workUsageLink(), view ? h('div', { class: 'usage-title', data: { key: 'title' } }, view.title) : null, view ? shareBox(view) : null),
      ...body,
      h('div', { class: 'usage-meta' }, pricingCard(), statusCard()));
    if (scroller) scroller.scrollTop = top;
  }

  // The subscriptions live as long as the window; a change while hidden is read on return.
  // The first reads wait for them, so no change between a read and its subscription is lost.
  const subscribed = Promise.all([
    listen('usage-updated', () => { stale = true; if (active) void loadRows(); }),
    listen('pricing-updated', () => { stale = true; if (active) void loadRows(); }),
    listen('usage-status-updated', () => { statusStale = true; if (active) void loadStatus(); }),
  ]);

  return {
    element,
    setActive(on: boolean): void {
      active = on;
      if (!on) return;
      render();
      void subscribed.then(() => {
        if (!active) return;
        if (stale || !loaded) void loadRows();
        if (statusStale || !statuses) void loadStatus();
      });
    },
  };
}
