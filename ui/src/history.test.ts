import BetterSqlite3 from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { serveSqlite, type SqliteBackend } from "./test/sqliteShell";

type History = typeof import("./history");

let shell: FakeShell;
let sqlite: SqliteBackend;
let dir: string;
let history: History;
// The history row of the session under test, as the page's session record holds it.
let row: ReturnType<History["newLiveRow"]>;

// Each test is a fresh page: the module's open database and live row start empty.
beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  dir = mkdtempSync(join(tmpdir(), "quorvel-history-"));
  shell = installFakeShell();
  sqlite = serveSqlite(shell, join(dir, "config"));
  history = await import("./history");
  row = history.newLiveRow();
});

afterEach(() => {
  shell.uninstall();
  rmSync(dir, { recursive: true, force: true });
});

const setHistory = (on: boolean) => localStorage.setItem("quorvelai.save_transcripts", on ? "true" : "false");

function onDisk<T>(sql: string): T[] {
  const db = sqlite.inspect();
  try {
    return db.prepare(sql).all() as T[];
  } finally {
    db.close();
  }
}

const recap = (n: number) =>
  JSON.stringify({ decisions: [`d${n}`], open_questions: [], action_items: [], followup_draft: "" });

describe("history switch", () => {
  it.each([
    ["absent", null, false],
    ["true", "true", true],
    ["false", "false", false],
    ["TRUE", "TRUE", false],
    ["1", "1", false],
  ])("flag %s reads as %s", (_name, stored, on) => {
    if (stored !== null) localStorage.setItem("quorvelai.save_transcripts", stored);
    expect(history.historyEnabled()).toBe(on);
  });

  it("with history off no operation opens or creates the database", async () => {
    const id = await history.ensureLiveSession(row);
    await history.appendTurn(id, 0, 1, "mixed", 0, "hello");
    await history.saveRecap(id, recap(1));
    await history.finishLiveSession(row);
    await history.deleteAllSessions();
    expect(await history.listSessions()).toEqual([]);
    expect(await history.loadTurns(id)).toEqual([]);
    expect(await history.loadRecap(id)).toBeNull();
    expect(await history.openHistory()).toBeNull();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(shell.calls.filter((c) => c.cmd.startsWith("plugin:sql|"))).toEqual([]);
    expect(sqlite.exists()).toBe(false);
  });
});

describe("opening", () => {
  it("creates the schema once and shares one opening between concurrent callers", async () => {
    setHistory(true);
    const [a, b] = await Promise.all([history.openHistory(), history.openHistory()]);
    expect(a).toBe(b);
    await history.openHistory();
    expect(sqlite.log.filter((l) => l.op === "load")).toHaveLength(1);
    expect(sqlite.log.filter((l) => l.op === "execute").map((l) => l.query)).toEqual([
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER);",
      "CREATE TABLE IF NOT EXISTS turns (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, t_start REAL NOT NULL, t_end REAL NOT NULL, source TEXT NOT NULL, speaker INTEGER, text TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
      "CREATE TABLE IF NOT EXISTS recaps (session_id TEXT PRIMARY KEY, json TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
      "CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id, t_start);",
    ]);
    const tables = onDisk<{ name: string }>(
      "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name",
    );
    expect(tables.map((t) => t.name)).toEqual(["idx_turns_session", "recaps", "sessions", "turns"]);
  });

  it("a failed opening is remembered and never retried, forced or not", async () => {
    setHistory(true);
    sqlite.failNext("load", "unable to open database file");
    await expect(history.openHistory()).rejects.toBe("unable to open database file");
    await expect(history.listSessions()).rejects.toBe("unable to open database file");
    await expect(history.saveWholeSession(1, [], null)).rejects.toBe("unable to open database file");
    expect(shell.callsTo("plugin:sql|load")).toHaveLength(1);
  });
});

