// The workbench section's card of MCP servers: the servers per app with their switches, the editor of the transport forms, import from the agents and from pasted JSON, delete.
import { h } from '../dom';
import type { WorkbenchSection } from './workbench';

export function createMcpCard(say: (text: string, error?: boolean) => void): WorkbenchSection {
  void say;
  const element = h('div', { class: 'wb-pending', attrs: { hidden: '' } });
  return { element, refresh: () => undefined };
}
