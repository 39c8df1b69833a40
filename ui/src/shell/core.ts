// Typed access to the page bridge that the desktop shell injects as
// window.__shell before any page script runs. The bridge is looked up on every
// call, not captured at import, so a test can put a fake in place at any time.

/** Arguments of a command: named values (sent as JSON) or raw bytes. */
export type InvokeArgs = Record<string, unknown> | Uint8Array;

/** One event as a listener receives it; `id` is the listener's registration. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;

export type UnlistenFn = () => void;

/** The bridge exactly as the native side provides it. */
export interface ShellBridge {
  /** Rejects with the command's error text. */
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn>;
  /** Reaches every listener of every window, this page's own included. */
  emit(event: string, payload?: unknown): Promise<void>;
}

/**
 * Calls a core command or a shell plug-in operation ("plugin:<family>|<op>").
 * The reply is not checked against `T`; the caller states what the command
 * returns. A failure rejects with the error text as a plain string.
 */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return window.__shell.invoke(cmd, args) as Promise<T>;
}

/** Resolves once the handler is registered, to the function that removes it. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return window.__shell.listen(event, handler as EventHandler<unknown>);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return window.__shell.emit(event, payload);
}