describe("live session row", () => {
  beforeEach(() => setHistory(true));

  it("is created once for concurrent first finals, takes every turn and is finished at the end", async () => {
    const [a, b] = await Promise.all([history.ensureLiveSession(row), history.ensureLiveSession(row)]);
    expect(a).toBe(b);
    await history.appendTurn(a, 0.5, 1.5, "mixed", 0, "first");
    await history.appendTurn(await history.ensureLiveSession(row), 2, 3, "mixed", null, "second");
    const before = Date.now();
    await history.finishLiveSession(row);

    const sessions = onDisk<{ id: string; title: string; started_at: number; ended_at: number | null }>(
      "SELECT * FROM sessions",
    );
    expect(sessions).toHaveLength(1);
    expect(sessions[0]).toMatchObject({ id: a });
    expect(sessions[0]!.title).toMatch(/^Session .+/);
    expect(sessions[0]!.ended_at).toBeGreaterThanOrEqual(before);
    expect(await history.loadTurns(a)).toEqual([
      { id: 1, session_id: a, t_start: 0.5, t_end: 1.5, source: "mixed", speaker: 0, text: "first" },
      { id: 2, session_id: a, t_start: 2, t_end: 3, source: "mixed", speaker: null, text: "second" },
    ]);

    const next = await history.ensureLiveSession(row);
    expect(next).not.toBe(a);
    const list = await history.listSessions();
    expect(list.map((s) => s.id)).toContain(next);
    expect(list.find((s) => s.id === next)?.ended_at).toBeNull();
  });

  it("a failed creation keeps failing until the session is finished", async () => {
    await history.openHistory();
    sqlite.failNext("execute", "disk I/O error");
    await expect(history.ensureLiveSession(row)).rejects.toBe("disk I/O error");
    await expect(history.ensureLiveSession(row)).rejects.toBe("disk I/O error");
    await history.finishLiveSession(row);
    await expect(history.ensureLiveSession(row)).resolves.toMatch(/^[0-9a-f-]{36}$/);
  });

  it("a creation still under way when the session is finished does not become the next session's row", async () => {
    await history.openHistory();
    const creating = history.ensureLiveSession(row);
    await history.finishLiveSession(row);
    const forgotten = await creating;
    const next = await history.ensureLiveSession(row);
    expect(next).not.toBe(forgotten);
    expect(await history.ensureLiveSession(row)).toBe(next);
  });

  it("a live id made while history was off names no row, so its turns are refused and the session says so", async () => {
    setHistory(false);
    const id = await history.ensureLiveSession(row);
    setHistory(true);
    expect(history.liveSessionKeptOffDisk(row)).toBe(true);
    await expect(history.appendTurn(id, 0, 1, "mixed", 0, "late")).rejects.toMatch(/FOREIGN KEY/);
    // The mark belongs to the transcript still on display, not to the live row.
    await history.finishLiveSession(row);
    expect(history.liveSessionKeptOffDisk(row)).toBe(true);
    await history.ensureLiveSession(row);
    expect(history.liveSessionKeptOffDisk(row)).toBe(true);
    // The next session has a row of its own, unmarked.
    await history.finishLiveSession(row);
    row = history.newLiveRow();
    expect(history.liveSessionKeptOffDisk(row)).toBe(false);
    await history.appendTurn(await history.ensureLiveSession(row), 0, 1, "mixed", 0, "next session");
    expect(history.liveSessionKeptOffDisk(row)).toBe(false);
    expect(onDisk("SELECT text FROM turns")).toEqual([{ text: "next session" }]);
  });
});

