import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { loadTheRest } from "./later";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { addFinal, clearTranscript, getFinals, getRecapState, setRecapState } from "./store/transcript";
import { scriptHomeShell, windowCalls } from "./test/homeShell";

// The views loaded after the first frame are there before any test renders, as they are in the page soon after.
beforeAll(() => loadTheRest());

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

  it("removes its listeners when the shell goes away, also when confirmed late", async () => {
    const { unmount } = render(<App />);
    await flush();
    // The page's session record alone hears the sources.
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
    shell.handle("plugin:global-shortcut|is_available", () => new Promise(() => {}));
    render(<App />);
    await flush();
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.indexOf("plugin:global-shortcut|is_available")).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf("plugin:global-shortcut|is_available")).toBeLessThan(cmds.indexOf("plugin:updater|check"));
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

  it("the live view says so when the desktop does not keep the window above others", async () => {
    const notice = () => document.querySelector(".overlay-not-on-top")?.textContent ?? null;
    // [what the window's state answers after the request, the line the live view shows]
    const cases: [boolean | "refused", string | null][] = [
      [true, null],
      [false, "This desktop does not keep the window above others: another window can cover it."],
      ["refused", null],
    ];
    for (const [answer, line] of cases) {
      if (answer === "refused") shell.fail("plugin:window|is_always_on_top", "window not found");
      else shell.reply("plugin:window|is_always_on_top", answer);
      const { unmount } = render(<App />);
      await flush();
      expect(homeShown()).toBe(true);
      expect(notice()).toBe(null);
      await recordingState("mic", "on");
      await flush();
      expect(liveShown()).toBe(true);
      expect(notice(), `answer ${String(answer)}`).toBe(line);
      await recordingState("mic", "off");
      unmount();
    }
    // Asked only after the request to stay above, never for the home view.
    const asks = shell.calls.filter((c) => c.cmd === "plugin:window|is_always_on_top").length;
    expect(asks).toBe(cases.length);
  });

  it("mounts the nudge engine beside either view", async () => {
    render(<App />);
    await flush();
    expect(shell.listenerCount("transcript-event")).toBeGreaterThan(0);
    await recordingState("mic", "on");
    expect(shell.listenerCount("transcript-event")).toBeGreaterThan(0);
  });
});

