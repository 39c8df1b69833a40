import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";

const openUrl = vi.fn<(url: string) => Promise<void>>();
vi.mock("../shell/opener", () => ({ openUrl: (u: string) => openUrl(u) }));

import { CaptureCard, deviceLabel } from "./CaptureCard";
import type { DeviceInfo } from "../shell/commands";

// A first render pays React's and jsdom's warm-up; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 30_000 });

const DEVICES: DeviceInfo[] = [
  { id: "usb-1", name: "usb-1", is_default: false, description: "USB Mic" },
  { id: "builtin", name: "builtin", is_default: true, description: "Built-in Microphone" },
];

const CONSENT = "quorvelai.consent_ack";
const MEETING = "quorvelai.meeting_type";
const STARTED = "quorvelai.session_started_at";

let shell: FakeShell;
let onStarted: ReturnType<typeof vi.fn<() => void>>;

/** Commands that answer null when all goes well. */
const NULL_REPLIES = [
  "request_permissions",
  "backend_session_start",
  "show_overlay",
  "start_mic",
  "start_system_audio",
  "stop_mic",
  "stop_system_audio",
  "backend_session_end",
  "set_levels_wanted",
];

function scriptDefaults(devices: DeviceInfo[] = DEVICES) {
  shell.reply("enumerate_audio_devices", devices);
  shell.reply("screen_protection_status", { overlay: true, main: true, demo: false });
  for (const cmd of NULL_REPLIES) shell.reply(cmd, null);
  shell.reply("backend_session_start", {
    sessionId: "sess-1",
    stt: { provider: "deepgram", token: "t", expiresIn: 60 },
  });
}

/** Lets every scripted command answer and the card redraw. */
async function settle() {
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

async function mount() {
  render(<CaptureCard onStarted={onStarted} />);
  await settle();
}

const pill = () => document.querySelector(".pill") as HTMLElement;
const errors = () => [...document.querySelectorAll("p.error")].map((p) => p.textContent);
const commands = () =>
  shell.calls.map((c) => c.cmd).filter((c) => c !== "enumerate_audio_devices" && c !== "set_levels_wanted");
const startButton = () => screen.queryByRole("button", { name: "Start session" });

async function clickStart() {
  fireEvent.click(startButton()!);
  await settle();
}

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
  scriptDefaults();
  onStarted = vi.fn<() => void>();
  openUrl.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const SEQUENCE = [
  "screen_protection_status",
  "request_permissions",
  "backend_session_start",
  "show_overlay",
  "start_mic",
  "start_system_audio",
];

describe("Start gates", () => {
  it("asks for consent, then the meeting type, then runs the sequence; the second Start asks neither", async () => {
    await mount();
    expect(screen.getByText("asked at first Start")).toBeTruthy();

    await clickStart();
    expect(screen.getByRole("heading", { name: "Before you record" })).toBeTruthy();
    expect(screen.getByRole("dialog").textContent).toContain(
      "Recording consent is your responsibility. In many places, recording a conversation requires the consent of " +
        "everyone taking part. You're responsible for the rules where you and the other participants are, and for " +
        "getting consent when it's required.",
    );
    expect(commands()).toEqual(["screen_protection_status"]);

    fireEvent.click(screen.getByRole("button", { name: "I understand — I have the consent I need" }));
    await settle();
    expect(localStorage.getItem(CONSENT)).toBe("v1");
    expect(screen.getByRole("heading", { name: "What kind of meeting is this?" })).toBeTruthy();
    const choices = [...document.querySelectorAll(".modal-choices .modal-choice")];
    expect(choices.map((c) => c.querySelector(".modal-choice-label")?.textContent)).toEqual([
      "Team meeting",
      "1:1",
      "Interview — I'm the candidate",
      "Interview — I'm the interviewer",
      "Listening (talk / podcast / lecture)",
      "Auto-detect",
    ]);

    fireEvent.click(choices[1]!);
    await settle();
    expect(localStorage.getItem(MEETING)).toBe("1on1");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(commands()).toEqual(SEQUENCE);
    expect(shell.callsTo("start_mic")[0]?.args).toEqual({ deviceId: "builtin" });
    expect(pill().textContent).toBe("Recording");
    expect(pill().className).toBe("pill pill-status-recording");
    expect(document.querySelector(`[data-tip="Change meeting type"]`)!.textContent).toBe("1:1 · change");
    expect(onStarted).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("button", { name: "Stop session" }));
    await settle();
    shell.calls.length = 0;
    await clickStart();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(commands()).toEqual(SEQUENCE);
  });

  it.each([
    [false, "The overlay is visible only to you and stays hidden from screen shares and screenshots."],
    [
      true,
      "This desktop cannot hide the overlay from screen shares and screenshots: whoever sees your shared screen sees it too.",
    ],
  ])("with protection unavailable %s the consent notice says what holds", async (unavailable, claim) => {
    render(<CaptureCard onStarted={onStarted} protectionUnavailable={unavailable} />);
    await settle();
    await clickStart();
    expect(document.querySelector(".modal .note")?.textContent).toBe(
      `Quorvel listens to your microphone and the meeting's audio to generate live, private suggestions. ${claim}`,
    );
  });

  const consentOpen = () => screen.getByRole("heading", { name: "Before you record" });
  const meetingOpen = () => screen.getByRole("heading", { name: "What kind of meeting is this?" });
  const escape = () => fireEvent.keyDown(window, { key: "Escape" });
  const backdropClick = () => fireEvent.click(document.querySelector(".modal-backdrop")!);
  const cancel = () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
  const clickOn = (selector: string) => () => fireEvent.click(document.querySelector(selector)!);
  it.each([
    ["consent", "Escape", escape, consentOpen, true],
    ["consent", "a backdrop click", backdropClick, consentOpen, true],
    ["consent", "Cancel", cancel, consentOpen, true],
    ["consent", "a click inside", clickOn(".modal .note"), consentOpen, false],
    ["meeting-type", "Escape", escape, meetingOpen, true],
    ["meeting-type", "a backdrop click", backdropClick, meetingOpen, true],
    ["meeting-type", "a click inside", clickOn(".modal h2"), meetingOpen, false],
  ])("the %s dialog and %s", async (dialog, _how, act_, open, closes) => {
    if (dialog === "meeting-type") localStorage.setItem(CONSENT, "v1");
    await mount();
    await clickStart();
    open();
    act_();
    await settle();

    expect(screen.queryByRole("dialog") === null).toBe(closes);
    expect(commands()).toEqual(["screen_protection_status"]);
    if (closes) {
      expect(localStorage.getItem(CONSENT)).toBe(dialog === "consent" ? null : "v1");
      expect(localStorage.getItem(MEETING)).toBeNull();
      expect(pill().textContent).toBe("Idle");
      // The attempt has ended, so Start begins a new one.
      await clickStart();
      open();
    }
  });
});