describe("stored sessions", () => {
  it("saving one session while history is off creates the file and writes it, but lists stay empty while off", async () => {
    const started = Date.UTC(2026, 0, 2, 9, 30);
    const finals = [
      { speaker: 0, t_start: 1, t_end: 2, text: "hi " },
      { speaker: null, t_start: 3, t_end: 4, text: "" },
    ];
    await history.saveWholeSession(started, finals, recap(1));

    expect(sqlite.exists()).toBe(true);
    const [row] = onDisk<{ id: string; title: string; started_at: number; ended_at: number }>("SELECT * FROM sessions");
    expect(row).toMatchObject({ title: `Session ${new Date(started).toLocaleString()}`, started_at: started });
    expect(row!.ended_at).toBeGreaterThan(started);
    expect(onDisk("SELECT session_id, t_start, t_end, source, speaker, text FROM turns ORDER BY id")).toEqual([
      { session_id: row!.id, t_start: 1, t_end: 2, source: "mixed", speaker: 0, text: "hi " },
      { session_id: row!.id, t_start: 3, t_end: 4, source: "mixed", speaker: null, text: "" },
    ]);
    expect(onDisk("SELECT json FROM recaps")).toEqual([{ json: recap(1) }]);

    expect(await history.listSessions()).toEqual([]);
    setHistory(true);
    expect((await history.listSessions()).map((s) => s.id)).toEqual([row!.id]);
    expect(await history.loadRecap(row!.id)).toBe(recap(1));
  });

  it("a second recap for a session replaces the first", async () => {
    setHistory(true);
    const id = await history.ensureLiveSession(row);
    await history.saveRecap(id, recap(1));
    await history.saveRecap(id, recap(2));
    expect(onDisk("SELECT session_id, json FROM recaps")).toEqual([{ session_id: id, json: recap(2) }]);
    expect(await history.loadRecap(id)).toBe(recap(2));
    expect(await history.loadRecap("no-such-session")).toBeNull();
  });

  it("turns come back ordered by t_start, not by arrival", async () => {
    setHistory(true);
    const id = await history.ensureLiveSession(row);
    for (const [t, text] of [
      [5, "c"],
      [1, "a"],
      [3, "b"],
    ] as const)
      await history.appendTurn(id, t, t + 1, "mixed", 0, text);
    expect((await history.loadTurns(id)).map((t) => t.text)).toEqual(["a", "b", "c"]);
  });

  it("sessions are listed newest first", async () => {
    setHistory(true);
    await history.saveWholeSession(1000, [], null);
    await history.saveWholeSession(3000, [], null);
    await history.saveWholeSession(2000, [], null);
    expect((await history.listSessions()).map((s) => s.started_at)).toEqual([3000, 2000, 1000]);
  });

  it("deleting all leaves three empty tables, the open live row included, and refuses its later turns", async () => {
    setHistory(true);
    await history.saveWholeSession(1000, [{ speaker: 1, t_start: 0, t_end: 1, text: "saved" }], recap(1));
    const live = await history.ensureLiveSession(row);
    await history.appendTurn(live, 0, 1, "mixed", 0, "live");
    await history.deleteAllSessions();

    for (const table of ["sessions", "turns", "recaps"]) expect(onDisk(`SELECT * FROM ${table}`)).toEqual([]);
    expect(sqlite.log.slice(-3).map((l) => l.query)).toEqual([
      "DELETE FROM recaps",
      "DELETE FROM turns",
      "DELETE FROM sessions",
    ]);
    await expect(history.appendTurn(live, 2, 3, "mixed", 0, "after")).rejects.toMatch(/FOREIGN KEY/);
  });

  it("never writes a value into a statement's text", async () => {
    setHistory(true);
    const text = "it's'); DROP TABLE sessions; --";
    await history.saveWholeSession(
      1,
      [{ speaker: 0, t_start: 0, t_end: 1, text }],
      JSON.stringify({ followup_draft: text }),
    );
    const writes = sqlite.log.filter((l) => l.op === "execute" && l.query?.startsWith("INSERT"));
    for (const w of writes) expect(w.query).not.toContain("DROP");
    expect(onDisk("SELECT text FROM turns")).toEqual([{ text }]);
  });
});

