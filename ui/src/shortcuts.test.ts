import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { action, keyCaps } from "./actions";
import { registerShortcuts, resetShortcuts, shortcutsState } from "./shortcuts";

const [TOGGLE_WINDOW] = action("toggleWindow").shortcuts as [string];
const [STOP_CAPTURES] = action("panicStop").shortcuts as [string];
const ANALYSE_SCREEN = action("analyseScreen").shortcuts as [string, string, string];
const NUDGE_NOW = action("nudgeNow").shortcuts as [string, string, string];

let shell: FakeShell;
let registered: Set<string>;
let visible: boolean;
type ConsoleSpy = MockInstance<(...args: unknown[]) => void>;
let warn: ConsoleSpy;
let error: ConsoleSpy;
let log: ConsoleSpy;

const ALL = [
  "CmdOrCtrl+Shift+/",
  "CmdOrCtrl+Shift+.",
  "F13",
  "Alt+X",
  "CmdOrCtrl+Shift+X",
  "F14",
  "Alt+G",
  "CmdOrCtrl+Shift+G",
];

/**
 * Answers the global-shortcut family like the shell does, refusing the accelerators in `taken` (held by another
 * application, or not on this keyboard), and every one where the desktop offers no global shortcuts.
 */
function shortcutFamily(taken: string[] = [], available = true) {
  shell.handle("plugin:global-shortcut|is_available", () => available);
  shell.handle("plugin:global-shortcut|is_registered", (args) =>
    registered.has((args as { shortcut: string }).shortcut),
  );
  shell.handle("plugin:global-shortcut|register", (args) => {
    const [s] = (args as { shortcuts: string[] }).shortcuts;
    if (s === undefined || taken.includes(s)) throw `HotKey already registered: ${s}`;
    registered.add(s);
    return null;
  });
}

const press = async (shortcut: string, state: "Pressed" | "Released" = "Pressed") => {
  shell.emit("global-shortcut", { shortcut, state });
  // The fake answers in microtasks, so one macrotask lets the whole action run.
  await new Promise((r) => setTimeout(r, 0));
};

/** The calls after registration, without the registration's own. */
const actionCalls = (from: number) => shell.calls.slice(from).map((c) => [c.cmd, c.args]);

beforeEach(() => {
  localStorage.clear();
  resetShortcuts();
  shell = installFakeShell();
  registered = new Set();
  visible = true;
  shell.handle("plugin:window|get_all_windows", () => ["overlay"]);
  shell.handle("plugin:window|is_visible", () => visible);
  shell.handle("plugin:window|hide", () => {
    visible = false;
    return null;
  });
  shell.reply("show_overlay", null);
  shell.reply("stop_mic", null);
  shell.reply("stop_system_audio", null);
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
  log = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

describe("keyCaps", () => {
  it.each([
    [TOGGLE_WINDOW, "⌘⇧/", "Ctrl+Shift+/"],
    [STOP_CAPTURES, "⌘⇧.", "Ctrl+Shift+."],
    [ANALYSE_SCREEN[0], "F13", "F13"],
    [ANALYSE_SCREEN[1], "⌥X", "Alt+X"],
    [ANALYSE_SCREEN[2], "⌘⇧X", "Ctrl+Shift+X"],
    [NUDGE_NOW[1], "⌥G", "Alt+G"],
  ])("%s reads %s on a Mac and %s elsewhere", (accelerator, mac, other) => {
    expect(keyCaps(accelerator, true)).toBe(mac);
    expect(keyCaps(accelerator, false)).toBe(other);
  });

  it.each([
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit", "⌘⇧/"],
    ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit", "⌘⇧/"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", "Ctrl+Shift+/"],
  ])("takes the platform from %j / %s", (platform, userAgent, shown) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(userAgent);
    expect(keyCaps(TOGGLE_WINDOW)).toBe(shown);
  });
});