describe("start sequence outcomes", () => {
  beforeEach(() => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
  });

  // What the card shows after the attempt, and how often it calls onStarted.
  const RECORDING = { status: "Recording", pillClass: "pill-status-recording", started: 1 };
  const PARTIAL = { status: "Recording (partial)", pillClass: "pill-status-paused", started: 1 };
  const IDLE = { status: "Idle", pillClass: "pill-status-idle", started: 0 };
  const STOPPED = { status: "Capture stopped", pillClass: "pill-status-paused", started: 0 };

  it.each<{
    name: string;
    script: () => void;
    calls: string[];
    status: string;
    pillClass: string;
    started: number;
    errors: string[];
    sessionKey: boolean;
  }>([
    {
      name: "everything starts",
      script: () => {},
      calls: SEQUENCE,
      ...RECORDING,
      errors: [],
      sessionKey: true,
    },
    {
      name: "permissions fail, which is ignored",
      script: () => shell.fail("request_permissions", "nope"),
      calls: SEQUENCE,
      ...RECORDING,
      errors: [],
      sessionKey: true,
    },
    {
      name: "the session start is refused with a JSON error",
      script: () => shell.fail("backend_session_start", '{"error":"Your trial has ended."}'),
      calls: SEQUENCE.slice(0, 3),
      ...IDLE,
      errors: ["Your trial has ended."],
      sessionKey: false,
    },
    {
      name: "the session start is refused with plain text",
      script: () => shell.fail("backend_session_start", "session_start 502 Bad Gateway: <html>"),
      calls: SEQUENCE.slice(0, 3),
      ...IDLE,
      errors: ["Couldn't start a session: session_start 502 Bad Gateway: <html>"],
      sessionKey: false,
    },
    {
      name: "show_overlay is refused",
      script: () => shell.fail("show_overlay", "content protection failed"),
      calls: SEQUENCE,
      ...RECORDING,
      errors: ["⚠ Overlay hidden: content protection failed"],
      sessionKey: true,
    },
    {
      name: "the microphone fails and system audio starts",
      script: () => shell.fail("start_mic", "input device busy"),
      calls: SEQUENCE,
      ...PARTIAL,
      errors: ["Microphone: input device busy"],
      sessionKey: true,
    },
    {
      name: "system audio fails and the microphone starts",
      script: () => shell.fail("start_system_audio", "no display"),
      calls: SEQUENCE,
      ...PARTIAL,
      errors: ["Call audio: no display"],
      sessionKey: true,
    },
    {
      name: "neither source starts; the service session stays open",
      script: () => {
        shell.fail("start_mic", "input device busy");
        shell.fail("start_system_audio", "no display");
      },
      calls: SEQUENCE,
      ...STOPPED,
      errors: ["Microphone: input device busyCall audio: no display"],
      sessionKey: true,
    },
  ])("$name", async (c) => {
    c.script();
    await mount();
    await clickStart();

    expect(commands()).toEqual(c.calls);
    expect(pill().textContent).toBe(c.status);
    expect(pill().classList.contains(c.pillClass)).toBe(true);
    expect(onStarted).toHaveBeenCalledTimes(c.started);
    expect(errors()).toEqual(c.errors);
    expect(localStorage.getItem(STARTED) !== null).toBe(c.sessionKey);
  });

  it("writes the session start time and clears the session error at the next successful start", async () => {
    shell.fail("backend_session_start", "offline");
    await mount();
    await clickStart();
    expect(errors()).toEqual(["Couldn't start a session: offline"]);

    shell.reply("backend_session_start", null);
    const before = Date.now();
    await clickStart();
    expect(errors()).toEqual([]);
    const stored = localStorage.getItem(STARTED)!;
    expect(stored).toMatch(/^\d+$/);
    expect(Number(stored)).toBeGreaterThanOrEqual(before);
  });

  it("keeps Start disabled without input devices", async () => {
    scriptDefaults([]);
    await mount();
    expect(screen.getByRole("option").textContent).toBe("(no devices)");
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    [
      "a microphone permission error links to its settings",
      "start_mic",
      "Microphone permission denied",
      "Open Settings → Microphone",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
    ],
    [
      "a screen recording error links to its settings",
      "start_system_audio",
      "Screen Recording not granted",
      "Open Settings → Screen Recording",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
    ],
    [
      "a shareable-content error links to screen recording",
      "start_system_audio",
      "SCShareableContent unavailable",
      "Open Settings → Screen Recording",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
    ],
  ])("%s", async (_case, cmd, text, link, url) => {
    shell.fail(cmd, text);
    openUrl.mockRejectedValue("no handler");
    await mount();
    await clickStart();
    fireEvent.click(screen.getByRole("link", { name: link }));
    await settle();
    expect(openUrl).toHaveBeenCalledWith(url);
    expect(errors()[0]).toContain(`${text} ${link}`);
  });

  it.each([
    ["start_mic", "device unplugged"],
    ["start_system_audio", "capture stopped"],
  ])("a %s error without a permission word has no link", async (cmd, text) => {
    shell.fail(cmd, text);
    await mount();
    await clickStart();
    expect(screen.queryByRole("link")).toBeNull();
  });

  it("shows Stopping… while endSession runs, then returns to idle with empty meters", async () => {
    let finishStops!: () => void;
    shell.handle("stop_mic", () => new Promise<void>((r) => (finishStops = r)));
    await mount();
    await clickStart();
    act(() => void shell.emitLevels({ rms: 0.2, source: "mic", sample_rate: 48000 }));
    expect(screen.getByText("Mic · 48.0 kHz")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Stop session" }));
    await settle();
    const stopping = screen.getByRole("button", { name: "Stopping…" }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
    expect(pill().textContent).toBe("Stopping…");
    expect(localStorage.getItem(STARTED)).toBeNull();

    finishStops();
    await settle();
    expect(pill().textContent).toBe("Idle");
    expect(startButton()).toBeTruthy();
    expect(shell.callsTo("backend_session_end")).toHaveLength(1);
    expect(screen.getByRole("meter", { name: "Microphone level" }).getAttribute("aria-valuenow")).toBe("0");
    expect(document.querySelectorAll(".row-label")[3]?.textContent).toBe("Mic");
  });
});

describe("devices", () => {
  it.each([
    ["the default is preselected", DEVICES, "builtin", ["USB Mic", "Built-in Microphone (default)"]],
    [
      "without a default, the first",
      [DEVICES[0]!, { ...DEVICES[1]!, is_default: false }],
      "usb-1",
      ["USB Mic", "Built-in Microphone"],
    ],
    ["no devices", [], "", ["(no devices)"]],
  ])("%s", async (_case, devices, selected, options) => {
    scriptDefaults(devices);
    await mount();
    const select = screen.getByRole("combobox", { name: "Input device" }) as HTMLSelectElement;
    expect(select.className).toBe("device-select");
    expect(select.value).toBe(selected);
    expect([...select.options].map((o) => o.textContent)).toEqual(options);
  });

  it.each<[string, DeviceInfo[], string[]]>([
    [
      "one description, two devices: the exact names tell them apart",
      [
        { id: "alsa_input.usb-A", name: "alsa_input.usb-A", is_default: false, description: "Headset" },
        { id: "alsa_input.usb-B", name: "alsa_input.usb-B", is_default: true, description: "Headset" },
        { id: "alsa_input.pci-0", name: "alsa_input.pci-0", is_default: false, description: "Built-in Audio" },
      ],
      ["Headset (alsa_input.usb-A)", "Headset (alsa_input.usb-B) (default)", "Built-in Audio"],
    ],
    [
      "no description: the name",
      [
        { id: "virtual_mic", name: "virtual_mic", is_default: false, description: "" },
        { id: "other", name: "other", is_default: false, description: "virtual_mic" },
      ],
      ["virtual_mic", "virtual_mic (other)"],
    ],
  ])("labels: %s", (_case, devices, labels) => {
    expect(devices.map((d) => deviceLabel(d, devices))).toEqual(labels);
  });

  it("starts the exact device of a shared description", async () => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    scriptDefaults([
      { id: "alsa_input.usb-A", name: "alsa_input.usb-A", is_default: true, description: "Headset" },
      { id: "alsa_input.usb-B", name: "alsa_input.usb-B", is_default: false, description: "Headset" },
    ]);
    await mount();
    const select = screen.getByRole("combobox", { name: "Input device" }) as HTMLSelectElement;
    const second = [...select.options].find((o) => o.textContent === "Headset (alsa_input.usb-B)");
    expect(second).toBeDefined();
    fireEvent.change(select, { target: { value: second!.value } });
    await clickStart();
    expect(shell.callsTo("start_mic")[0]?.args).toEqual({ deviceId: "alsa_input.usb-B" });
  });

  it("shows a listing failure under the picker, as the list's own", async () => {
    shell.fail("enumerate_audio_devices", "pulse: connection refused");
    await mount();
    expect(errors()).toEqual(["Input devices: pulse: connection refused"]);
  });

  it.each([
    ["the picker is clicked", (select: HTMLElement) => fireEvent.mouseDown(select)],
    ["the picker gets the focus", (select: HTMLElement) => fireEvent.focus(select)],
  ])("reads the list again when %s: a sound server that was down at mount is heard from", async (_case, use) => {
    shell.fail("enumerate_audio_devices", "the sound server is not answering");
    await mount();
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    shell.reply("enumerate_audio_devices", DEVICES);
    use(screen.getByRole("combobox", { name: "Input device" }));
    await settle();
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("builtin");
    expect((startButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("reads the list again when Start is pressed, and keeps a choice that is still listed", async () => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    await mount();
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "usb-1" } });
    const headset: DeviceInfo = { id: "headset", name: "headset", is_default: true, description: "Headset" };
    shell.reply("enumerate_audio_devices", [...DEVICES, headset]);
    const before = shell.callsTo("enumerate_audio_devices").length;
    await clickStart();
    expect(shell.callsTo("enumerate_audio_devices")).toHaveLength(before + 1);
    expect([...select.options].map((o) => o.value)).toEqual(["usb-1", "builtin", "headset"]);
    expect(select.value).toBe("usb-1");
  });

  it("starts the chosen device and locks the choice while a source is on", async () => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    await mount();
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "usb-1" } });
    await clickStart();
    expect(shell.callsTo("start_mic")[0]?.args).toEqual({ deviceId: "usb-1" });
    expect(select.disabled).toBe(true);
  });
});

