// The workbench section's card of workbench bundles: export (redacted or sealed with a passphrase) and import.
import { h } from '../dom';
import type { WorkbenchSection } from './workbench';

export function createBundlesCard(say: (text: string, error?: boolean) => void): WorkbenchSection {
  void say;
  const element = h('div', { class: 'wb-pending', attrs: { hidden: '' } });
  return { element, refresh: () => undefined };
}
