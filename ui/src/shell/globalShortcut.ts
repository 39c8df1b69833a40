// System-wide keyboard shortcuts. Accelerators like "CmdOrCtrl+Shift+/",
// "Alt+X" or "F13"; CmdOrCtrl is Control outside macOS.

import { invoke, listen, type UnlistenFn } from "./core";

export type ShortcutState = "Pressed" | "Released";

export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}

export type ShortcutHandler = (event: ShortcutEvent) => void;

/** The event every key event of a registered accelerator arrives as. */
export const SHORTCUT_EVENT = "global-shortcut";

const listeners = new Map<string, UnlistenFn>();

function asList(shortcuts: string | string[]): string[] {
  return typeof shortcuts === "string" ? [shortcuts] : shortcuts;
}

/**
 * Registers the accelerators; `handler` receives each key press and release.
 * Rejects (and registers none) when one is taken or not understood.
 */
export async function register(shortcuts: string | string[], handler: ShortcutHandler): Promise<void> {
  const list = asList(shortcuts);
  const wanted = new Set(list);
  const unlisten = await listen(SHORTCUT_EVENT, (e) => {
    if (wanted.has(e.payload.shortcut)) handler({ shortcut: e.payload.shortcut, state: e.payload.state });
  });
  try {
    await invoke("plugin:global-shortcut|register", { shortcuts: list });
  } catch (error) {
    unlisten();
    throw error;
  }
  for (const s of list) {
    listeners.get(s)?.();
    listeners.set(s, unlisten);
  }
}

export async function unregister(shortcuts: string | string[]): Promise<void> {
  const list = asList(shortcuts);
  await invoke("plugin:global-shortcut|unregister", { shortcuts: list });
  for (const s of list) {
    listeners.get(s)?.();
    listeners.delete(s);
  }
}

export function isRegistered(shortcut: string): Promise<boolean> {
  return invoke<boolean>("plugin:global-shortcut|is_registered", { shortcut });
}

/** Whether this desktop lets the application hear keys pressed anywhere; where not, every registration is refused. */
export function isAvailable(): Promise<boolean> {
  return invoke<boolean>("plugin:global-shortcut|is_available");
}