describe("meeting type row", () => {
  it.each([
    ["talk", "Listening · change"],
    ["interview_me", "Interview (I'm candidate) · change"],
    ["something-else", " · change"],
  ])("a stored %s reads %j", async (stored, text) => {
    localStorage.setItem(MEETING, stored);
    await mount();
    expect(document.querySelector(`[data-tip="Change meeting type"]`)!.textContent).toBe(text);
  });

  it("changing the type only stores the pick", async () => {
    localStorage.setItem(MEETING, "talk");
    await mount();
    fireEvent.click(document.querySelector(`[data-tip="Change meeting type"]`)!);
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Auto-detect").closest("button")!);
    await settle();
    expect(localStorage.getItem(MEETING)).toBe("auto");
    expect(document.querySelector(`[data-tip="Change meeting type"]`)!.textContent).toBe("Auto-detect · change");
    expect(commands()).toEqual([]);
  });
});

describe("events", () => {
  beforeEach(() => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
  });

  // The source is the payload's, never guessed from the words.
  it.each([
    [
      "SCShareableContent: no displays",
      "system",
      "Call audio: SCShareableContent: no displays Open Settings → Screen Recording",
      "Recording (partial)",
    ],
    [
      "Screen Recording permission revoked",
      "system",
      "Call audio: Screen Recording permission revoked Open Settings → Screen Recording",
      "Recording (partial)",
    ],
    ["input stream error", "mic", "Microphone: input stream error", "Recording (partial)"],
    ["the screen is locked", "mic", "Microphone: the screen is locked", "Recording (partial)"],
  ])("an audio-error %j about %s is routed and moves the status", async (message, source, shown, status) => {
    await mount();
    await clickStart();
    act(() => shell.emit("audio-error", { message, source }));
    expect(errors()).toEqual([shown]);
    expect(pill().textContent).toBe(status);
  });

  it("stops listening when the card goes away", async () => {
    const { unmount } = render(<CaptureCard />);
    await settle();
    expect(shell.listenerCount("audio-level")).toBe(1);
    expect(shell.listenerCount("audio-error")).toBe(1);
    unmount();
    expect(shell.listenerCount("audio-level")).toBe(0);
    expect(shell.listenerCount("audio-error")).toBe(0);
  });
});

