// System-wide keys, so the user can act on the assistant while the meeting
// application has the keyboard. Registered at each mount of the page's shell
// from the table of actions; an accelerator already held from an earlier mount
// is left as it is, and nothing is ever unregistered: the handlers live as long
// as the process.

import { ACTIONS, type Action } from "./actions";
import { isRegistered, register, type ShortcutEvent } from "./shell/globalShortcut";

const onPress = (action: Action) => {
  const run = action.onKey ?? action.perform;
  return (e: ShortcutEvent) => {
    if (e.state === "Pressed") void run();
  };
};

async function registerGuarded(action: Action): Promise<void> {
  for (const accelerator of action.shortcuts) {
    try {
      if (await isRegistered(accelerator)) continue;
      await register(accelerator, onPress(action));
      console.log(`[shortcuts] registered ${accelerator}`);
    } catch (error) {
      console.warn(`[shortcuts] could not register ${accelerator}:`, error);
    }
  }
}

export async function registerShortcuts(): Promise<void> {
  try {
    for (const action of ACTIONS) {
      if (action.registration === "guarded") {
        await registerGuarded(action);
        continue;
      }
      for (const accelerator of action.shortcuts) {
        if (!(await isRegistered(accelerator))) await register(accelerator, onPress(action));
      }
    }
  } catch (error) {
    console.error("Failed to register global shortcut:", error);
  }
}
