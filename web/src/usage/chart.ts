// The day chart of the usage view: one bar per day (or month), stacked by source, with the
// greatest value marked on the axis. Drawn through the SVG DOM, no markup strings.
import { exactTokens, tokens } from '../format';
import { OTHER_COLOR, sourceColor } from './colors';

const NS = 'http://www.w3.org/2000/svg';
const W = 720;
const H = 190;
const TOP = 18;
const BOTTOM = 22;
const LEFT = 4;

function el<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>, ...children: (Node | string)[]): SVGElementTagNameMap[K] {
  const e = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  for (const c of children) e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return e;
}

export interface ChartInput {
  periods: string[];
  // Per period: the tokens of each source of `sources`, then the rest.
  bars: Map<string, number[]>;
  sources: string[];
  // The period's name in the bar's tooltip, and under the bar when `tick` says so.
  label: (period: string) => string;
  tickLabel: (period: string) => string;
  tick: (period: string, index: number) => boolean;
  highlight?: string;
  onPick?: (period: string) => void;
}

export function usageChart(input: ChartInput): SVGSVGElement {
  const { periods, bars, sources } = input;
  const totals = periods.map((p) => (bars.get(p) ?? []).reduce((a, b) => a + b, 0));
  const max = Math.max(0, ...totals);
  const svg = el('svg', { class: 'usage-chart', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': '每日用量图' });
  const plotH = H - TOP - BOTTOM;
  const slot = (W - LEFT) / Math.max(1, periods.length);
  const barW = Math.max(2, Math.min(28, slot * 0.68));
  svg.appendChild(el('line', { class: 'chart-axis', x1: 0, x2: W, y1: TOP + plotH + 0.5, y2: TOP + plotH + 0.5 }));
  if (max > 0) {
    svg.appendChild(el('line', { class: 'chart-grid', x1: 0, x2: W, y1: TOP + 0.5, y2: TOP + 0.5 }));
    svg.appendChild(el('text', { class: 'chart-max', x: 2, y: TOP - 5 }, `${tokens(max)} tokens`));
  }
  periods.forEach((p, i) => {
    const x = LEFT + i * slot + (slot - barW) / 2;
    const g = el('g', { class: `chart-bar${p === input.highlight ? ' is-current' : ''}`, 'data-period': p });
    g.appendChild(el('title', {}, `${input.label(p)} · ${exactTokens(totals[i])} tokens`));
    // A full-height hit area, so thin bars and empty days can be pointed at too.
    g.appendChild(el('rect', { class: 'chart-hit', x: LEFT + i * slot, y: TOP, width: slot, height: plotH }));
    let y = TOP + plotH;
    const values = bars.get(p) ?? [];
    values.forEach((v, s) => {
      if (v <= 0 || max <= 0) return;
      const h = Math.max(1, (v / max) * plotH);
      y -= h;
      g.appendChild(el('rect', { x, y, width: barW, height: h, rx: Math.min(3, barW / 3), fill: s < sources.length ? sourceColor(sources[s]) : OTHER_COLOR }));
    });
    if (input.tick(p, i)) g.appendChild(el('text', { class: 'chart-tick', x: x + barW / 2, y: H - 6, 'text-anchor': 'middle' }, input.tickLabel(p)));
    if (input.onPick) g.addEventListener('click', () => input.onPick!(p));
    svg.appendChild(g);
  });
  keepTextSize(svg);
  return svg;
}

// The drawing scales with its width; its text should not grow past the size it has at
// the drawing's own width (a maximised window made it half again the body text).
function keepTextSize(svg: SVGSVGElement): void {
  const fit = new ResizeObserver((entries) => {
    const width = entries[entries.length - 1].contentRect.width;
    if (!svg.isConnected) { fit.disconnect(); return; }
    if (width > 0) svg.style.setProperty('--chart-text-scale', String(Math.min(1, W / width)));
  });
  fit.observe(svg);
}
