import BetterSqlite3 from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import { serveSqlite, type SqliteBackend } from "../test/sqliteShell";
import type { Recap, TranscriptEvent } from "../shell/commands";

type Store = typeof import("./transcript");
type Session = typeof import("./session");
type History = typeof import("../history");

let shell: FakeShell;
let sqlite: SqliteBackend;
let dir: string;
let store: Store;
let session: Session;
let history: History;

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  dir = mkdtempSync(join(tmpdir(), "quorvel-store-"));
  shell = installFakeShell();
  sqlite = serveSqlite(shell, join(dir, "config"));
  store = await import("./transcript");
  session = await import("./session");
  history = await import("../history");
  await store.startTranscriptListener();
});

afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
  rmSync(dir, { recursive: true, force: true });
});

const final = (speaker: number | null, text: string, t = 0): TranscriptEvent => ({
  kind: "final",
  speaker,
  t_start: t,
  t_end: t + 1,
  text,
  latency_ms: 120,
  confidence: 0.9,
});
const interim = (text: string): TranscriptEvent => ({ ...final(0, text), kind: "interim" });
const RECAP: Recap = {
  decisions: ["ship it"],
  open_questions: [],
  action_items: [{ text: "send notes", owner: "S1", due: null }],
  followup_draft: "Thanks all.",
};
const transcriptEvent = (ev: TranscriptEvent) => shell.emit("transcript-event", ev);

describe("speakerLabel", () => {
  it.each([
    [null, "?"],
    [undefined, "?"],
    [0, "S1"],
    [2, "S3"],
    [-1, "S0"],
  ])("%s → %s", (speaker, label) => expect(store.speakerLabel(speaker)).toBe(label));
});

describe("final list", () => {
  it("keeps finals whole in arrival order, ignores interims and notifies after each change", () => {
    const seen: number[] = [];
    const unsubscribe = store.subscribeTranscript(() => seen.push(store.getFinals().length));
    vi.spyOn(Date, "now").mockReturnValue(1000);
    transcriptEvent(interim("hel"));
    expect(store.getFinals()).toEqual([]);
    expect(store.getFirstFinalAt()).toBeNull();

    transcriptEvent(final(0, ""));
    vi.spyOn(Date, "now").mockReturnValue(2000);
    transcriptEvent(final(1, "same"));
    transcriptEvent(final(1, "same"));
    expect(store.getFinals()).toEqual([final(0, ""), final(1, "same"), final(1, "same")]);
    expect(store.getFirstFinalAt()).toBe(1000);

    store.clearTranscript();
    expect(store.getFinals()).toEqual([]);
    expect(store.getFirstFinalAt()).toBeNull();
    vi.spyOn(Date, "now").mockReturnValue(3000);
    transcriptEvent(final(0, "again"));
    expect(store.getFirstFinalAt()).toBe(3000);

    store.setRecapState({ kind: "loading" });
    unsubscribe();
    transcriptEvent(final(0, "unheard"));
    expect(seen).toEqual([1, 2, 3, 0, 1, 1]);
  });

  it("appends a final without copying the list, and each snapshot keeps its own count", () => {
    transcriptEvent(final(0, "one"));
    const before = store.getSnapshot();
    transcriptEvent(final(1, "two"));
    const after = store.getSnapshot();
    // The one list grows; copying it for every final made each final cost the length of the transcript.
    expect(after.finals).toBe(before.finals);
    expect([before.count, after.count]).toEqual([1, 2]);
    expect(before.finals.slice(0, before.count).map((f) => f.text)).toEqual(["one"]);
    store.clearTranscript();
    expect(store.getSnapshot().count).toBe(0);
    // A clear starts a new list: a snapshot from before it still holds its finals.
    expect(after.finals.map((f) => f.text)).toEqual(["one", "two"]);
  });

  it("registers one page listener however often it is started", async () => {
    await store.startTranscriptListener();
    expect(shell.listenerCount("transcript-event")).toBe(1);
  });
});

