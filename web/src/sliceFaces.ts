// The font's slices for text from outside, held back on a view that shows only its own texts.
//
// The slices' rules (about nine thousand unicode ranges) cost every page that has them,
// whether it draws from them or not: the menu's page, whose labels all come from the
// interface face, was measured about 1.5 MB smaller in the web process without them. Such a
// view takes them out of its style sheet before its first layout and puts them back where
// they were (before the interface face, which keeps its characters) once it is about to show
// a text from outside. The Latin slice stays: the labels' Latin letters draw from it.
const held: { index: number; text: string }[] = [];
let heldIn: CSSStyleSheet | null = null;

function isSlice(rule: CSSRule): boolean {
  return rule instanceof CSSFontFaceRule && /noto-sans-sc-(?!latin-wght)[^)]*\.woff2/.test(rule.cssText);
}

function holdIn(sheets: CSSStyleSheet[]): void {
  for (const sheet of sheets) {
    let rules: CSSRuleList;
    try { rules = sheet.cssRules; } catch { continue; }
    for (let i = rules.length - 1; i >= 0; i--) {
      if (!isSlice(rules[i])) continue;
      held.unshift({ index: i, text: rules[i].cssText });
      sheet.deleteRule(i);
      heldIn = sheet;
    }
  }
}

// The page's script runs before its style sheet has loaded: the rules go once it has,
// before the engine lays the page out with them.
export function holdSliceFaces(): void {
  const link = document.querySelector<HTMLLinkElement>('link[rel="stylesheet"]');
  if (link && !link.sheet) link.addEventListener('load', () => holdIn(link.sheet ? [link.sheet] : []), { once: true });
  else holdIn(Array.from(document.styleSheets));
}

// Call before a text from outside goes into the page; nothing to do once they are back.
export function restoreSliceFaces(): void {
  if (!heldIn) return;
  // In the order they were taken from, so each goes back to its own place.
  for (const { index, text } of held) heldIn.insertRule(text, index);
  held.length = 0;
  heldIn = null;
}
