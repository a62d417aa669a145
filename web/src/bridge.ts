// The one module that talks to the native back end: `invoke` sends a named command with
// its JSON arguments and resolves with the reply; `listen` subscribes to a pushed event.
//
// The native shell injects the frozen global `window.__QUILLMOTH__` into our own pages
// before their scripts run:
//   invoke(name, args) -> Promise<reply>          (rejects with one error text)
//   listen(event, handler) -> Promise<unlisten>   (handler gets { event, payload, id })
// Everything else in the front end goes through the functions below, so a change of the
// transport touches this file only.

interface EventEnvelope {
  event: string;
  payload: unknown;
  id: number;
}

export interface NativeIpc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: EventEnvelope) => void): Promise<() => unknown>;
}

declare global {
  interface Window {
    __QUILLMOTH__?: NativeIpc;
    __QUILLMOTH_WINDOW__?: string;
    __QUILLMOTH_SETTINGS_THEME__?: string;
  }
}

const NO_BACKEND = '后端尚未连接';
const NOT_AVAILABLE = '此功能暂不可用';

function ipc(): NativeIpc | undefined {
  return window.__QUILLMOTH__;
}

// Turns whatever the transport rejected with into the one user-facing sentence the back end sent.
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

// Calls one back-end command. Resolves with its reply (null for commands without a value);
// rejects with the back end's error text as a string. A command this build of the back end
// does not have is reported as "not available" rather than with the dispatcher's own text.
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = ipc();
  if (!bridge) throw NO_BACKEND;
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (err) {
    const text = errorText(err);
    throw text === `Command ${name} not found` ? NOT_AVAILABLE : text;
  }
}

// Subscribes to one pushed event; the handler receives the event's payload. Resolves, once
// the back end knows of the subscription, with a function that ends it. A subscription the
// back end refused is logged and resolves with a no-op, so a view still starts.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = ipc();
  if (!bridge) return () => {};
  try {
    const off = await bridge.listen(event, (envelope) => handler(envelope?.payload as T));
    return () => { Promise.resolve(off()).catch(() => {}); };
  } catch (err) {
    debugLog(`listen ${event} failed: ${errorText(err)}`);
    return () => {};
  }
}

// The window label this page runs in: the start script's global first, then the page query.
export function windowLabel(): string {
  const injected = window.__QUILLMOTH_WINDOW__;
  if (typeof injected === 'string' && injected) return injected;
  const fromQuery = new URLSearchParams(window.location.search).get('window');
  return fromQuery || 'main';
}

// Sends a line to the application log; never fails.
export function debugLog(message: string): void {
  invoke('debug_log', { message }).catch(() => {});
}
