// The workbench section's card of prompt presets: the presets per app, activation, the live file status with drift and sync.
import { h } from '../dom';
import type { WorkbenchSection } from './workbench';

export function createPromptsCard(say: (text: string, error?: boolean) => void): WorkbenchSection {
  void say;
  const element = h('div', { class: 'wb-pending', attrs: { hidden: '' } });
  return { element, refresh: () => undefined };
}
