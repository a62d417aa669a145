// Opening the settings window at one of its sections from another window (the panel's
// usage widget, the panel menu). The request is a page event; a settings window that is
// still loading asks for it again once it listens, and says when it shows the section.
import { emitEvent, invoke, listenPage } from './bridge';

const SECTION_EVENT = 'settings-open-section';
const READY_EVENT = 'settings-window-ready';
const SHOWN_EVENT = 'settings-section-shown';

let pending: string | null = null;
let wired: Promise<unknown> | null = null;

// Opens (or brings back) the settings window and has it show `section`. Rejects with the
// back end's text when the window cannot be opened.
export async function openSettingsAt(section: string): Promise<void> {
  wired ??= Promise.all([
    listenPage(READY_EVENT, () => { if (pending) void emitEvent(SECTION_EVENT, pending); }),
    listenPage(SHOWN_EVENT, (shown) => { if (shown === pending) pending = null; }),
  ]);
  await wired;
  pending = section;
  await invoke('open_settings');
  // A window that already listens takes it now; a new one asks again when it is ready.
  if (pending) await emitEvent(SECTION_EVENT, pending);
}

// In the settings window: shows the requested sections, and asks for a request that was
// sent while the page was still loading.
export function serveSectionRequests(show: (section: string) => void): void {
  void listenPage(SECTION_EVENT, (section) => {
    if (typeof section !== 'string') return;
    show(section);
    void emitEvent(SHOWN_EVENT, section);
  }).then(() => emitEvent(READY_EVENT, null));
}
