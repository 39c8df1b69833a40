import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";

const ask = vi.fn<(message: string, options?: unknown) => Promise<boolean>>();
vi.mock("../shell/dialog", () => ({ ask: (m: string, o?: unknown) => ask(m, o) }));

import {
  captureLine,
  captureStatus,
  createSessionStore,
  createStartFlow,
  NO_INPUT_AFTER_MS,
  QUIT_END_LIMIT_MS,
  SESSION_STARTED_KEY,
  type SessionState,
  type SessionStore,
  type StartFlow,
  type StartQuestion,
} from "./session";

let shell: FakeShell;

/** The store's start sequence, command by command. */
const START_COMMANDS = [
  "request_permissions",
  "backend_session_start",
  "show_overlay",
  "start_mic",
  "start_system_audio",
];

const STARTED = { sessionId: "sess-1", stt: { provider: "deepgram", token: "t", expiresIn: 60 } };

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
  for (const cmd of START_COMMANDS) shell.reply(cmd, null);
  shell.reply("backend_session_start", STARTED);
  for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end", "quit_app"]) shell.reply(cmd, null);
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

const on = { on: true, error: null };
const off = { on: false, error: null };

/** A store that listens to the fake core's events. */
async function listening(): Promise<SessionStore> {
  const store = createSessionStore();
  store.listen();
  await Promise.resolve();
  return store;
}

describe("the session record's start", () => {
  it.each<[string, string[], boolean, Partial<SessionState>]>([
    ["both sources", [], true, { phase: "live", mic: on, system: on, serviceId: "sess-1" }],
    [
      "the microphone alone",
      ["start_system_audio"],
      true,
      { phase: "live", mic: on, system: { on: false, error: "no" } },
    ],
    ["the system audio alone", ["start_mic"], true, { phase: "live", mic: { on: false, error: "no" }, system: on }],
    [
      "neither source: the service session stays open, stopped",
      ["start_mic", "start_system_audio"],
      false,
      { phase: "stopped", serviceId: "sess-1", mic: { on: false, error: "no" }, system: { on: false, error: "no" } },
    ],
    [
      "nothing when the service refuses the session",
      ["backend_session_start"],
      false,
      { phase: "idle", serviceId: null, mic: off, system: off, sessionError: "Couldn't start a session: no" },
    ],
    ["both sources, the overlay failing", ["show_overlay", "request_permissions"], true, { overlayError: "no" }],
  ])("starts %s", async (_case, failing, started, expected) => {
    for (const cmd of failing) shell.fail(cmd, "no");
    const store = createSessionStore();
    await expect(store.start("")).resolves.toBe(started);
    expect(store.getSnapshot()).toMatchObject(expected);
    expect(localStorage.getItem(SESSION_STARTED_KEY) !== null).toBe(!failing.includes("backend_session_start"));
  });

  it("clears the sources' errors and the stale session error; an empty selection opens the default input", async () => {
    const store = createSessionStore();
    shell.fail("backend_session_start", '{"error":"plan expired"}');
    await store.start("");
    expect(store.getSnapshot().sessionError).toBe("plan expired");
    shell.reply("backend_session_start", STARTED);
    await store.start("USB Mic");
    expect(store.getSnapshot()).toMatchObject({ phase: "live", mic: on, system: on, sessionError: null });
    expect(shell.callsTo("start_mic").map((c) => c.args)).toEqual([{ deviceId: "USB Mic" }]);
  });

  it("a source whose failure is heard before its start replies stays off", async () => {
    const store = await listening();
    shell.handle("start_mic", () => {
      shell.emit("recording-state", { source: "mic", state: "on" });
      shell.emit("audio-error", { message: "input device not found: USB Mic", source: "mic" });
      return null;
    });
    await store.start("USB Mic");
    expect(store.getSnapshot()).toMatchObject({
      phase: "live",
      mic: { on: false, error: "input device not found: USB Mic" },
      system: on,
    });
    expect(captureStatus(store.getSnapshot())).toBe("partial");
  });

  it("offers no second start while one session runs or ends", async () => {
    const store = createSessionStore();
    await store.start("");
    await expect(store.start("")).resolves.toBe(false);
    let answer!: () => void;
    shell.handle("backend_session_end", () => new Promise<null>((r) => (answer = () => r(null))));
    const ending = store.end({ skipRecap: true });
    await vi.waitFor(() => expect(shell.callsTo("backend_session_end")).toHaveLength(1));
    expect(store.getSnapshot().phase).toBe("ending");
    await expect(store.start("")).resolves.toBe(false);
    answer();
    await ending;
    expect(shell.callsTo("backend_session_start")).toHaveLength(1);
    expect(store.getSnapshot().phase).toBe("idle");
  });
});

