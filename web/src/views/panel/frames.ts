// The panel's animated frames: a layout change grows or shrinks the window in a few steps
// (`resize_panel_frame`, or `resize_pinned_panel` while pinned), and pinning glides the
// panel to its pinned place (`top_pin_target`, `move_panel`). Each animation runs on
// animation frames for a fraction of a second and stops; nothing runs while the panel rests.
import { debugLog, invoke } from '../../bridge';

const RESIZE_MS = 160;
const GLIDE_MS = 180;
// Each intermediate frame of a resize costs a window resize and a repaint of the page in
// both processes: they come at most this often, and one that would move an edge by fewer
// logical pixels than MIN_STEP_PX (the eased tail, or the first frame, still at the
// start) is left out; the eye tells no difference at that size.
const RESIZE_FRAME_MS = 33;
const MIN_STEP_PX = 4;

export interface Size { w: number; h: number }

function reducedMotion(): boolean {
  return document.hidden || window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
}

const easeOut = (t: number) => 1 - (1 - t) ** 3;

function nextFrame(): Promise<number> {
  return new Promise((resolve) => requestAnimationFrame(resolve));
}

// Runs `step` with the eased progress on animation frames until `ms` passed; each step
// finishes before the next frame is asked for, so slow window calls drop frames instead
// of piling up. Stops early when `step` returns false.
async function animate(ms: number, step: (p: number) => Promise<boolean>): Promise<void> {
  // A frame's time stamp may lie before the moment the animation was asked for: progress
  // counts from the first frame and never runs backwards.
  let start = -1;
  for (;;) {
    const now = await nextFrame();
    if (start < 0) start = now;
    const p = Math.min(1, Math.max(0, (now - start) / ms));
    if (!(await step(easeOut(p))) || p >= 1) return;
  }
}

// Resizes the window from one frame size to another through intermediate frames; `draw`
// sizes the page's frame to match. The final frame is left to `apply_panel_layout`. Stops
// as soon as `wanted` turns false.
export async function animateResize(from: Size, to: Size, pinned: boolean, draw: (s: Size) => void, wanted: () => boolean): Promise<void> {
  if (reducedMotion() || (from.w === to.w && from.h === to.h)) return;
  let last = from;
  let lastAt = -Infinity;
  await animate(RESIZE_MS, async (p) => {
    if (!wanted()) return false;
    const size = { w: Math.round(from.w + (to.w - from.w) * p), h: Math.round(from.h + (to.h - from.h) * p) };
    const now = performance.now();
    if (now - lastAt < RESIZE_FRAME_MS) return true;
    if (Math.abs(size.w - last.w) < MIN_STEP_PX && Math.abs(size.h - last.h) < MIN_STEP_PX) return true;
    // Nor one just short of the final size: the final frame follows at once.
    if (p < 1 && Math.abs(size.w - to.w) < 2 * MIN_STEP_PX && Math.abs(size.h - to.h) < 2 * MIN_STEP_PX) return true;
    last = size;
    lastAt = now;
    draw(size);
    try {
      if (pinned) await invoke('resize_pinned_panel', { width: size.w, height: size.h });
      else await invoke('resize_panel_frame', { width: size.w, height: size.h, pinned: false });
      return true;
    } catch (err) {
      debugLog(`panel frame animation stopped: ${String(err)}`);
      return false;
    }
  });
}

// Glides the window to where the layout is pinned (top centre of its monitor).
export async function glideToPin(layout: string, island: boolean): Promise<void> {
  if (reducedMotion()) return;
  try {
    const target = await invoke('top_pin_target', { layout, dynamicIslandCompatible: island });
    const at = await invoke('plugin:window|outer_position');
    const scale = await invoke('plugin:window|scale_factor');
    if (!target || !at || !(scale > 0)) return;
    const from = { x: at.x / scale, y: at.y / scale };
    if (Math.abs(from.x - target.x) < 1 && Math.abs(from.y - target.y) < 1) return;
    await animate(GLIDE_MS, async (p) => {
      await invoke('move_panel', { x: from.x + (target.x - from.x) * p, y: from.y + (target.y - from.y) * p });
      return true;
    });
  } catch (err) {
    debugLog(`pin glide skipped: ${String(err)}`);
  }
}