describe("meters", () => {
  const meter = (name: string) => screen.getByRole("meter", { name });
  /** [width of the fill, its transition's duration, the announced value] */
  const drawn = (name: string) => {
    const fill = meter(name).firstChild as HTMLElement;
    return [fill.style.width, fill.style.transitionDuration, meter(name).getAttribute("aria-valuenow")];
  };
  const MIC = "Microphone level";
  const SYSTEM = "System audio level";
  const level = (source: "mic" | "system", rms: number) => ({ rms, source, sample_rate: 48000 });
  const after = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  async function mountWithFakeTimers() {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    render(<CaptureCard />);
    await act(() => vi.advanceTimersByTimeAsync(0));
  }

  it("rises to min(1, rms × 4) and hands the fall of 0.5 a second to the transition, both sources in one event", async () => {
    await mountWithFakeTimers();
    act(() => void shell.emitLevels(level("mic", 0.1), level("system", 0.3)));
    expect(drawn(MIC)).toEqual(["40%", "0.06s", "40"]);
    expect(drawn(SYSTEM)).toEqual(["100%", "0.06s", "100"]);
    after(60);
    // Once risen, each falls to zero in the time 0.5 a second takes from its peak.
    expect(drawn(MIC)).toEqual(["0%", "0.8s", "40"]);
    expect(drawn(SYSTEM)).toEqual(["0%", "2s", "100"]);
    after(800);
    expect(drawn(MIC)).toEqual(["0%", "0.06s", "0"]);
    expect(drawn(SYSTEM)[2]).toBe("100");
    after(1200);
    expect(drawn(SYSTEM)).toEqual(["0%", "0.06s", "0"]);
  });

  it.each([
    // [case, the level 500 ms into the fall from 100 % (the bar then stands at 75 %), what is drawn]
    ["a lower level leaves the fall alone", 0.15, ["0%", "2s", "100"]],
    ["a level as high as the falling bar leaves it alone", 0.1875, ["0%", "2s", "100"]],
    ["a higher level raises the bar from where it stands", 0.2, ["80%", "0.06s", "80"]],
  ])("during a fall %s", async (_case, rms, shown) => {
    await mountWithFakeTimers();
    act(() => void shell.emitLevels(level("mic", 0.25)));
    after(60 + 500);
    act(() => void shell.emitLevels(level("mic", rms)));
    expect(drawn(MIC)).toEqual(shown);
  });

  it("never asks for display frames; a level only ever lifts the bar", async () => {
    const frames = vi.fn(() => 0);
    vi.stubGlobal("requestAnimationFrame", frames);
    await mountWithFakeTimers();
    const seen: string[] = [];
    for (let i = 0; i < 40; i++) {
      act(() => void shell.emitLevels(level("mic", i % 2 ? 0.05 : 0.1)));
      after(50);
      seen.push(drawn(MIC)[0]!);
    }
    expect(frames).not.toHaveBeenCalled();
    // A loud level every 100 ms lifts the bar that fell since the last one; 60 ms after it the transition has the
    // fall. The quiet levels between, below the falling bar, change nothing.
    expect(seen).toEqual(Array.from({ length: 20 }, () => ["40%", "0%"]).flat());
  });

  it("wants levels from the core while mounted, and a stop empties both meters", async () => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const { unmount } = render(<CaptureCard />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.levelsWanted()).toBe(true);
    fireEvent.click(startButton()!);
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => void shell.emitLevels(level("mic", 0.2), level("system", 0.2)));
    fireEvent.click(screen.getByRole("button", { name: "Stop session" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect([drawn(MIC), drawn(SYSTEM)]).toEqual([
      ["0%", "0.06s", "0"],
      ["0%", "0.06s", "0"],
    ]);
    after(60);
    expect(drawn(MIC)).toEqual(["0%", "0.06s", "0"]);
    unmount();
    expect(shell.levelsWanted()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("labels the rows with the last sample rate and the on state", async () => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    await mount();
    const labels = () => [...document.querySelectorAll(".row-label")].slice(3).map((l) => l.textContent);
    expect(labels()).toEqual(["Mic", "Call audio"]);
    act(() => void shell.emitLevels({ rms: 0, source: "mic", sample_rate: 48000 }));
    expect(labels()).toEqual(["Mic · 48.0 kHz", "Call audio"]);
    await clickStart();
    act(() => void shell.emitLevels({ rms: 0, source: "system", sample_rate: 16000 }));
    expect(labels()).toEqual(["Mic · 48.0 kHz · on", "Call audio · 16.0 kHz · on"]);
    expect(document.querySelector(".row-label .dim")?.textContent).toBe(" · on");
  });
});

describe("no microphone input warning", () => {
  const WARNING =
    "⚠ No microphone input. You're recording but no sound is reaching the mic — check it isn't muted, the right " +
    "input device is selected, and microphone permission is granted.";

  beforeEach(() => {
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  });

  async function startWithFakeTimers() {
    render(<CaptureCard />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(startButton()!);
    await act(() => vi.advanceTimersByTimeAsync(0));
  }
  const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("shows at the first 3 s tick after 20 s of silence and goes at the first tick after a louder level", async () => {
    await startWithFakeTimers();
    await tick(18_000);
    act(() => void shell.emitLevels({ rms: 0.002, source: "mic", sample_rate: 48000 }));
    await tick(2_999);
    expect(errors()).toEqual([]);
    await tick(1);
    expect(errors()).toEqual([WARNING]);

    act(() => void shell.emitLevels({ rms: 0.01, source: "mic", sample_rate: 48000 }));
    expect(errors()).toEqual([WARNING]);
    await tick(3_000);
    expect(errors()).toEqual([]);
  });

  it("ignores system audio levels and goes off with the microphone", async () => {
    await startWithFakeTimers();
    for (let t = 0; t < 21_000; t += 1_000) {
      act(() => void shell.emitLevels({ rms: 0.5, source: "system", sample_rate: 48000 }));
      await tick(1_000);
    }
    expect(errors()).toEqual([WARNING]);
    act(() => shell.emit("audio-error", { message: "input device lost", source: "mic" }));
    expect(errors()).toEqual(["Microphone: input device lost"]);
    await tick(30_000);
    expect(errors()).toEqual(["Microphone: input device lost"]);
  });
});