describe("saving a whole session", () => {
  const finals = Array.from({ length: 5 }, (_, i) => ({ speaker: 0, t_start: i, t_end: i + 0.5, text: `turn ${i}` }));
  const counts = () =>
    ["sessions", "turns", "recaps"].map((t) => onDisk<{ n: number }>(`SELECT COUNT(*) AS n FROM ${t}`)[0]!.n);

  it.each([
    ["the session row", "INSERT INTO sessions", 1],
    ["the third turn", "INSERT INTO turns", 3],
    ["the recap", "INSERT INTO recaps", 1],
    ["the commit", "COMMIT", 1],
  ])("a statement refused at %s leaves nothing of the session and rejects", async (_case, prefix, nth) => {
    await history.saveWholeSession(1, finals.slice(0, 1), null);
    sqlite.failAt("execute", prefix, nth, "disk I/O error");
    await expect(history.saveWholeSession(2, finals, recap(1))).rejects.toBe("disk I/O error");
    expect(counts()).toEqual([1, 1, 0]);

    // The connection is left with no transaction open: the next save and the next live turn are written for good.
    setHistory(true);
    await history.saveWholeSession(3, finals, recap(2));
    const live = await history.ensureLiveSession(row);
    await history.appendTurn(live, 9, 10, "mixed", 1, "live");
    expect(counts()).toEqual([3, 7, 1]);
  });

  it.each([
    ["at its first turn", "INSERT INTO turns", 1],
    ["at its last turn", "INSERT INTO turns", 5],
    ["before its commit", "COMMIT", 1],
  ])("a program killed %s keeps nothing of the session", async (_case, prefix, nth) => {
    await history.saveWholeSession(1, finals.slice(0, 2), null);
    sqlite.dieAt("execute", prefix, nth);
    const before = sqlite.log.length;
    void history.saveWholeSession(2, finals, recap(1));
    const reached = () => sqlite.log.slice(before).filter((l) => l.query?.startsWith(prefix)).length;
    await vi.waitFor(() => expect(reached()).toBe(nth));
    expect(counts()).toEqual([1, 2, 0]);

    // The next start of the program lists the earlier session alone.
    vi.resetModules();
    shell.uninstall();
    shell = installFakeShell();
    sqlite = serveSqlite(shell, join(dir, "config"));
    history = await import("./history");
    setHistory(true);
    expect((await history.listSessions()).map((s) => s.started_at)).toEqual([1]);
  });

  it("other callers' statements wait for the save and are kept when it fails", async () => {
    setHistory(true);
    const live = await history.ensureLiveSession(row);
    sqlite.failAt("execute", "INSERT INTO turns", 3, "disk I/O error");
    const saving = history.saveWholeSession(2, finals, null);
    const appended = history.appendTurn(live, 7, 8, "mixed", 0, "said during the save");
    await expect(saving).rejects.toBe("disk I/O error");
    await appended;
    expect(onDisk("SELECT text FROM turns")).toEqual([{ text: "said during the save" }]);
  });
});

