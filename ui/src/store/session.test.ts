import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import { audioErrorSource, createSessionStore, SESSION_STARTED_KEY, type SessionState } from "./session";

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
  for (const cmd of [
    "request_permissions",
    "backend_session_start",
    "show_overlay",
    "start_mic",
    "start_system_audio",
  ]) {
    shell.reply(cmd, null);
  }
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
