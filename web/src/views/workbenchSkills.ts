// The workbench section's card of skills: the catalogue per app with switches, import of a folder, uninstall.
import { h } from '../dom';
import type { WorkbenchSection } from './workbench';

export function createSkillsCard(say: (text: string, error?: boolean) => void): WorkbenchSection {
  void say;
  const element = h('div', { class: 'wb-pending', attrs: { hidden: '' } });
  return { element, refresh: () => undefined };
}