describe("registration", () => {
  it("registers all eight in order, logging only the analysis and nudge keys", async () => {
    shortcutFamily();
    await registerShortcuts();
    expect(shell.callsTo("plugin:global-shortcut|register").map((c) => c.args)).toEqual(
      ALL.map((s) => ({ shortcuts: [s] })),
    );
    expect(log.mock.calls).toEqual(ALL.slice(2).map((s) => [`[shortcuts] registered ${s}`]));
    expect(shell.listenerCount("global-shortcut")).toBe(8);
    expect(shortcutsState()).toEqual({ available: true, working: ALL });
  });

  it("a second mount registers nothing again and writes nothing", async () => {
    shortcutFamily();
    await registerShortcuts();
    const before = shell.callsTo("plugin:global-shortcut|register").length;
    log.mockClear();
    await registerShortcuts();
    expect(shell.callsTo("plugin:global-shortcut|register")).toHaveLength(before);
    expect(log).not.toHaveBeenCalled();
    expect(shell.callsTo("plugin:global-shortcut|is_registered")).toHaveLength(16);
    // Held from the first mount, they still work.
    resetShortcuts();
    await registerShortcuts();
    expect(shortcutsState().working).toEqual(ALL);
  });

  it("a taken analysis or nudge key is warned about and the others still register", async () => {
    shortcutFamily(["Alt+X", "F14"]);
    await registerShortcuts();
    expect([...registered]).toEqual(ALL.filter((s) => s !== "Alt+X" && s !== "F14"));
    expect(warn.mock.calls).toEqual([
      ["[shortcuts] could not register Alt+X:", "HotKey already registered: Alt+X"],
      ["[shortcuts] could not register F14:", "HotKey already registered: F14"],
    ]);
    expect(error).not.toHaveBeenCalled();
    expect(shortcutsState().working).toEqual([...registered]);
  });

  it("on a desktop without global shortcuts registers nothing and lists none as working", async () => {
    shortcutFamily([], false);
    await registerShortcuts();
    expect(shell.callsTo("plugin:global-shortcut|register")).toEqual([]);
    expect(shortcutsState()).toEqual({ available: false, working: [] });
    expect(warn.mock.calls).toEqual([["[shortcuts] global shortcuts are not available on this desktop"]]);
    expect(error).not.toHaveBeenCalled();
  });

  it("a taken toggle key ends the run with one error line", async () => {
    shortcutFamily(["CmdOrCtrl+Shift+/"]);
    await registerShortcuts();
    expect(registered.size).toBe(0);
    expect(shortcutsState().working).toEqual([]);
    expect(error.mock.calls).toEqual([
      ["Failed to register global shortcut:", "HotKey already registered: CmdOrCtrl+Shift+/"],
    ]);
  });

  it("a taken stop key leaves the rest of the run unregistered until the next mount", async () => {
    shortcutFamily(["CmdOrCtrl+Shift+."]);
    await registerShortcuts();
    expect([...registered]).toEqual(["CmdOrCtrl+Shift+/"]);
    expect(shortcutsState().working).toEqual(["CmdOrCtrl+Shift+/"]);
    expect(error).toHaveBeenCalledWith(
      "Failed to register global shortcut:",
      "HotKey already registered: CmdOrCtrl+Shift+.",
    );
    shortcutFamily();
    await registerShortcuts();
    expect([...registered]).toEqual(ALL);
    expect(shortcutsState().working).toEqual(ALL);
  });
});

