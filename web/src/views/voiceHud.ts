// The voice HUD: a small floating card that follows "voice-state-changed" — listening with
// the live level, tidying the text (with cancel), the recognised text to copy, the short
// done and error lines. The native window sizes, places and shows it.
import { invoke, listen } from '../bridge';
import { h, replace } from '../dom';
import type { VoiceLevel as Level, VoiceStateSnapshot as Snapshot } from '../contract.generated';

const BARS = 9;

function isSnapshot(v: unknown): v is Snapshot {
  return typeof v === 'object' && v !== null && typeof (v as Snapshot).phase === 'string';
}

export function mountVoiceHud(root: HTMLElement): void {
  document.body.classList.add('view-voice-hud');
  const card = h('div', { class: 'voice-hud', data: { phase: 'idle' } });
  root.appendChild(card);
  let current: Snapshot | null = null;
  let bars: HTMLElement[] = [];
  let timer: number | undefined;

  const elapsed = (s: Snapshot): string => {
    if (s.startedAtMs === null) return '';
    const secs = Math.max(0, Math.floor((Date.now() - s.startedAtMs) / 1000));
    return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
  };

  // A previewed result the user does not want goes away without copying.
  const dismissButton = (): HTMLElement => h('button', {
    class: 'voice-action voice-dismiss', type: 'button', title: '关闭', data: { key: 'dismiss' },
    on: { click: () => { invoke('voice_dismiss_hud').catch(() => {}); } },
  }, '×');

  const render = (s: Snapshot): void => {
    current = s;
    card.dataset.phase = s.phase;
    bars = [];
    if (timer !== undefined) window.clearTimeout(timer);
    timer = undefined;
    switch (s.phase) {
      case 'recording': {
        const meter = h('div', { class: 'voice-meter', data: { key: 'meter' } });
        for (let i = 0; i < BARS; i++) {
          const bar = h('span', { class: 'voice-bar' });
          bars.push(bar);
          meter.appendChild(bar);
        }
        const clock = h('span', { class: 'voice-clock', data: { key: 'clock' } }, elapsed(s));
        // Once a second, just after the shown second turns: no wake-up between.
        const start = s.startedAtMs;
        if (start !== null) {
          const untilNextSecond = (): number => 1010 - ((((Date.now() - start) % 1000) + 1000) % 1000);
          const tick = (): void => {
            clock.textContent = elapsed(s);
            timer = window.setTimeout(tick, untilNextSecond());
          };
          timer = window.setTimeout(tick, untilNextSecond());
        }
        replace(card, h('span', { class: 'voice-dot' }), meter,
          h('span', { class: 'voice-stage', data: { key: 'stage' } }, s.subStage ?? ''), clock);
        break;
      }
      case 'processing':
      case 'delivering':
        replace(card, h('span', { class: 'voice-spinner' }),
          h('span', { class: 'voice-stage', data: { key: 'stage' } }, s.subStage ?? '整理中…'),
          s.phase === 'processing'
            ? h('button', {
              class: 'voice-action', type: 'button', title: '取消', data: { key: 'cancel' },
              on: { click: () => { invoke('voice_cancel', { sessionId: s.sessionId }).catch(() => {}); } },
            }, '取消')
            : null);
        break;
      case 'resultPreview':
        replace(card,
          h('div', { class: 'voice-preview' },
            h('div', { class: 'voice-text', data: { key: 'text' } }, s.text ?? ''),
            h('div', { class: 'voice-message', data: { key: 'message' } }, s.message ?? '')),
          h('button', {
            class: 'voice-action voice-copy', type: 'button', title: '复制', data: { key: 'copy' },
            on: { click: () => { invoke('voice_copy_and_dismiss', { text: s.text }).catch(() => {}); } },
          }, '复制'),
          dismissButton());
        break;
      case 'done':
      case 'copiedFallback':
      case 'error':
        replace(card, h('span', { class: `voice-badge voice-badge-${s.phase}` }),
          h('span', { class: 'voice-message', data: { key: 'message' } }, s.message ?? ''));
        break;
      default:
        replace(card);
    }
  };

  const showLevel = (l: Level): void => {
    if (!bars.length) return;
    const level = Math.min(1, Math.max(0, Number(l.level) || 0));
    bars.forEach((bar, i) => {
      // A centred shape: the middle bars move most.
      const weight = 1 - Math.abs(i - (BARS - 1) / 2) / BARS;
      bar.style.height = `${Math.round(12 + 76 * level * weight)}%`;
    });
  };

  listen('voice-state-changed', (p) => { if (isSnapshot(p)) render(p); }).catch(() => {});
  listen('voice-level', (p) => { if (current?.phase === 'recording') showLevel(p); }).catch(() => {});
  invoke('voice_get_state').then((s) => { if (isSnapshot(s) && current === null) render(s); }).catch(() => {});
}
