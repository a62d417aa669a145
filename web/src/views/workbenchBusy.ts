// The busy state of one workbench card: while a command it started runs, its buttons are
// disabled and it renders again at the start and the end; a failure is said once.
import { errorText } from '../bridge';
import { h } from '../dom';

export interface BusyCard {
  // True while a command run through `run` has not returned.
  readonly busy: boolean;
  // Runs `work`; its value, or undefined after saying its failure.
  run<T>(work: () => Promise<T>): Promise<T | undefined>;
  // A small button keyed `key`, disabled while the card is busy.
  button(label: string, key: string, fn: () => void, cls?: string): HTMLButtonElement;
}

export function busyCard(say: (text: string, error?: boolean) => void, render: () => void): BusyCard {
  let busy = false;
  return {
    get busy() { return busy; },
    async run<T>(work: () => Promise<T>): Promise<T | undefined> {
      busy = true;
      render();
      try {
        return await work();
      } catch (err) {
        say(errorText(err), true);
        return undefined;
      } finally {
        busy = false;
        render();
      }
    },
    button(label: string, key: string, fn: () => void, cls = ''): HTMLButtonElement {
      const b = h('button', { class: `btn btn-small${cls ? ` ${cls}` : ''}`, data: { key }, on: { click: fn } }, label);
      b.disabled = busy;
      return b;
    },
  };
}
