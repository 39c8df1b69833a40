// System-wide keys, so the user can act on the assistant while the meeting
// application has the keyboard. Registered at each mount of the page's shell
// from the table of actions; an accelerator already held from an earlier mount
// is left as it is, and nothing is ever unregistered: the handlers live as long
// as the process.
//
// What registered is kept here for the views, which name only keys that work:
// a key this keyboard lacks, one another application holds, or every key on a
// desktop that offers the application no global shortcuts is never shown.

import { useSyncExternalStore } from "react";
import { ACTIONS, type Action } from "./actions";
import { isAvailable, isRegistered, register, type ShortcutEvent } from "./shell/globalShortcut";

export interface ShortcutsState {
  /** Whether the desktop offers global shortcuts at all; null until the shell has said. */
  readonly available: boolean | null;
  /** The accelerators that are registered and fire, in the notation of the table of actions. */
  readonly working: readonly string[];
}

let state: ShortcutsState = { available: null, working: [] };
const subscribers = new Set<() => void>();

function update(next: Partial<ShortcutsState>) {
  state = { ...state, ...next };
  for (const notify of subscribers) notify();
}

const working = (accelerator: string) => {
  if (!state.working.includes(accelerator)) update({ working: [...state.working, accelerator] });
};

export function shortcutsState(): ShortcutsState {
  return state;
}

export function subscribeShortcuts(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

/** The shortcuts as they stand; the view redraws when a registration changes them. */
export function useShortcuts(): ShortcutsState {
  return useSyncExternalStore(subscribeShortcuts, shortcutsState);
}

/** Forgets what registered (the page's tests start each case afresh). */
export function resetShortcuts(next: ShortcutsState = { available: null, working: [] }): void {
  update(next);
}

const onPress = (action: Action) => {
  const run = action.onKey ?? action.perform;
  return (e: ShortcutEvent) => {
    if (e.state === "Pressed") void run();
  };
};

async function registerGuarded(action: Action): Promise<void> {
  for (const accelerator of action.shortcuts) {
    try {
      if (await isRegistered(accelerator)) {
        working(accelerator);
        continue;
      }
      await register(accelerator, onPress(action));
      working(accelerator);
      console.log(`[shortcuts] registered ${accelerator}`);
    } catch (error) {
      console.warn(`[shortcuts] could not register ${accelerator}:`, error);
    }
  }
}

export async function registerShortcuts(): Promise<void> {
  try {
    const available = await isAvailable();
    update({ available });
    if (!available) {
      console.warn("[shortcuts] global shortcuts are not available on this desktop");
      return;
    }
    for (const action of ACTIONS) {
      if (action.registration === "guarded") {
        await registerGuarded(action);
        continue;
      }
      for (const accelerator of action.shortcuts) {
        if (!(await isRegistered(accelerator))) await register(accelerator, onPress(action));
        working(accelerator);
      }
    }
  } catch (error) {
    console.error("Failed to register global shortcut:", error);
  }
}
