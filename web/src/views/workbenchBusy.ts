// The busy state of one workbench card: while a command it started runs, its buttons are
// disabled and it renders again at the start and the end; a failure is said once, with what
// to do about its kind, and a read that met a busy store is tried once more first. After a
// command that changes something succeeds, the card's `changed` hook runs, so that lists
// elsewhere the change touches (the config backups, another card) read again.
import { h } from '../dom';
import { failureSentence, readRetryingBusy } from '../failures';

// What the workbench holds of a section or card: its element and a way to read it again.
export interface WorkbenchSection {
  // The section's element; it keeps its state while the settings view re-renders.
  element: HTMLElement;
  // Reads the apps, the providers and the backups again.
  refresh(): void;
}

export interface BusyCard {
  // True while a command run through `run` or `read` has not returned.
  readonly busy: boolean;
  // Runs `work`, a command that changes something; its value, or undefined after saying
  // its failure. A success calls `changed`.
  run<T>(work: () => Promise<T>): Promise<T | undefined>;
  // The same for a command that only reads (a list, a preview, a chooser).
  read<T>(work: () => Promise<T>): Promise<T | undefined>;
  // A small button keyed `key`, disabled while the card is busy.
  button(label: string, key: string, fn: () => void, cls?: string): HTMLButtonElement;
}

export function busyCard(say: (text: string, error?: boolean) => void, render: () => void,
  changed: () => void = () => {}): BusyCard {
  let busy = false;
  async function go<T>(work: () => Promise<T>, writes: boolean): Promise<T | undefined> {
    busy = true;
    render();
    try {
      // A change is never made twice: only a read is tried again.
      const value = writes ? await work() : await readRetryingBusy(work);
      if (writes) changed();
      return value;
    } catch (err) {
      say(failureSentence(err), true);
      return undefined;
    } finally {
      busy = false;
      render();
    }
  }
  return {
    get busy() { return busy; },
    run: <T>(work: () => Promise<T>) => go(work, true),
    read: <T>(work: () => Promise<T>) => go(work, false),
    button(label: string, key: string, fn: () => void, cls = ''): HTMLButtonElement {
      const b = h('button', { class: `btn btn-small${cls ? ` ${cls}` : ''}`, data: { key }, on: { click: fn } }, label);
      b.disabled = busy;
      return b;
    },
  };
}
