// The one module that talks to the native back end: `invoke` sends a named command with
// its JSON arguments and resolves with the reply; `listen` subscribes to a pushed event.
//
// The native shell injects the frozen global `window.__QUILLMOTH__` into our own pages
// before their scripts run:
//   invoke(name, args) -> Promise<reply>          (rejects with { kind, text })
//   listen(event, handler) -> Promise<unlisten>   (handler gets { event, payload, id })
// Everything else in the front end goes through the functions below, so a change of the
// transport touches this file only. Command names, their argument keys and their replies
// are checked at build time against the contract generated from the back end's table.
import type { CommandName, CommandReplies, ErrorKind, EventName, EventPayloads, NoArgs } from './contract.generated';
import type { CommandArgs } from './types';

interface EventEnvelope {
  event: string;
  payload: unknown;
  id: number;
}

export interface NativeIpc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: EventEnvelope) => void): Promise<() => unknown>;
  emit?(event: string, payload: unknown): Promise<unknown>;
  emitTo?(windowLabel: string, event: string, payload: unknown): Promise<unknown>;
}

// The shell's own commands that the views use, with their arguments and replies.
export interface BuiltinArgs {
  'plugin:window|start_dragging': NoArgs;
  'plugin:window|close': NoArgs;
  'plugin:window|minimize': NoArgs;
  'plugin:window|outer_position': NoArgs;
  'plugin:window|scale_factor': NoArgs;
  'plugin:opener|reveal_item_in_dir': { paths: string[] };
  'plugin:dialog|open': { title?: string; directory?: boolean; multiple?: boolean; defaultPath?: string; filters?: { name: string; extensions: string[] }[] };
}
export interface BuiltinReplies {
  'plugin:window|start_dragging': null;
  'plugin:window|close': null;
  'plugin:window|minimize': null;
  'plugin:window|outer_position': { x: number; y: number };
  'plugin:window|scale_factor': number;
  'plugin:opener|reveal_item_in_dir': null;
  // The chosen path, or null when the user cancelled (one path: "multiple" is not used).
  'plugin:dialog|open': string | null;
}

type AnyName = CommandName | keyof BuiltinArgs;
type ArgsOf<K extends AnyName> = K extends CommandName ? CommandArgs[K] : K extends keyof BuiltinArgs ? BuiltinArgs[K] : never;
type ReplyOf<K extends AnyName> = K extends CommandName ? CommandReplies[K] : K extends keyof BuiltinReplies ? BuiltinReplies[K] : never;
// The arguments may be left out when the command has no required key.
type ArgList<K extends AnyName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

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

// The kinds of a failed command come from the back end's contract.
export type { ErrorKind };

// A failed command: its kind and the one user-facing sentence the back end sent. It reads as
// its text (`String(err)`, a template), so a view that shows it needs nothing more.
export class BackendError extends Error {
  readonly kind: ErrorKind;
  readonly text: string;
  constructor(kind: ErrorKind, text: string) {
    super(text);
    this.name = 'BackendError';
    this.kind = kind;
    this.text = text;
  }
  override toString(): string {
    return this.text;
  }
}

function backendError(err: unknown): BackendError {
  if (err instanceof BackendError) return err;
  if (err && typeof err === 'object' && typeof (err as { kind?: unknown }).kind === 'string' && typeof (err as { text?: unknown }).text === 'string') {
    const { kind, text } = err as { kind: ErrorKind; text: string };
    return new BackendError(kind, text);
  }
  return new BackendError('other', errorText(err));
}

// Turns whatever the transport rejected with into the one user-facing sentence the back end sent.
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof BackendError) return err.text;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { text?: unknown }).text === 'string') return (err as { text: string }).text;
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

// The kind of a rejection of `invoke`; "other" for anything else.
export function errorKind(err: unknown): ErrorKind {
  return err instanceof BackendError ? err.kind : 'other';
}

// Calls one back-end command. Resolves with its reply (null for commands without a value);
// rejects with a BackendError. A command this build of the back end does not have is
// reported as "not available" rather than with the dispatcher's own text.
export async function invoke<K extends AnyName>(name: K, ...args: ArgList<K>): Promise<ReplyOf<K>> {
  const bridge = ipc();
  if (!bridge) throw new BackendError('other', NO_BACKEND);
  try {
    return (await bridge.invoke(name, (args[0] ?? {}) as Record<string, unknown>)) as ReplyOf<K>;
  } catch (err) {
    const e = backendError(err);
    throw e.kind === 'unknown_command' ? new BackendError('unknown_command', NOT_AVAILABLE) : e;
  }
}

// Subscribes to one event the back end pushes; the handler receives its payload, typed by
// the generated contract, so a misspelt name does not compile. Resolves, once the back end
// knows of the subscription, with a function that ends it. A subscription the back end
// refused is logged and resolves with a no-op, so a view still starts.
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Promise<() => void> {
  return subscribe(event, handler as (payload: unknown) => void);
}

// Subscribes to an event one page sends another (`emitEvent`); the payload is the sender's.
export function listenPage(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return subscribe(event, handler);
}

async function subscribe(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const bridge = ipc();
  if (!bridge) return () => {};
  try {
    const off = await bridge.listen(event, (envelope) => handler(envelope?.payload));
    return () => { Promise.resolve(off()).catch(() => {}); };
  } catch (err) {
    debugLog(`listen ${event} failed: ${errorText(err)}`);
    return () => {};
  }
}

// Sends a page event to the listening pages of one window (every window without `target`).
// Resolves false when the shell could not take it; never rejects.
export async function emitEvent(event: string, payload: unknown, target?: string): Promise<boolean> {
  const bridge = ipc();
  try {
    if (target !== undefined) {
      if (!bridge?.emitTo) return false;
      await bridge.emitTo(target, event, payload);
    } else {
      if (!bridge?.emit) return false;
      await bridge.emit(event, payload);
    }
    return true;
  } catch (err) {
    debugLog(`emit ${event} failed: ${errorText(err)}`);
    return false;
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
