import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { addFinal, clearTranscript, getFinals, getRecapState, setRecapState } from "./store/transcript";
import { scriptHomeShell, windowCalls } from "./test/homeShell";

// Each case mounts whole views; on a loaded machine that takes longer than the default allows.
vi.setConfig({ testTimeout: 30_000 });

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell({ windowLabel: "overlay" });
  scriptHomeShell(shell);
  clearTranscript();
  setRecapState({ kind: "idle" });
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.restoreAllMocks();
});

const flush = () => act(async () => {});
const recordingState = (source: string, state: string) =>
  act(async () => shell.emit("recording-state", { source, state }));
const homeShown = () => screen.queryByText("Quit Quorvel") !== null;
const liveShown = () => document.querySelector(".overlay") !== null;
const finalEvent = {
  kind: "final",
  speaker: 0,
  t_start: 0,
  t_end: 1,
  text: "hi",
  latency_ms: 1,
  confidence: 1,
} as const;

const HOME: [string, unknown][] = [
  ["set_size", { width: 640, height: 760 }],
  ["set_always_on_top", false],
];
const LIVE: [string, unknown][] = [
  ["set_size", { width: 560, height: 760 }],
  ["set_always_on_top", true],
];

describe("recording flags and view switching", () => {
  // Each step: the event, then the view, whether the store was cleared, and the window calls the step made.
  const steps: [string, [string, string] | null, "home" | "live", boolean, [string, unknown][]][] = [
    ["start, nothing recording", null, "home", false, HOME],
    ["microphone on: rising edge", ["mic", "on"], "live", true, LIVE],
    ["system audio on as well: no edge", ["system", "on"], "live", false, []],
    ["microphone off, system still on", ["mic", "off"], "live", false, []],
    ["system audio off: falling edge", ["system", "off"], "home", false, HOME],
    ["an unknown source", ["camera", "on"], "home", false, []],
    ["a state other than on counts as off", ["mic", "starting"], "home", false, []],
    ["system audio alone: rising edge", ["system", "on"], "live", true, LIVE],
    ["microphone joins", ["mic", "on"], "live", false, []],
    ["both off in turn", ["system", "off"], "live", false, []],
    ["last one off", ["mic", "off"], "home", false, HOME],
  ];

  it("follows the table of event sequences", async () => {
    let before = 0;
    for (const [name, event, view, cleared, calls] of steps) {
      addFinal(finalEvent);
      setRecapState({ kind: "error", message: "earlier" });
      if (event) await recordingState(...event);
      else {
        render(<App />);
        await flush();
      }
      expect.soft([name, homeShown(), liveShown()]).toEqual([name, view === "home", view === "live"]);
      expect.soft([name, getFinals().length === 0, getRecapState().kind === "idle"]).toEqual([name, cleared, cleared]);
      expect.soft([name, windowCalls(shell).slice(before)]).toEqual([name, calls]);
      before = windowCalls(shell).length;
      clearTranscript();
    }
  });

  it("removes its listener when the shell goes away, also when confirmed late", async () => {
    const { unmount } = render(<App />);
    await flush();
    expect(shell.listenerCount("recording-state")).toBe(1);
    unmount();
    expect(shell.listenerCount("recording-state")).toBe(0);

    render(<App />);
    cleanup();
    await flush();
    expect(shell.listenerCount("recording-state")).toBe(0);
  });

  it("window calls that fail change nothing else", async () => {
    shell.fail("plugin:window|set_size", "window not found");
    shell.fail("plugin:window|set_always_on_top", "window not found");
    const unhandled = vi.fn();
    window.addEventListener("unhandledrejection", unhandled);
    render(<App />);
    await recordingState("mic", "on");
    await recordingState("mic", "off");
    expect(homeShown()).toBe(true);
    expect(unhandled).not.toHaveBeenCalled();
    window.removeEventListener("unhandledrejection", unhandled);
  });

  it("returning from the live view opens the home view afresh and registers again", async () => {
    render(<App />);
    await flush();
    fireEvent.click(screen.getByText("▸ Settings & history"));
    await flush();
    expect(screen.getByText("▾ Settings & history")).toBeTruthy();
    await recordingState("mic", "on");
    await recordingState("mic", "off");
    expect(screen.getByText("▸ Settings & history")).toBeTruthy();
    expect(shell.callsTo("backend_register")).toHaveLength(2);
  });
});

describe("start of the shell", () => {
  it("starts the shortcut registration and then the update check, neither waited for", async () => {
    shell.handle("plugin:global-shortcut|is_registered", () => new Promise(() => {}));
    render(<App />);
    await flush();
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.indexOf("plugin:global-shortcut|is_registered")).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf("plugin:global-shortcut|is_registered")).toBeLessThan(cmds.indexOf("plugin:updater|check"));
    expect(homeShown()).toBe(true);
  });

  it("the live view's settings button returns home while recording goes on", async () => {
    render(<App />);
    await recordingState("mic", "on");
    expect(liveShown()).toBe(true);
    fireEvent.click(screen.getByLabelText("Settings"));
    await flush();
    expect(homeShown()).toBe(true);
    expect(windowCalls(shell).slice(-2)).toEqual(HOME);
    fireEvent.click(screen.getByText("‹ Back to live nudges"));
    await flush();
    expect(liveShown()).toBe(true);
    expect(windowCalls(shell).slice(-2)).toEqual(LIVE);
  });

  it("mounts the nudge engine beside either view", async () => {
    render(<App />);
    await flush();
    expect(shell.listenerCount("transcript-event")).toBeGreaterThan(0);
    await recordingState("mic", "on");
    expect(shell.listenerCount("transcript-event")).toBeGreaterThan(0);
  });
});