describe("requestRecap", () => {
  it("sends speaker-labelled lines joined by single newlines, text untrimmed", async () => {
    shell.reply("request_recap", RECAP);
    transcriptEvent(final(0, " hello "));
    transcriptEvent(final(1, "hi"));
    transcriptEvent(final(null, "who?"));
    await store.requestRecap(history.newLiveRow());
    expect(shell.callsTo("request_recap")).toEqual([
      { cmd: "request_recap", args: { transcript: "S1:  hello \nS2: hi\n?: who?" } },
    ]);
    expect(store.getRecapState()).toEqual({ kind: "done", recap: RECAP });
  });

  it("with no finals sends nothing and leaves an earlier recap on display", async () => {
    store.setRecapState({ kind: "done", recap: RECAP });
    await store.requestRecap(history.newLiveRow());
    expect(shell.calls).toEqual([]);
    expect(store.getRecapState()).toEqual({ kind: "done", recap: RECAP });
  });

  it("shows loading while waiting, then the error text of a failed request", async () => {
    let rejectRecap!: (e: unknown) => void;
    shell.handle("request_recap", () => new Promise((_r, reject) => (rejectRecap = reject)));
    transcriptEvent(final(0, "x"));
    const running = store.requestRecap(history.newLiveRow());
    expect(store.getRecapState()).toEqual({ kind: "loading" });
    rejectRecap("backend: 503 Service Unavailable");
    await running;
    expect(store.getRecapState()).toEqual({ kind: "error", message: "backend: 503 Service Unavailable" });
  });

  it("stores the recap as compact JSON on the live row and finishes it", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "true");
    shell.reply("request_recap", RECAP);
    const row = history.newLiveRow();
    const live = await history.ensureLiveSession(row);
    transcriptEvent(final(0, "x"));
    await store.requestRecap(row);
    expect(await history.loadRecap(live)).toBe(JSON.stringify(RECAP));
    expect((await history.listSessions())[0]).toMatchObject({ id: live, ended_at: expect.any(Number) });
    expect(await history.ensureLiveSession(row)).not.toBe(live);
  });

  it("a failed history write is logged and the recap stays done", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "true");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.reply("request_recap", RECAP);
    await history.openHistory();
    sqlite.failNext("execute", "disk I/O error");
    transcriptEvent(final(0, "x"));
    await store.requestRecap(history.newLiveRow());
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("saveRecap failed:", "disk I/O error"));
    expect(store.getRecapState()).toEqual({ kind: "done", recap: RECAP });
  });
});

/** A session record whose Start has opened the service session `sess-1` and both captures. */
async function liveRecord() {
  for (const cmd of ["request_permissions", "show_overlay", "start_mic", "start_system_audio"]) shell.reply(cmd, null);
  shell.reply("backend_session_start", {
    sessionId: "sess-1",
    stt: { provider: "deepgram", token: "t", expiresIn: 60 },
  });
  const record = session.createSessionStore();
  await record.start("");
  shell.calls.length = 0;
  return record;
}

