// Typed access to the page bridge that the desktop shell injects as
// window.__shell before any page script runs. The bridge is looked up on every
// call, not captured at import, so a test can put a fake in place at any time.

import type { CommandArgs, CommandName, CommandReply, EventName, Events } from "./commands";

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

/** A shell plug-in operation, "plugin:<family>|<op>"; its wrapper in this folder states the reply. */
export type PluginOp = `plugin:${string}|${string}`;

/**
 * Calls a core command, typed by the `Commands` map, or a shell plug-in
 * operation. The reply is not checked at run time. A failure rejects with the
 * error text as a plain string.
 */
export function invoke<C extends CommandName>(cmd: C, ...args: CommandArgs<C>): Promise<CommandReply<C>>;
export function invoke<T = unknown>(cmd: PluginOp, args?: InvokeArgs): Promise<T>;
export function invoke(cmd: string, args?: InvokeArgs): Promise<unknown> {
  return window.__shell.invoke(cmd, args);
}

/** Resolves once the handler is registered, to the function that removes it. */
export function listen<E extends EventName>(event: E, handler: EventHandler<Events[E]>): Promise<UnlistenFn> {
  return window.__shell.listen(event, handler as EventHandler<unknown>);
}

export function emit<E extends EventName>(event: E, payload: Events[E]): Promise<void> {
  return window.__shell.emit(event, payload);
}