describe("the capture card across the views", () => {
  const DEVICES = [
    { id: "usb-1", name: "usb-1", is_default: false, description: "USB Mic" },
    { id: "builtin", name: "builtin", is_default: true, description: "Built-in Microphone" },
  ];
  const WARNING = "⚠ No microphone input.";

  beforeEach(() => {
    localStorage.setItem("quorvelai.consent_ack", "v1");
    localStorage.setItem("quorvelai.meeting_type", "team");
    shell.reply("enumerate_audio_devices", DEVICES);
    for (const cmd of ["request_permissions", "show_overlay", "start_mic"]) shell.reply(cmd, null);
    shell.reply("backend_session_start", {
      sessionId: "sess-1",
      stt: { provider: "deepgram", token: "t", expiresIn: 60 },
    });
    shell.reply("start_system_audio", null);
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end", "finish_recap"]) shell.reply(cmd, null);
    shell.reply("set_levels_wanted", null);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const pill = () => document.querySelector(".capture-controls")?.closest(".card")?.querySelector(".pill")?.textContent;
  const picker = () => screen.getByRole("combobox", { name: "Input device" }) as HTMLSelectElement;
  const button = (name: string) => screen.queryByRole("button", { name }) as HTMLButtonElement | null;
  const errors = () => [...document.querySelectorAll("p.error")].map((p) => p.textContent ?? "");

  /** Starts from the capture card on `device`, as the core answers it, and lands on the live view. */
  async function startOn(device: string) {
    render(<App />);
    await flush();
    fireEvent.change(picker(), { target: { value: device } });
    fireEvent.click(button("Start session")!);
    await flush();
    await recordingState("mic", "on");
    await recordingState("system", "on");
    expect(liveShown()).toBe(true);
  }
  async function backHome() {
    fireEvent.click(screen.getByLabelText("Settings"));
    await flush();
    expect(homeShown()).toBe(true);
  }

  it("shows the running session on return: status, sources on, moving meters, Stop, and no Start", async () => {
    await startOn("usb-1");
    await backHome();
    expect(pill()).toBe("Recording");
    expect(button("Start session")).toBeNull();
    expect(button("Stop session")?.disabled).toBe(false);
    expect(picker().disabled).toBe(true);
    expect(picker().value).toBe("usb-1");
    expect([...document.querySelectorAll(".row-label .dim")].map((d) => d.textContent)).toEqual([" · on", " · on"]);

    act(() => void shell.emitLevels({ rms: 0.1, source: "mic", sample_rate: 48000 }));
    expect(screen.getByRole("meter", { name: "Microphone level" }).getAttribute("aria-valuenow")).toBe("40");

    // A source that fails while the live view is shown is shown failed on the way back.
    fireEvent.click(screen.getByText("‹ Back to live nudges"));
    await flush();
    expect(shell.levelsWanted()).toBe(false);
    act(() => shell.emit("audio-error", { message: "input stream error", source: "mic" }));
    await recordingState("mic", "off");
    await backHome();
    expect(pill()).toBe("Recording (partial)");
    expect(errors()).toContain("Microphone: input stream error");
    expect(button("Start session")).toBeNull();

    // The last source goes off by itself (the panic stop): the service session is still open, so the card says
    // the capture stopped and offers to start it again or to end the session, never a new Start.
    await recordingState("system", "off");
    expect(pill()).toBe("Capture stopped");
    expect(button("Start session")).toBeNull();
    expect(button("Restart capture")?.disabled).toBe(false);
    expect(picker().disabled).toBe(false);
    fireEvent.click(button("End session")!);
    await flush();
    expect(pill()).toBe("Idle");
    expect(button("Start session")?.disabled).toBe(false);
    expect(shell.callsTo("backend_session_start")).toHaveLength(1);
    expect(shell.callsTo("backend_session_end").map((c) => c.args)).toEqual([{ sessionId: "sess-1" }]);
  });

  it("a device list that cannot be read on return leaves the running sources as the core reports them", async () => {
    await startOn("usb-1");
    shell.fail("enumerate_audio_devices", "the sound server is not answering");
    await backHome();
    expect(pill()).toBe("Recording");
    expect([...document.querySelectorAll(".row-label .dim")].map((d) => d.textContent)).toEqual([" · on", " · on"]);
    expect(button("Stop session")?.disabled).toBe(false);
    expect(button("Start session")).toBeNull();
    expect(errors()).toEqual(["Input devices: the sound server is not answering"]);
  });

  it("Start after the chosen microphone has gone mid-session uses the one the picker shows", async () => {
    await startOn("usb-1");
    // usb-1 is unplugged during the session; the built-in microphone remains.
    shell.reply("enumerate_audio_devices", [DEVICES[1]]);
    await backHome();
    fireEvent.click(button("Stop session")!);
    await flush();
    fireEvent.click(button("Start session")!);
    await flush();
    expect(shell.callsTo("start_mic").map((c) => c.args)).toEqual([{ deviceId: "usb-1" }, { deviceId: "builtin" }]);
  });

  it("with no input device left the picker says so and Start stays disabled", async () => {
    await startOn("usb-1");
    shell.reply("enumerate_audio_devices", []);
    await backHome();
    fireEvent.click(button("Stop session")!);
    await flush();
    expect(pill()).toBe("Idle");
    expect(picker().textContent).toBe("(no devices)");
    expect(button("Start session")?.disabled).toBe(true);
  });

  it("levels are wanted while the home view shows the meters, not while the live view is shown", async () => {
    render(<App />);
    await flush();
    expect(shell.levelsWanted()).toBe(true);
    fireEvent.change(picker(), { target: { value: "builtin" } });
    fireEvent.click(button("Start session")!);
    await flush();
    await recordingState("mic", "on");
    expect(liveShown()).toBe(true);
    expect(shell.levelsWanted()).toBe(false);
    expect(shell.emitLevels({ rms: 0.2, source: "mic", sample_rate: 48000 })).toBe(false);
    await backHome();
    expect(shell.levelsWanted()).toBe(true);
    expect(shell.callsTo("set_levels_wanted").map((c) => c.args)).toEqual([
      { wanted: true },
      { wanted: false },
      { wanted: true },
    ]);
  });

  it.each([
    // [case, mic level heard on the home view 5 s after the return, ms after the return, shown]
    ["not at once after 20 s in the live view, which hears no levels", null, 0, false],
    ["20 s after the return when the home view has heard only silence", 0, 21_000, true],
    ["not when the home view has heard the microphone", 0.05, 21_000, false],
  ])("the no-microphone-input warning shows on return %s", async (_case, rms, after, shown) => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime(1_000_000);
    await startOn("builtin");
    vi.setSystemTime(1_000_000 + 20_001);
    await backHome();
    act(() => vi.advanceTimersByTime(5_000));
    if (rms !== null) act(() => void shell.emitLevels({ rms, source: "mic", sample_rate: 48000 }));
    act(() => vi.advanceTimersByTime(Math.max(0, after - 5_000)));
    expect(errors().some((e) => e.startsWith(WARNING))).toBe(shown);
  });
});
