import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";

const ask = vi.fn<(message: string, options?: unknown) => Promise<boolean>>();
vi.mock("../shell/dialog", () => ({ ask: (m: string, o?: unknown) => ask(m, o) }));

import {
  audioErrorSource,
  createSessionStore,
  createStartFlow,
  SESSION_STARTED_KEY,
  type SessionState,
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

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
  for (const cmd of START_COMMANDS) shell.reply(cmd, null);
  for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
});

afterEach(() => {
  shell.uninstall();
});

const on = { on: true, error: null };
const off = { on: false, error: null };

describe("the session store's start", () => {
  it.each<[string, string[], boolean, Partial<SessionState>]>([
    ["both sources", [], true, { status: "recording", mic: on, system: on }],
    [
      "the microphone alone",
      ["start_system_audio"],
      true,
      { status: "partial", mic: on, system: { on: false, error: "no" } },
    ],
    ["the system audio alone", ["start_mic"], true, { status: "partial", mic: { on: false, error: "no" }, system: on }],
    [
      "neither source",
      ["start_mic", "start_system_audio"],
      false,
      {
        status: "idle",
        mic: { on: false, error: "no" },
        system: { on: false, error: "no" },
      },
    ],
    [
      "nothing when the service refuses the session",
      ["backend_session_start"],
      false,
      {
        status: "idle",
        mic: off,
        system: off,
        sessionError: "Couldn't start a session: no",
      },
    ],
    [
      "both sources, the overlay failing",
      ["show_overlay", "request_permissions"],
      true,
      {
        status: "recording",
        overlayError: "no",
      },
    ],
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
    store.sourceFailed("system", "gone");
    shell.reply("backend_session_start", null);
    await store.start("USB Mic");
    expect(store.getSnapshot()).toMatchObject({ status: "recording", mic: on, system: on, sessionError: null });
    expect(shell.callsTo("start_mic").map((c) => c.args)).toEqual([{ deviceId: "USB Mic" }]);
  });

  it("holds the status at starting while a source fails mid-sequence, then follows the sources", async () => {
    const store = createSessionStore();
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.getSnapshot().status));
    shell.handle("start_system_audio", () => {
      store.sourceFailed("mic", "unplugged");
      expect(store.getSnapshot().status).toBe("starting");
      return null;
    });
    await store.start("");
    expect(store.getSnapshot()).toMatchObject({ status: "partial", mic: { on: false, error: "unplugged" } });
    store.sourceFailed("system", "Screen Recording permission denied");
    expect(store.getSnapshot().status).toBe("idle");
    expect(seen[0]).toBe("starting");
  });
});

describe("the session store's stop", () => {
  it("shows stopping while the session ends, then both sources off and idle, even when a stop fails", async () => {
    const store = createSessionStore();
    await store.start("");
    shell.fail("stop_mic", "busy");
    const stopping = store.stop();
    expect(store.getSnapshot().status).toBe("stopping");
    await stopping;
    expect(store.getSnapshot()).toMatchObject({ status: "idle", mic: off, system: off });
    expect(shell.callsTo("backend_session_end")).toHaveLength(1);
    expect(localStorage.getItem(SESSION_STARTED_KEY)).toBeNull();
  });
});

describe("audioErrorSource", () => {
  it.each([
    ["Screen Recording permission is needed", "system"],
    ["no shareable content", "system"],
    ["SHAREABLE content is gone", "system"],
    ["microphone permission denied", "mic"],
    ["device unplugged", "mic"],
    ["screen locked", "mic"],
  ])("routes %j to %s", (message, source) => {
    expect(audioErrorSource(message)).toBe(source);
  });
});

describe("the session store's listening", () => {
  it("follows the core's sources and errors while anyone listens, with one listener per event", async () => {
    const store = createSessionStore();
    const first = store.listen();
    const second = store.listen();
    await Promise.resolve();
    expect(["recording-state", "audio-error", "audio-level"].map((e) => shell.listenerCount(e))).toEqual([1, 1, 1]);

    shell.emit("recording-state", { source: "mic", state: "on" });
    shell.emit("recording-state", { source: "system", state: "on" });
    expect(store.getSnapshot()).toMatchObject({ status: "recording", mic: on, system: on });
    shell.emit("audio-error", { message: "SCShareableContent: gone" });
    expect(store.getSnapshot()).toMatchObject({
      status: "partial",
      system: { on: false, error: "SCShareableContent: gone" },
    });
    shell.emit("recording-state", { source: "camera", state: "off" });
    expect(store.getSnapshot().mic).toEqual(on);

    first();
    first(); // a second release of one caller changes nothing
    expect(shell.listenerCount("recording-state")).toBe(1);
    second();
    expect(["recording-state", "audio-error", "audio-level"].map((e) => shell.listenerCount(e))).toEqual([0, 0, 0]);
    shell.emit("recording-state", { source: "mic", state: "off" });
    expect(store.getSnapshot().mic).toEqual(on);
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
    expect(store.getSnapshot().status).toBe("recording");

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
    expect(store.getSnapshot().status).toBe("idle");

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
    expect(store.getSnapshot().status).toBe("idle");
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