describe("the session record's phases follow the core's events", () => {
  it("a source that fails leaves the other running; the last one to go stops the capture, not the session", async () => {
    const store = await listening();
    await store.start("");
    shell.emit("audio-error", { message: "Connection terminated", source: "system" });
    expect(store.getSnapshot()).toMatchObject({ phase: "live", system: { on: false, error: "Connection terminated" } });
    shell.emit("recording-state", { source: "system", state: "off" });
    // The page reads the source from the payload, whatever the words.
    shell.emit("audio-error", { message: "Screen Recording is off", source: "mic" });
    expect(store.getSnapshot()).toMatchObject({
      phase: "stopped",
      serviceId: "sess-1",
      mic: { on: false, error: "Screen Recording is off" },
    });
    expect(localStorage.getItem(SESSION_STARTED_KEY)).not.toBeNull();
    expect(shell.callsTo("backend_session_end")).toEqual([]);
  });

  it("a stopped session starts its captures again in the same service session, or ends", async () => {
    const store = await listening();
    await store.start("");
    shell.emit("recording-state", { source: "mic", state: "off" });
    shell.emit("recording-state", { source: "system", state: "off" });
    expect(store.getSnapshot().phase).toBe("stopped");
    await expect(store.restart("Other Mic")).resolves.toBe(true);
    expect(store.getSnapshot()).toMatchObject({ phase: "live", serviceId: "sess-1", deviceId: "Other Mic" });
    expect(shell.callsTo("backend_session_start")).toHaveLength(1);
    expect(shell.callsTo("start_mic").at(-1)?.args).toEqual({ deviceId: "Other Mic" });

    shell.emit("recording-state", { source: "mic", state: "off" });
    shell.emit("recording-state", { source: "system", state: "off" });
    await store.end({ skipRecap: true });
    expect(shell.callsTo("backend_session_end").map((c) => c.args)).toEqual([{ sessionId: "sess-1" }]);
    expect(store.getSnapshot().phase).toBe("idle");
  });

  it("captures begun outside a Start make a session without a service session, which ends with them", async () => {
    const store = await listening();
    shell.emit("recording-state", { source: "mic", state: "on" });
    expect(store.getSnapshot()).toMatchObject({ phase: "live", serviceId: null, mic: on });
    shell.emit("recording-state", { source: "camera", state: "off" });
    expect(store.getSnapshot().mic).toEqual(on);
    shell.emit("recording-state", { source: "mic", state: "off" });
    expect(store.getSnapshot().phase).toBe("idle");
  });

  it("listens while anyone does, with one listener per event", async () => {
    const store = createSessionStore();
    const events = ["recording-state", "audio-error", "audio-level", "deepgram-state"];
    const first = store.listen();
    const second = store.listen();
    await Promise.resolve();
    expect(events.map((e) => shell.listenerCount(e))).toEqual([1, 1, 1, 1]);
    first();
    first(); // a second release of one caller changes nothing
    expect(shell.listenerCount("recording-state")).toBe(1);
    second();
    expect(events.map((e) => shell.listenerCount(e))).toEqual([0, 0, 0, 0]);
    shell.emit("recording-state", { source: "mic", state: "on" });
    expect(store.getSnapshot().phase).toBe("idle");
  });

  it("marks the microphone silent at the check after 20 s without a level above a whisper, until heard again", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    shell.reply("set_levels_wanted", null);
    const store = await listening();
    await store.start("");
    // Silence is judged only while levels come: the meters want them.
    const meters = store.wantLevels();
    await vi.advanceTimersByTimeAsync(NO_INPUT_AFTER_MS);
    expect(store.getSnapshot().micSilent).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getSnapshot().micSilent).toBe(true);
    shell.emit("audio-level", { levels: [{ rms: 0.001, source: "mic", sample_rate: 48000 }] });
    expect(store.getSnapshot().micSilent).toBe(true);
    shell.emit("audio-level", { levels: [{ rms: 0.05, source: "mic", sample_rate: 48000 }] });
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getSnapshot().micSilent).toBe(false);

    // With nothing showing levels none come, and a microphone nobody listens to is not called silent.
    meters();
    await vi.advanceTimersByTimeAsync(NO_INPUT_AFTER_MS + 6000);
    expect(store.getSnapshot().micSilent).toBe(false);
  });
});

