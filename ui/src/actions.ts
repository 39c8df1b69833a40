// What the user can ask of the assistant by a key pressed anywhere on the
// desktop and, for some of it, by a button of the window: each action declared
// once, with its label, its accelerators and what it does. The global shortcuts
// register from this table; the views take their labels and the key texts of
// their tips from it.

import { emit, invoke } from "./shell/core";
import { getAllWindows } from "./shell/window";
import { analyseScreen } from "./nudges/context";
import { FORCE_NUDGE_NOW } from "./nudges/engine";

export type ActionId = "toggleWindow" | "panicStop" | "analyseScreen" | "nudgeNow";

export interface Action {
  readonly id: ActionId;
  /** What the window calls the action: its button's accessible label, or its row among the shortcuts. */
  readonly label: string;
  /** Accelerators in the shell's notation ("CmdOrCtrl" is the Command key on a Mac), registered in this order. */
  readonly shortcuts: readonly string[];
  /**
   * How registration treats the accelerators: "plain" ones register silently and a refusal ends the run;
   * "guarded" ones register one by one, each logged, and a refused one is warned about while the run goes on.
   */
  readonly registration: "plain" | "guarded";
  /** What the action does in the shown window: its button's click. */
  readonly perform: () => Promise<void>;
  /** What a press of one of its keys does, from anywhere, with the window perhaps hidden; `perform` when absent. */
  readonly onKey?: () => Promise<void>;
}

const OVERLAY = "overlay";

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

/** A key may be pressed while the window is hidden: it is shown first, and the action goes on even when refused. */
const shownFirst = (perform: () => Promise<void>) => async () => {
  await showOverlay();
  await perform();
};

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

const askForNudges = () => emit(FORCE_NUDGE_NOW, {});

export const ACTIONS: readonly Action[] = [
  {
    id: "toggleWindow",
    label: "Toggle overlay",
    shortcuts: ["CmdOrCtrl+Shift+/"],
    registration: "plain",
    perform: toggleWindow,
  },
  {
    id: "panicStop",
    label: "Panic stop",
    shortcuts: ["CmdOrCtrl+Shift+."],
    registration: "plain",
    perform: panicStop,
  },
  {
    id: "analyseScreen",
    label: "Capture screen",
    shortcuts: ["F13", "Alt+X", "CmdOrCtrl+Shift+X"],
    registration: "guarded",
    // The button's window shows the failure in its Screen section; from a key it is also written to the console.
    perform: async () => {
      await analyseScreen();
    },
    onKey: shownFirst(async () => {
      const failure = await analyseScreen();
      if (failure !== null) console.error("[screen] capture failed:", failure.error);
    }),
  },
  {
    id: "nudgeNow",
    label: "Generate now",
    shortcuts: ["F14", "Alt+G", "CmdOrCtrl+Shift+G"],
    registration: "guarded",
    perform: askForNudges,
    onKey: shownFirst(askForNudges),
  },
];

export function action(id: ActionId): Action {
  const found = ACTIONS.find((a) => a.id === id);
  if (!found) throw new Error(`no action ${id}`);
  return found;
}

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

/**
 * An action's accelerators as the window writes them, those in `working` alone (the keys that registered):
 * "F14 · ⌥G · ⌘⇧G", "Alt+G · Ctrl+Shift+G" on a keyboard without F14, or "" when none works.
 */
export function keyText(id: ActionId, working: readonly string[]): string {
  return action(id)
    .shortcuts.filter((k) => working.includes(k))
    .map((k) => keyCaps(k))
    .join(" · ");
}

/** A tip with the action's working keys after it in brackets, or the tip alone when none works. */
export function withKeys(tip: string, id: ActionId, working: readonly string[]): string {
  const keys = keyText(id, working);
  return keys ? `${tip} (${keys})` : tip;
}
