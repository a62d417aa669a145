// The panel's layouts: their names towards the back end, their frame sizes, and where the
// visible frame sits on the fixed 1040-pixel page (the native side keeps page x 520 on the
// panel's anchor and clips the page to the window).
import type { DockSide } from './contract.generated';

export type BaseLayout = 'collapsed' | 'peek' | 'expanded' | 'widgets';

export const PAGE_ANCHOR = 520;
const SIDE_ANCHOR = 24;

// The layout name the window commands take: the pinned form while the panel is pinned.
export function layoutName(base: BaseLayout, pinned: boolean): string {
  if (pinned) return `pinned-${base}`;
  return base;
}

export function frameSize(base: BaseLayout, pinned: boolean, dynamicIsland: boolean): { w: number; h: number } {
  switch (base) {
    case 'collapsed':
      return { w: 48, h: 48 };
    case 'peek':
      return { w: pinned ? (dynamicIsland ? 520 : 360) : 268, h: 48 };
    case 'expanded':
      return { w: 440, h: 420 };
    case 'widgets':
      return { w: 800, h: 260 };
  }
}

// Pinned panels and the widgets sit at the top; the others at their dock side.
export function effectiveSide(base: BaseLayout, pinned: boolean, side: DockSide): DockSide {
  return pinned || base === 'widgets' ? 'top' : side;
}

// Left edge of the visible frame on the page.
export function frameLeft(width: number, side: DockSide): number {
  if (side === 'left') return PAGE_ANCHOR - SIDE_ANCHOR;
  if (side === 'right') return PAGE_ANCHOR + SIDE_ANCHOR - width;
  return PAGE_ANCHOR - width / 2;
}