describe("actions", () => {
  let mark: number;
  beforeEach(async () => {
    shortcutFamily();
    await registerShortcuts();
    mark = shell.calls.length;
    log.mockClear();
  });

  it("release events never act", async () => {
    for (const s of ALL) await press(s, "Released");
    expect(shell.calls.length).toBe(mark);
    expect(shell.emitted).toEqual([]);
  });

  it("toggle hides a visible window, and shows a hidden one through show_overlay", async () => {
    await press("CmdOrCtrl+Shift+/");
    await press("CmdOrCtrl+Shift+/");
    expect(actionCalls(mark)).toEqual([
      ["plugin:window|get_all_windows", undefined],
      ["plugin:window|is_visible", { label: "overlay" }],
      ["plugin:window|hide", { label: "overlay" }],
      ["plugin:window|get_all_windows", undefined],
      ["plugin:window|is_visible", { label: "overlay" }],
      ["show_overlay", undefined],
    ]);
  });

  it("toggle reports a refused show_overlay", async () => {
    visible = false;
    shell.fail("show_overlay", "Screen-capture protection could not be enabled (x).");
    await press("CmdOrCtrl+Shift+/");
    expect(error).toHaveBeenCalledWith("show_overlay refused:", "Screen-capture protection could not be enabled (x).");
  });

  it("toggle without an overlay window only warns", async () => {
    shell.handle("plugin:window|get_all_windows", () => ["main"]);
    await press("CmdOrCtrl+Shift+/");
    expect(warn).toHaveBeenCalledWith("Overlay window not found");
    expect(actionCalls(mark)).toEqual([["plugin:window|get_all_windows", undefined]]);
  });

  it("panic stop starts both stops and the hide together, with no recap and the session key kept", async () => {
    localStorage.setItem("quorvelai.session_started_at", "1700000000000");
    const settled: string[] = [];
    let finishMic!: () => void;
    shell.handle("stop_mic", () => new Promise<null>((r) => (finishMic = () => r(null))));
    shell.fail("stop_system_audio", "not running");
    const pressed = press("CmdOrCtrl+Shift+.").then(() => settled.push("press"));
    await new Promise((r) => setTimeout(r, 0));
    // All three started before the slow microphone stop answers.
    expect(actionCalls(mark).map(([cmd]) => cmd)).toEqual([
      "stop_mic",
      "stop_system_audio",
      "plugin:window|get_all_windows",
      "plugin:window|hide",
    ]);
    finishMic();
    await pressed;
    expect(settled).toEqual(["press"]);
    expect(localStorage.getItem("quorvelai.session_started_at")).toBe("1700000000000");
    expect(shell.callsTo("request_recap")).toEqual([]);
    expect(shell.callsTo("backend_session_end")).toEqual([]);
    expect(error).not.toHaveBeenCalled();
  });

  it.each([
    ["fails", () => Promise.reject("window manager gone")],
    ["never answers", () => new Promise(() => {})],
  ])("panic stop still stops both captures when listing the windows %s", async (_case, listing) => {
    shell.handle("plugin:window|get_all_windows", listing);
    await press("CmdOrCtrl+Shift+.");
    expect(shell.callsTo("stop_mic")).toHaveLength(1);
    expect(shell.callsTo("stop_system_audio")).toHaveLength(1);
    expect(shell.callsTo("plugin:window|hide")).toEqual([]);
  });

  it.each(["F14", "Alt+G", "CmdOrCtrl+Shift+G"])("%s shows the window, then asks for nudges", async (key) => {
    visible = false;
    await press(key);
    expect(actionCalls(mark)).toEqual([["show_overlay", undefined]]);
    expect(shell.emitted).toEqual([{ event: "force-nudge-now", payload: {} }]);
  });

  it("asks for nudges even when show_overlay is refused", async () => {
    shell.fail("show_overlay", "overlay window not found");
    await press("F14");
    expect(error).toHaveBeenCalledWith("show_overlay refused:", "overlay window not found");
    expect(shell.emitted).toEqual([{ event: "force-nudge-now", payload: {} }]);
  });

  it.each(["F13", "Alt+X", "CmdOrCtrl+Shift+X"])(
    "%s with nothing stored sends a null profile and the auto hint",
    async (key) => {
      vi.spyOn(Date, "now").mockReturnValue(1234);
      const analysis = { subject: "Slide", answer: "It says hi" };
      shell.reply("capture_and_analyze_screen", analysis);
      await press(key);
      expect(actionCalls(mark)).toEqual([
        ["show_overlay", undefined],
        ["capture_and_analyze_screen", { profile: null, hint: "meeting mode: auto" }],
      ]);
      expect(shell.emitted).toEqual([
        { event: "screen-analysis-pending", payload: { startedAt: 1234 } },
        { event: "screen-analysis-done", payload: analysis },
      ]);
    },
  );

  it("analysis sends the stored profile and meeting type, and reports a failure", async () => {
    localStorage.setItem("quorvelai.profile", "Staff engineer");
    localStorage.setItem("quorvelai.meeting_type", "team");
    shell.fail("show_overlay", "show overlay: gone");
    const failure = new Error("no_active_session");
    shell.handle("capture_and_analyze_screen", () => Promise.reject(failure));
    await press("Alt+X");
    expect(shell.callsTo("capture_and_analyze_screen")[0]?.args).toEqual({
      profile: "Staff engineer",
      hint: "meeting mode: team",
    });
    expect(shell.emitted.map((e) => e.event)).toEqual(["screen-analysis-pending", "screen-analysis-error"]);
    expect(shell.emitted[1]?.payload).toEqual({ message: "no_active_session" });
    expect(error.mock.calls).toEqual([
      ["show_overlay refused:", "show overlay: gone"],
      ["[screen] capture failed:", failure],
    ]);
  });
});