describe("the session's end", () => {
  const sessionCommands = () => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:sql|"));

  it("a history database held by another program holds up neither the service's end nor Idle; the recap and the row's end reach it once it is free", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "true");
    const record = await liveRecord();
    shell.reply("request_recap", RECAP);
    shell.reply("backend_session_end", null);
    transcriptEvent(final(0, "kept"));
    const row = record.getSnapshot().row;
    const id = await history.ensureLiveSession(row);
    const other = new BetterSqlite3(sqlite.file, { timeout: 0 });
    try {
      other.exec("BEGIN EXCLUSIVE");
      await record.end();
      expect(shell.callsTo("backend_session_end")[0]!.args).toEqual({ sessionId: "sess-1" });
      expect(record.getSnapshot().phase).toBe("idle");
      await vi.waitFor(() => expect(row.writes.waitingFor).toBe("database is locked"));
      other.exec("COMMIT");
      await vi.waitFor(() =>
        expect(other.prepare("SELECT ended_at IS NOT NULL AS ended FROM sessions WHERE id = ?").get(id)).toEqual({
          ended: 1,
        }),
      );
      await vi.waitFor(() =>
        expect(other.prepare("SELECT COUNT(*) AS n FROM recaps WHERE session_id = ?").get(id)).toEqual({ n: 1 }),
      );
      expect(history.writesLost(row.writes)).toBe(false);
    } finally {
      other.close();
    }
  });

  it("stops both captures together, then recaps, then ends the service session it opened, by name", async () => {
    const record = await liveRecord();
    const answers: (() => void)[] = [];
    for (const cmd of ["stop_mic", "stop_system_audio"]) {
      shell.handle(cmd, () => new Promise<void>((resolve) => answers.push(resolve)));
    }
    shell.reply("request_recap", RECAP);
    shell.reply("backend_session_end", null);
    transcriptEvent(final(0, "before stop"));

    const ending = record.end();
    expect(localStorage.getItem("quorvelai.session_started_at")).toBeNull();
    expect(record.getSnapshot().phase).toBe("ending");
    await Promise.resolve();
    expect(sessionCommands()).toEqual(["stop_mic", "stop_system_audio"]);
    transcriptEvent(final(1, "during stop"));
    answers.forEach((answer) => answer());
    await ending;

    expect(sessionCommands()).toEqual(["stop_mic", "stop_system_audio", "request_recap", "backend_session_end"]);
    expect(shell.callsTo("request_recap")[0]!.args).toEqual({ transcript: "S1: before stop\nS2: during stop" });
    expect(shell.callsTo("backend_session_end")[0]!.args).toEqual({ sessionId: "sess-1" });
    expect(record.getSnapshot()).toMatchObject({ phase: "idle", serviceId: null });
  });

  it.each([
    ["stop failures", ["stop_mic", "stop_system_audio"]],
    ["a failed service-session end", ["backend_session_end"]],
  ])("ignores %s", async (_name, failing) => {
    const record = await liveRecord();
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
    for (const cmd of failing) shell.fail(cmd, "nope");
    shell.reply("request_recap", RECAP);
    transcriptEvent(final(0, "x"));
    await expect(record.end()).resolves.toBeUndefined();
    expect(sessionCommands()).toEqual(["stop_mic", "stop_system_audio", "request_recap", "backend_session_end"]);
    expect(record.getSnapshot().phase).toBe("idle");
  });

  it("with skipRecap leaves the recap state as it was and still ends the service session", async () => {
    const record = await liveRecord();
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
    store.setRecapState({ kind: "error", message: "earlier" });
    transcriptEvent(final(0, "x"));
    await record.end({ skipRecap: true });
    expect(shell.callsTo("request_recap")).toEqual([]);
    expect(shell.callsTo("backend_session_end")).toHaveLength(1);
    expect(store.getRecapState()).toEqual({ kind: "error", message: "earlier" });
  });

  it("a failed recap does not leave the live row open: the next session's finals go into a new row", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "true");
    const record = await liveRecord();
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
    shell.fail("request_recap", "backend: timeout");
    const first = await history.ensureLiveSession(record.getSnapshot().row);
    await history.appendTurn(first, 0, 1, "mixed", 0, "one");
    transcriptEvent(final(0, "one"));
    await record.end();
    expect(store.getRecapState()).toEqual({ kind: "error", message: "backend: timeout" });

    await record.start("");
    const second = await history.ensureLiveSession(record.getSnapshot().row);
    expect(second).not.toBe(first);
    const rows = await history.listSessions();
    expect(rows.find((r) => r.id === first)?.ended_at).toEqual(expect.any(Number));
    expect(rows.find((r) => r.id === second)?.ended_at).toBeNull();
  });
});

describe("quitting", () => {
  const dialogs = () => shell.callsTo("plugin:dialog|message");
  beforeEach(() => {
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end", "quit_app"]) shell.reply(cmd, null);
  });

  it("with no session quits at once without a question or a session end", async () => {
    await session.createSessionStore().quit();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["quit_app"]);
  });

  it("during a session asks first and, on No, changes nothing", async () => {
    const record = await liveRecord();
    shell.reply("plugin:dialog|message", false);
    await record.quit();
    expect(dialogs()[0]!.args).toEqual({
      message: "This will end your current session and close Quorvel.",
      title: "Quit Quorvel?",
      kind: "warning",
      buttons: "YesNo",
    });
    expect(shell.calls.map((c) => c.cmd)).toEqual(["plugin:dialog|message"]);
    expect(localStorage.getItem("quorvelai.session_started_at")).not.toBeNull();
    expect(record.getSnapshot().phase).toBe("live");
  });

  it("during a session and confirmed ends the session without a recap, then quits", async () => {
    const record = await liveRecord();
    shell.reply("plugin:dialog|message", true);
    transcriptEvent(final(0, "x"));
    await record.quit();
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "plugin:dialog|message",
      "stop_mic",
      "stop_system_audio",
      "backend_session_end",
      "quit_app",
    ]);
  });
});