describe("what the window says of the capture", () => {
  const base = createSessionStore().getSnapshot();
  const state = (s: Partial<SessionState>): SessionState => ({ ...base, ...s });
  it.each<[string, Partial<SessionState>, string, string | null]>([
    ["both on", { phase: "live", mic: on, system: on }, "recording", null],
    [
      "the microphone's device gone",
      { phase: "live", mic: { on: false, error: "input device not found: USB" }, system: on },
      "partial",
      "Microphone off — input device not found: USB",
    ],
    [
      "the microphone silent",
      { phase: "live", mic: on, system: on, micSilent: true },
      "recording",
      "Microphone silent — no sound has reached it for 20 s",
    ],
    [
      "every source failed",
      { phase: "stopped", mic: { on: false, error: "the sound server is gone" }, system: { on: false, error: "gone" } },
      "stopped",
      "Capture stopped — microphone: the sound server is gone; call audio: gone",
    ],
    [
      "both stopped by a key",
      { phase: "stopped", mic: off, system: off },
      "stopped",
      "Capture stopped — both sources were stopped",
    ],
    ["ending", { phase: "ending", mic: off, system: off }, "stopping", "Ending the session…"],
    ["idle", { phase: "idle" }, "idle", null],
  ])("%s", (_case, s, status, line) => {
    expect(captureStatus(state(s))).toBe(status);
    expect(captureLine(state(s))).toBe(line);
  });
});

describe("quitting during a session", () => {
  // A held database would keep the row's end waiting far longer than the quit may take.
  it.each([
    ["the service never answers the end", false],
    ["the history database is held by another program", true],
  ])("waits a bounded time and offers nothing in between: %s", async (_case, held) => {
    vi.useFakeTimers({ now: 1_000_000 });
    shell.reply("plugin:dialog|message", true);
    ask.mockResolvedValue(true);
    const store = await listening();
    await store.start("");
    if (held) {
      localStorage.setItem("quorvelai.save_transcripts", "true");
      shell.reply("plugin:sql|load", "sqlite:copilot.db");
      shell.handle("plugin:sql|execute", (args) => {
        if ((args as { query: string }).query.startsWith("UPDATE"))
          throw "error returned from database: database is locked";
        return { rowsAffected: 1, lastInsertId: 0 };
      });
      store.getSnapshot().row.id = "row-1";
    } else {
      shell.handle("backend_session_end", () => new Promise(() => {}));
    }
    const phases: string[] = [];
    store.subscribe(() => phases.push(store.getSnapshot().phase));
    const quitting = store.quit();
    await vi.advanceTimersByTimeAsync(QUIT_END_LIMIT_MS - 1);
    expect(shell.callsTo("quit_app")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsTo("quit_app")).toHaveLength(1);
    await quitting;
    expect(shell.callsTo("backend_session_end").map((c) => c.args)).toEqual([{ sessionId: "sess-1" }]);
    expect(new Set(phases)).toEqual(new Set(["ending"]));
  });
});