describe("writes of a live session that do not go through", () => {
  const turn = (i: number, text: string) => ({ speaker: 0, t_start: i, t_end: i + 0.5, text });
  const texts = () => onDisk<{ text: string }>("SELECT text FROM turns ORDER BY id").map((r) => r.text);
  const tries = (text: string) =>
    sqlite.log.filter((l) => l.query?.startsWith("INSERT INTO turns") && l.values?.[5] === text).length;

  /** Another program's connection to the same file. */
  function otherProgram() {
    const db = new BetterSqlite3(sqlite.file, { timeout: 0 });
    return {
      hold: () => db.exec("BEGIN EXCLUSIVE"),
      letGo: () => db.exec("COMMIT"),
      // Every later write of these kinds is refused, as on a full disk.
      refuse: (on: boolean) =>
        db.exec(
          on
            ? `CREATE TRIGGER full_turns BEFORE INSERT ON turns BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
               CREATE TRIGGER full_recaps BEFORE INSERT ON recaps BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
               CREATE TRIGGER full_ends BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;`
            : "DROP TRIGGER full_turns; DROP TRIGGER full_recaps; DROP TRIGGER full_ends;",
        ),
      close: () => db.close(),
    };
  }

  it("while another program holds the database they wait, say so, and reach the disk in their order once it is free", async () => {
    setHistory(true);
    const live = await history.ensureLiveSession(row);
    const other = otherProgram();
    other.hold();
    // Later turns with earlier stream times: the rows' ids show the order they were written in.
    const writes = ["one", "two", "three"].map((text, i) => history.appendTurn(live, 9 - i, 10 - i, "mixed", 0, text));
    const ending = history.finishLiveSession(row);
    await vi.waitFor(() => expect(row.writes.waitingFor).toBe("database is locked"));
    await vi.waitFor(() => expect(tries("one")).toBeGreaterThan(1));
    expect(tries("two")).toBe(0);
    other.letGo();
    other.close();

    await Promise.all([...writes, ending]);
    expect(texts()).toEqual(["one", "two", "three"]);
    expect(onDisk<{ ended_at: number | null }>("SELECT ended_at FROM sessions")[0]!.ended_at).not.toBeNull();
    expect(row.writes).toMatchObject({ savedTurns: 3, lostTurns: 0, lostEnd: false, waitingFor: null });
  });

  it("held past the wait, a write fails for good, those behind it try once, and the next that goes through waits again", async () => {
    setHistory(true);
    const live = await history.ensureLiveSession(row);
    const other = otherProgram();
    vi.useFakeTimers();
    try {
      other.hold();
      const first = history.appendTurn(live, 1, 2, "mixed", 0, "one").catch((e: unknown) => e);
      const second = history.appendTurn(live, 2, 3, "mixed", 0, "two").catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(history.BUSY_WAIT_MS - 1000);
      expect(row.writes.lostTurns).toBe(0);
      await vi.advanceTimersByTimeAsync(5000);
      expect([await first, await second]).toEqual(["database is locked", "database is locked"]);
      expect(tries("two")).toBe(1);
      expect(row.writes).toMatchObject({ lostTurns: 2, reason: "database is locked", waitingFor: null });

      other.letGo();
      await history.appendTurn(live, 3, 4, "mixed", 0, "three");
      other.hold();
      const fourth = history.appendTurn(live, 4, 5, "mixed", 0, "four");
      await vi.advanceTimersByTimeAsync(3000);
      expect(tries("four")).toBeGreaterThan(1);
      other.letGo();
      await vi.advanceTimersByTimeAsync(3000);
      await fourth;
      expect(texts()).toEqual(["three", "four"]);
    } finally {
      vi.useRealTimers();
      other.close();
    }
  });

  it.each([
    ["while the session runs", false],
    ["after the session has ended", true],
  ])(
    "refused for good they are tried once and counted, and saving the session writes all of it %s",
    async (_case, ended) => {
      setHistory(true);
      const live = await history.ensureLiveSession(row);
      await history.appendTurn(live, 0, 0.5, "mixed", 0, "t0");
      const other = otherProgram();
      other.refuse(true);
      for (const i of [1, 2]) {
        await expect(history.appendTurn(live, i, i + 0.5, "mixed", 0, `t${i}`)).rejects.toBe(
          "database or disk is full",
        );
      }
      await expect(history.saveRecap(live, recap(1))).rejects.toBe("database or disk is full");
      if (ended) await expect(history.finishLiveSession(row)).rejects.toBe("database or disk is full");
      expect([tries("t1"), tries("t2")]).toEqual([1, 1]);
      expect(row.writes).toEqual({
        savedTurns: 1,
        lostTurns: 2,
        lostRecap: true,
        lostEnd: ended,
        lostRow: false,
        reason: "database or disk is full",
        waitingFor: null,
      });
      expect(history.writesLost(row.writes)).toBe(true);

      other.refuse(false);
      other.close();
      const finals = [0, 1, 2].map((i) => turn(i, `t${i}`));
      expect(await history.saveWholeSession(1000, finals, recap(1), null, row)).toBe(live);
      expect(texts()).toEqual(["t0", "t1", "t2"]);
      expect(onDisk("SELECT session_id FROM recaps")).toEqual([{ session_id: live }]);
      const [stored] = onDisk<{ id: string; ended_at: number | null }>("SELECT id, ended_at FROM sessions");
      expect(stored!.id).toBe(live);
      expect(history.writesLost(row.writes)).toBe(false);
      expect(row.writes.savedTurns).toBe(3);
      if (ended) {
        expect(stored!.ended_at).not.toBeNull();
      } else {
        // Still the live row: the finals that come after the save are written to it, and the end finishes it.
        expect(stored!.ended_at).toBeNull();
        await history.appendTurn(await history.ensureLiveSession(row), 3, 3.5, "mixed", 0, "t3");
        await history.finishLiveSession(row);
        expect(texts()).toEqual(["t0", "t1", "t2", "t3"]);
        expect(onDisk<{ ended_at: number | null }>("SELECT ended_at FROM sessions")[0]!.ended_at).not.toBeNull();
      }
    },
  );

  it("a session whose row could not be made is saved into a new row that its later finals join", async () => {
    setHistory(true);
    await history.openHistory();
    sqlite.failNext("execute", "disk I/O error");
    await expect(history.ensureLiveSession(row)).rejects.toBe("disk I/O error");
    expect(row.writes).toMatchObject({ lostRow: true, reason: "disk I/O error" });

    const id = await history.saveWholeSession(1000, [turn(0, "first")], null, null, row);
    expect(await history.ensureLiveSession(row)).toBe(id);
    await history.appendTurn(id, 1, 1.5, "mixed", 0, "second");
    expect(texts()).toEqual(["first", "second"]);
    expect(history.writesLost(row.writes)).toBe(false);
  });
});
