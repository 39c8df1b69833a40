import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emit, invoke, listen, type ShellEvent } from "./index";
import { installFakeShell, type FakeShell } from "./fake";
import type { AudioLevels } from "./commands";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(() => {
  shell.uninstall();
});

describe("invoke", () => {
  it("passes the command and its arguments through and resolves with the reply", async () => {
    const bytes = new Uint8Array([1, 2, 3]);
    shell.reply("get_settings", { backend_url: "", device_token: "" });
    shell.reply("start_mic", null);
    shell.handle("plugin:fs|write_file", (args) => (args instanceof Uint8Array ? args.length : -1));

    await expect(invoke("get_settings")).resolves.toEqual({ backend_url: "", device_token: "" });
    await expect(invoke<number>("plugin:fs|write_file", bytes)).resolves.toBe(3);
    await expect(invoke("start_mic", { deviceId: null })).resolves.toBeDefined();

    expect(shell.calls).toEqual([
      { cmd: "get_settings", args: undefined },
      { cmd: "plugin:fs|write_file", args: bytes },
      { cmd: "start_mic", args: { deviceId: null } },
    ]);
    expect(shell.callsTo("plugin:fs|write_file")).toHaveLength(1);
  });

  it.each([
    ["a scripted failure", (s: FakeShell) => s.fail("start_mic", "device busy: try again"), "device busy: try again"],
    ["an unknown command", () => {}, "Command start_mic not found"],
  ])("rejects with the error text itself for %s", async (_case, script, text) => {
    script(shell);
    const error = await invoke("start_mic", { deviceId: "x" }).catch((e: unknown) => e);
    expect(error).toBe(text);
  });
});

describe("listen", () => {
  it("hands each listener the event name, its own id and the payload", async () => {
    const a: ShellEvent<AudioLevels>[] = [];
    const b: ShellEvent<AudioLevels>[] = [];
    await listen("audio-level", (e) => a.push(e));
    await listen("audio-level", (e) => b.push(e));

    shell.emit("audio-level", { levels: [{ rms: 0.5, source: "mic", sample_rate: 48000 }] });
    shell.emit("recording-state", { source: "mic", state: "on" });

    expect(a).toHaveLength(1);
    expect(b).toHaveLength(1);
    expect(a[0]).toMatchObject({ event: "audio-level", payload: { levels: [{ rms: 0.5 }] } });
    expect(b[0]?.payload.levels[0]?.rms).toBe(0.5);
    expect(a[0]?.id).not.toBe(b[0]?.id);
  });

  it("stops delivering to a listener once it is unlistened, and only to that one", async () => {
    const kept: unknown[] = [];
    const dropped: unknown[] = [];
    await listen("transcript-event", (e) => kept.push(e.payload));
    const unlisten = await listen("transcript-event", (e) => dropped.push(e.payload));

    shell.emit("transcript-event", 1);
    unlisten();
    unlisten();
    shell.emit("transcript-event", 2);

    expect(kept).toEqual([1, 2]);
    expect(dropped).toEqual([1]);
    expect(shell.listenerCount("transcript-event")).toBe(1);
  });

  it("lets a listener unlisten itself during delivery without skipping the others", async () => {
    const seen: string[] = [];
    const unlistenFirst = await listen("deepgram-state", () => {
      seen.push("first");
      unlistenFirst();
    });
    await listen("deepgram-state", () => seen.push("second"));

    shell.emit("deepgram-state", { state: "open", message: "" });
    shell.emit("deepgram-state", { state: "closed", message: "" });

    expect(seen).toEqual(["first", "second", "second"]);
  });
});

describe("emit", () => {
  it("reaches the page's own listeners after the call, not inside it", async () => {
    const seen: unknown[] = [];
    await listen("screen-analysis-pending", (e) => seen.push(e.payload));

    const sent = emit("screen-analysis-pending", { startedAt: 1 });
    expect(seen).toEqual([]);
    await sent;

    expect(seen).toEqual([{ startedAt: 1 }]);
    expect(shell.emitted).toEqual([{ event: "screen-analysis-pending", payload: { startedAt: 1 } }]);
  });
});