describe("the start gates", () => {
  const CONSENT = "quorvelai.consent_ack";
  const MEETING = "quorvelai.meeting_type";
  const SEQUENCE = ["screen_protection_status", ...START_COMMANDS];
  const commands = () => shell.calls.map((c) => c.cmd);

  beforeEach(() => {
    ask.mockReset();
    shell.reply("screen_protection_status", { overlay: true, main: true, demo: false });
  });

  function flowOfNewStore() {
    const store = createSessionStore();
    return { store, flow: createStartFlow(store) };
  }
  const asked = (flow: StartFlow, question: StartQuestion) =>
    vi.waitFor(() => expect(flow.getSnapshot().question).toBe(question));

  it("asks for consent, then the meeting type, then runs the sequence; the second start asks neither", async () => {
    const { store, flow } = flowOfNewStore();
    expect(flow.getSnapshot()).toEqual({ question: null, meetingType: null });

    const first = flow.start("builtin");
    await asked(flow, "consent");
    expect(commands()).toEqual(["screen_protection_status"]);
    flow.acceptConsent();
    expect(localStorage.getItem(CONSENT)).toBe("v1");
    await asked(flow, "meeting-type");
    expect(commands()).toEqual(["screen_protection_status"]);
    flow.pickMeetingType("1on1");
    expect(localStorage.getItem(MEETING)).toBe("1on1");
    await expect(first).resolves.toBe(true);
    expect(flow.getSnapshot()).toEqual({ question: null, meetingType: "1on1" });
    expect(commands()).toEqual(SEQUENCE);
    expect(shell.callsTo("start_mic")[0]?.args).toEqual({ deviceId: "builtin" });
    expect(store.getSnapshot().phase).toBe("live");
    await store.end({ skipRecap: true });

    shell.calls.length = 0;
    const seen: (StartQuestion | null)[] = [];
    flow.subscribe(() => seen.push(flow.getSnapshot().question));
    await expect(flow.start("builtin")).resolves.toBe(true);
    expect(seen).toEqual([]);
    expect(commands()).toEqual(SEQUENCE);
  });

  it("puts the demo-mode warning before the consent question, and No ends the attempt", async () => {
    shell.reply("screen_protection_status", { overlay: false, main: true, demo: true });
    ask.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const { store, flow } = flowOfNewStore();

    await expect(flow.start("")).resolves.toBe(false);
    expect(ask).toHaveBeenCalledWith(
      "Quorvel is VISIBLE in screen recordings and screen-shares right now (demo mode).\n\n" +
        "Anyone you share your screen with will see your cues. Start the session anyway?",
      { title: "Screen is visible", kind: "warning" },
    );
    expect(flow.getSnapshot().question).toBeNull();
    expect(commands()).toEqual(["screen_protection_status"]);
    expect(store.getSnapshot().phase).toBe("idle");

    void flow.start("");
    await asked(flow, "consent");
    expect(ask).toHaveBeenCalledTimes(2);
  });

  it("goes on when the protection status cannot be read", async () => {
    shell.fail("screen_protection_status", "state not managed");
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    const { flow } = flowOfNewStore();
    await expect(flow.start("")).resolves.toBe(true);
    expect(ask).not.toHaveBeenCalled();
    expect(commands()).toEqual(SEQUENCE);
  });

  it("starts nothing in demo mode when the warning cannot be shown", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.reply("screen_protection_status", { overlay: false, main: false, demo: true });
    ask.mockRejectedValueOnce("dialog: no parent window");
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    const { store, flow } = flowOfNewStore();
    await expect(flow.start("")).resolves.toBe(false);
    expect(commands()).toEqual(["screen_protection_status"]);
    expect(store.getSnapshot().phase).toBe("idle");
    expect(error).toHaveBeenCalledWith("demo-mode warning failed:", "dialog: no parent window");
    error.mockRestore();
  });

  it.each([
    ["a double start", false],
    ["a second start while the demo check waits", true],
  ])("takes one start at a time: %s runs one sequence", async (_case, slowCheck) => {
    const answers: (() => void)[] = [];
    if (slowCheck) {
      shell.handle(
        "screen_protection_status",
        () => new Promise((r) => answers.push(() => r({ overlay: true, main: false, demo: false }))),
      );
    }
    localStorage.setItem(CONSENT, "v1");
    localStorage.setItem(MEETING, "team");
    const { flow } = flowOfNewStore();
    const first = flow.start("");
    if (slowCheck) await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(flow.attempting()).toBe(true);
    const second = flow.start("");
    answers.forEach((answer) => answer());
    expect(await Promise.all([first, second])).toEqual([true, false]);
    expect(commands()).toEqual(SEQUENCE);
    expect(flow.attempting()).toBe(false);
  });

  it("asks for consent again for an older acknowledgement", async () => {
    localStorage.setItem(CONSENT, "v0");
    localStorage.setItem(MEETING, "team");
    const { flow } = flowOfNewStore();
    void flow.start("");
    await asked(flow, "consent");
  });
});
