// System-wide keys, so the user can act on the assistant while the meeting
// application has the keyboard. Registered at each mount of the page's shell;
// an accelerator already held from an earlier mount is left as it is, and
// nothing is ever unregistered: the handlers live as long as the process.

import { emit, invoke } from "./shell/core";
import { isRegistered, register, type ShortcutEvent } from "./shell/globalShortcut";
import { getAllWindows } from "./shell/window";
import { analyseScreen } from "./nudges/context";
import { FORCE_NUDGE_NOW } from "./nudges/engine";

export const TOGGLE_WINDOW = "CmdOrCtrl+Shift+/";
export const STOP_CAPTURES = "CmdOrCtrl+Shift+.";
export const ANALYSE_SCREEN = ["F13", "Alt+X", "CmdOrCtrl+Shift+X"] as const;
export const NUDGE_NOW = ["F14", "Alt+G", "CmdOrCtrl+Shift+G"] as const;

const OVERLAY = "overlay";

function onMac(): boolean {
  return navigator.platform.startsWith("Mac") || navigator.userAgent.includes("Mac OS X");
}

const MAC_KEYS: Record<string, string> = { CmdOrCtrl: "⌘", Shift: "⇧", Alt: "⌥" };

/**
 * An accelerator in the keys of the platform the page runs on: "⌘⇧/" on a Mac,
 * where CmdOrCtrl is the Command key, and "Ctrl+Shift+/" everywhere else.
 */
export function keyCaps(accelerator: string, mac = onMac()): string {
  const keys = accelerator.split("+");
  if (mac) return keys.map((k) => MAC_KEYS[k] ?? k).join("");
  return keys.map((k) => (k === "CmdOrCtrl" ? "Ctrl" : k)).join("+");
}

async function overlayWindow() {
  return (await getAllWindows()).find((w) => w.label === OVERLAY);
}

async function showOverlay(): Promise<void> {
  try {
    await invoke("show_overlay");
  } catch (error) {
    console.error("show_overlay refused:", error);
  }
}

export async function toggleWindow(): Promise<void> {
  const overlay = await overlayWindow();
  if (!overlay) {
    console.warn("Overlay window not found");
    return;
  }
  if (await overlay.isVisible()) await overlay.hide();
  // Shown only through the core, which protects the window from capture first.
  else await showOverlay();
}

/**
 * Stops both captures and hides the window at once. No recap and no end of the
 * service session: the user wants out now, and the recap card finishes later.
 */
export async function panicStop(): Promise<void> {
  // The stops never wait for the window listing, which may be slow or fail.
  const stops = [invoke("stop_mic"), invoke("stop_system_audio")];
  const hiding = overlayWindow().then((overlay) => overlay?.hide());
  await Promise.allSettled([...stops, hiding]);
}

export async function askForNudgesNow(): Promise<void> {
  await showOverlay();
  await emit(FORCE_NUDGE_NOW, {});
}

export async function analyseScreenNow(): Promise<void> {
  await showOverlay();
  const failure = await analyseScreen();
  if (failure !== null) console.error("[screen] capture failed:", failure.error);
}

const onPress = (action: () => Promise<void>) => (e: ShortcutEvent) => {
  if (e.state === "Pressed") void action();
};

async function registerEach(accelerators: readonly string[], action: () => Promise<void>): Promise<void> {
  for (const accelerator of accelerators) {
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
    if (!(await isRegistered(TOGGLE_WINDOW))) await register(TOGGLE_WINDOW, onPress(toggleWindow));
    if (!(await isRegistered(STOP_CAPTURES))) await register(STOP_CAPTURES, onPress(panicStop));
    await registerEach(ANALYSE_SCREEN, analyseScreenNow);
    await registerEach(NUDGE_NOW, askForNudgesNow);
  } catch (error) {
    console.error("Failed to register global shortcut:", error);
  }
}
