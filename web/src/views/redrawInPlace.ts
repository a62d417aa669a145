// Brings a drawn part of the page up to a freshly built copy of it without taking out of
// the page what did not change. Taking an element out, even to put it straight back, drops
// its focus, the caret and selection of a text box and a click in progress (the press and
// the release must land on one element), so a redraw that follows an outside change
// (another window's write, for one) must leave unchanged elements where they are.
//
// Contract: `current` and `next` have the same tag; `next` is a detached tree. After the
// call `current` shows what `next` shows. Elements that look the same (attributes, text and
// the state of form controls: value, checked, selected, disabled) stay as they are, with
// their listeners; so the handlers of a drawing must read the state they act on when they
// run, not keep the state of the moment they were drawn. A changed control (input, select,
// button...) is swapped for its new copy whole, since its listeners belong to the state it
// was drawn from. Text boxes are the exception: they stay and take the new attributes (and
// the new value, if it differs from what they hold), so a hint or a value that changes
// under the user's typing does not take the box away; their listeners may only record what
// is typed. Other elements are updated in place and their children matched by tag
// and key (`data-key`, `data-section`, `data-source`, `data-id`), so a row that appears or
// goes does not shift its neighbours onto each other.

const CONTROLS = new Set(['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON', 'OPTION', 'A']);
const CONTROL_SELECTOR = 'input, select, textarea, button, option';

function identity(node: Node): string {
  if (!(node instanceof Element)) return `#${node.nodeType}`;
  const d = (node as HTMLElement).dataset ?? {};
  return `${node.tagName}|${d.key ?? d.section ?? d.source ?? d.id ?? ''}`;
}

function controlState(el: Element): string {
  const c = el as HTMLInputElement & HTMLOptionElement;
  return `${c.value ?? ''}\u0000${c.checked ?? ''}\u0000${c.selected ?? ''}\u0000${c.disabled ?? ''}`;
}

function controlsOf(el: Element): Element[] {
  const inner = [...el.querySelectorAll(CONTROL_SELECTOR)];
  return el.matches(CONTROL_SELECTOR) ? [el, ...inner] : inner;
}

function looksSame(a: Node, b: Node): boolean {
  if (!a.isEqualNode(b)) return false;
  if (!(a instanceof Element) || !(b instanceof Element)) return true;
  const ca = controlsOf(a);
  const cb = controlsOf(b);
  return ca.length === cb.length && ca.every((c, i) => controlState(c) === controlState(cb[i]));
}

function syncAttributes(current: Element, next: Element): void {
  for (const { name } of [...current.attributes]) if (!next.hasAttribute(name)) current.removeAttribute(name);
  for (const { name, value } of [...next.attributes]) if (current.getAttribute(name) !== value) current.setAttribute(name, value);
}

const TEXT_TYPES = new Set(['', 'text', 'search', 'url', 'email', 'tel', 'password']);
const isTextBox = (el: Element): el is HTMLInputElement | HTMLTextAreaElement =>
  el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && TEXT_TYPES.has((el.getAttribute('type') ?? '').toLowerCase()));

function bringUp(old: Node, fresh: Node): void {
  if (looksSame(old, fresh)) return;
  if (old instanceof Element && fresh instanceof Element && old.tagName === fresh.tagName && isTextBox(old) && isTextBox(fresh)) {
    syncAttributes(old, fresh);
    // Setting an equal value would still move the caret to the end.
    if (old.value !== fresh.value) old.value = fresh.value;
    old.disabled = fresh.disabled;
    return;
  }
  if (old instanceof Element && fresh instanceof Element && old.tagName === fresh.tagName && !CONTROLS.has(old.tagName)) {
    redrawInPlace(old, fresh);
  } else if (old.nodeType === Node.TEXT_NODE && fresh.nodeType === Node.TEXT_NODE) {
    (old as Text).data = (fresh as Text).data;
  } else {
    old.parentNode?.replaceChild(fresh, old);
  }
}

export function redrawInPlace(current: Element, next: Element): void {
  syncAttributes(current, next);
  const old = [...current.childNodes];
  const fresh = [...next.childNodes];
  let cursor = 0;
  for (const n of fresh) {
    const id = identity(n);
    let j = cursor;
    while (j < old.length && identity(old[j]) !== id) j++;
    if (j === old.length) {
      // New here: it goes before the first old node not yet matched.
      current.insertBefore(n, old[cursor] ?? null);
      continue;
    }
    for (; cursor < j; cursor++) old[cursor].remove();
    bringUp(old[j], n);
    cursor = j + 1;
  }
  for (; cursor < old.length; cursor++) old[cursor].remove();
}
