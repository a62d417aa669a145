// The share image of a month's (or a year's) usage, drawn on a canvas: the total tokens and
// cost, the four token kinds, the day chart stacked by source, the top models and sources.
import { exactTokens, money, percent, sourceInfo, tokens } from '../format';
import { OTHER_COLOR, sourceColor } from './colors';
import type { UsageSummary } from './model';

export const SHARE_WIDTH = 1200;
export const SHARE_HEIGHT = 675;
const FONT = '"Quillmoth Sans", "Noto Sans CJK SC", sans-serif';

export interface ShareInput {
  title: string;
  summary: UsageSummary;
  // Per period: the tokens of each source of `sources`, then the rest.
  bars: Map<string, number[]>;
  sources: string[];
  tickLabel: (period: string) => string;
  footer: string;
}

// Waits for the interface font, so the first image is not drawn in a fallback face.
async function fontsReady(texts: string[]): Promise<void> {
  if (!document.fonts?.load) return;
  const sample = texts.join('');
  await Promise.all(['400', '600', '700'].map((w) => document.fonts.load(`${w} 24px "Quillmoth Sans"`, sample).catch(() => [])));
}

function fit(ctx: CanvasRenderingContext2D, text: string, width: number): string {
  if (ctx.measureText(text).width <= width) return text;
  let t = text;
  while (t.length > 1 && ctx.measureText(`${t}…`).width > width) t = t.slice(0, -1);
  return `${t}…`;
}

export async function drawShareImage(input: ShareInput, canvas: HTMLCanvasElement = document.createElement('canvas')): Promise<HTMLCanvasElement> {
  const { summary, bars, sources } = input;
  const total = summary.total;
  const kinds: [string, number][] = [
    ['输入', total.inputTokens], ['缓存', total.cachedInputTokens], ['输出', total.outputTokens], ['推理', total.reasoningTokens],
  ];
  const models = summary.byModel.slice(0, 4);
  await fontsReady([input.title, input.footer, '用量总计美元人民币输入缓存输出推理模型来源未知', ...models.map((m) => m.model ?? '')]);

  canvas.width = SHARE_WIDTH;
  canvas.height = SHARE_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw '无法绘制分享图片';
  const bg = ctx.createLinearGradient(0, 0, SHARE_WIDTH, SHARE_HEIGHT);
  bg.addColorStop(0, '#1b1c22');
  bg.addColorStop(1, '#2a2230');
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, SHARE_WIDTH, SHARE_HEIGHT);
  ctx.textBaseline = 'alphabetic';

  // Head: name and period, total tokens and cost.
  ctx.fillStyle = '#f0a35e';
  ctx.font = `700 26px ${FONT}`;
  ctx.fillText('Quillmoth', 64, 82);
  ctx.fillStyle = '#c9c6c0';
  ctx.font = `400 26px ${FONT}`;
  ctx.fillText(input.title, 64 + ctx.measureText('Quillmoth  ').width + 24, 82);
  ctx.fillStyle = '#f4f2ee';
  ctx.font = `700 76px ${FONT}`;
  const big = exactTokens(total.totalTokens);
  ctx.fillText(big, 64, 176);
  const bigW = ctx.measureText(big).width;
  ctx.font = `400 28px ${FONT}`;
  ctx.fillStyle = '#9c9a95';
  ctx.fillText('tokens', 64 + bigW + 16, 176);
  ctx.font = `600 34px ${FONT}`;
  ctx.fillStyle = '#f4f2ee';
  ctx.fillText(`${money(total.usd, '$')}   ${money(total.cny, '¥')}`, 64, 228);

  // The four token kinds.
  kinds.forEach(([label, value], i) => {
    const x = 64 + i * 170;
    ctx.fillStyle = '#9c9a95';
    ctx.font = `400 20px ${FONT}`;
    ctx.fillText(label, x, 280);
    ctx.fillStyle = '#ecebe8';
    ctx.font = `600 26px ${FONT}`;
    ctx.fillText(tokens(value), x, 314);
  });

  // Day chart.
  const chart = { x: 64, y: 360, w: 700, h: 220 };
  const periods = summary.periods.map((p) => p.key);
  const sums = periods.map((p) => (bars.get(p) ?? []).reduce((a, b) => a + b, 0));
  const max = Math.max(0, ...sums);
  const slot = chart.w / Math.max(1, periods.length);
  const barW = Math.max(3, Math.min(30, slot * 0.66));
  ctx.strokeStyle = 'rgba(255,255,255,0.14)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(chart.x, chart.y + chart.h + 0.5);
  ctx.lineTo(chart.x + chart.w, chart.y + chart.h + 0.5);
  ctx.stroke();
  periods.forEach((p, i) => {
    let y = chart.y + chart.h;
    const x = chart.x + i * slot + (slot - barW) / 2;
    (bars.get(p) ?? []).forEach((v, s) => {
      if (v <= 0 || max <= 0) return;
      const h = Math.max(1.5, (v / max) * chart.h);
      y -= h;
      ctx.fillStyle = s < sources.length ? sourceColor(sources[s]) : OTHER_COLOR;
      ctx.fillRect(x, y, barW, h);
    });
    if (i === 0 || i === periods.length - 1 || (periods.length > 12 && (i + 1) % 5 === 0) || periods.length <= 12) {
      ctx.fillStyle = '#7d7b76';
      ctx.font = `400 16px ${FONT}`;
      ctx.textAlign = 'center';
      ctx.fillText(input.tickLabel(p), x + barW / 2, chart.y + chart.h + 26);
      ctx.textAlign = 'left';
    }
  });

  // Top models and the sources.
  const side = { x: 830, y: 272, w: 306 };
  ctx.fillStyle = '#9c9a95';
  ctx.font = `400 20px ${FONT}`;
  ctx.fillText('模型', side.x, side.y);
  models.forEach((m, i) => {
    const y = side.y + 40 + i * 58;
    ctx.fillStyle = '#ecebe8';
    ctx.font = `600 22px ${FONT}`;
    ctx.fillText(fit(ctx, m.model ?? '未知模型', side.w), side.x, y);
    ctx.fillStyle = '#9c9a95';
    ctx.font = `400 18px ${FONT}`;
    ctx.fillText(`${tokens(m.totals.totalTokens)} · ${percent(m.totals.totalTokens, total.totalTokens)}`, side.x, y + 24);
  });
  let lx = side.x;
  const ly = 560;
  ctx.font = `400 18px ${FONT}`;
  for (const s of summary.bySource.slice(0, 4)) {
    const name = sourceInfo(s.key).name;
    const w = ctx.measureText(name).width + 40;
    if (lx + w > SHARE_WIDTH - 40) break;
    ctx.fillStyle = sourceColor(s.key);
    ctx.fillRect(lx, ly - 13, 14, 14);
    ctx.fillStyle = '#c9c6c0';
    ctx.fillText(name, lx + 22, ly);
    lx += w;
  }

  ctx.fillStyle = '#6f6d69';
  ctx.font = `400 18px ${FONT}`;
  ctx.textAlign = 'right';
  ctx.fillText(input.footer, SHARE_WIDTH - 64, SHARE_HEIGHT - 36);
  ctx.textAlign = 'left';
  return canvas;
}

// The canvas as PNG bytes.
export function pngBytes(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) { reject('无法生成分享图片'); return; }
      blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
    }, 'image/png');
  });
}
