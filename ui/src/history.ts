// The optional local history: sessions, their final turns and their recap in
// SQLite through the shell's SQL access. While the history switch is off no
// operation opens the database, so nothing reaches the disk; only an explicit
// save of one session (saveWholeSession) opens it regardless.

import { Database } from "./shell/sql";
import type { TranscriptEvent } from "./shell/commands";
import { createSubscribers } from "./store/store";

export const SAVE_TRANSCRIPTS_KEY = "quorvelai.save_transcripts";
const CONNECTION = "sqlite:copilot.db";

const SCHEMA = [
  "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER);",
  "CREATE TABLE IF NOT EXISTS turns (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, t_start REAL NOT NULL, t_end REAL NOT NULL, source TEXT NOT NULL, speaker INTEGER, text TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
  "CREATE TABLE IF NOT EXISTS recaps (session_id TEXT PRIMARY KEY, json TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
  "CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id, t_start);",
];

const INSERT_LIVE_SESSION = "INSERT INTO sessions (id, title, started_at, ended_at) VALUES ($1, $2, $3, NULL)";
const INSERT_WHOLE_SESSION = "INSERT INTO sessions (id, title, started_at, ended_at) VALUES ($1, $2, $3, $4)";
const DELETE_SESSION = "DELETE FROM sessions WHERE id = $1";
const FINISH_SESSION = "UPDATE sessions SET ended_at = $1 WHERE id = $2";
const INSERT_TURN =
  "INSERT INTO turns (session_id, t_start, t_end, source, speaker, text) VALUES ($1, $2, $3, $4, $5, $6)";
const UPSERT_RECAP =
  "INSERT INTO recaps (session_id, json) VALUES ($1, $2) ON CONFLICT(session_id) DO UPDATE SET json = excluded.json";
const LIST_SESSIONS = "SELECT id, title, started_at, ended_at FROM sessions ORDER BY started_at DESC";
const LOAD_TURNS =
  "SELECT id, session_id, t_start, t_end, source, speaker, text FROM turns WHERE session_id = $1 ORDER BY t_start ASC";
const LOAD_RECAP = "SELECT json FROM recaps WHERE session_id = $1";

/** Every turn is stored as the mix of both capture sources. */
const MIXED = "mixed";

export interface SessionRow {
  id: string;
  title: string;
  /** Epoch ms. */
  started_at: number;
  /** Epoch ms; null while the session is unfinished. */
  ended_at: number | null;
}

export interface TurnRow {
  id: number;
  session_id: string;
  t_start: number;
  t_end: number;
  source: string;
  speaker: number | null;
  text: string;
}

/** The parts of a final turn that the history keeps. */
export type FinalTurn = Pick<TranscriptEvent, "speaker" | "t_start" | "t_end" | "text">;

export function historyEnabled(): boolean {
  return localStorage.getItem(SAVE_TRANSCRIPTS_KEY) === "true";
}

let opened: Database | null = null;
// Kept after a failure on purpose: the page never tries to open a second time.
let opening: Promise<Database> | null = null;

// Statements reach the database one after another in the order the page issues them, and a save's transaction holds
// the line from its BEGIN to its COMMIT or ROLLBACK, so no other caller's statement lands inside it (where a rollback
// would take it away) and the shell's pool of threads cannot reorder them around it.
let line: Promise<unknown> = Promise.resolve();
function inLine<T>(work: () => Promise<T>): Promise<T> {
  const run = line.then(work, work);
  line = run.catch(() => {});
  return run;
}

const execute = (db: Database, query: string, values: unknown[]) => inLine(() => db.execute(query, values));
const select = <T>(db: Database, query: string, values: unknown[]) => inLine(() => db.select<T>(query, values));

/** How long one write of a live session waits for a database that another program holds, from its first try. */
export const BUSY_WAIT_MS = 60_000;
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 2000;

/** The error's text without the shell's prefix: what the database said. */
export function writeFailure(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return text.replace(/^error returned from database: /, "");
}

/** Another connection holds the database: the same write succeeds once it lets go. */
function isBusy(error: unknown): boolean {
  return /database (table )?is locked|database is busy/.test(writeFailure(error));
}

// Once a write has waited its whole BUSY_WAIT_MS in vain, the writes behind it try once each until one goes through,
// so a database held for good does not hold the line for a minute per turn.
let busyGaveUp = false;

/**
 * A live session's write. It keeps its place in the line while the database is busy and is tried again until it goes
 * through or BUSY_WAIT_MS has passed, so the turns of a session reach the disk in the order they came; `row`, when
 * known, says meanwhile that it waits and why. Any other failure is final at once.
 */
const executeLive = (db: Database, query: string, values: unknown[], row: LiveRow | null) =>
  inLine(async () => {
    const first = Date.now();
    let pause = RETRY_FIRST_MS;
    for (;;) {
      try {
        const result = await db.execute(query, values);
        busyGaveUp = false;
        if (row?.writes.waitingFor) setWrites(row, { waitingFor: null });
        return result;
      } catch (error) {
        const retry = isBusy(error) && !busyGaveUp && Date.now() - first < BUSY_WAIT_MS;
        if (!retry) {
          if (isBusy(error)) busyGaveUp = true;
          if (row?.writes.waitingFor) setWrites(row, { waitingFor: null });
          throw error;
        }
        if (row && row.writes.waitingFor === null) setWrites(row, { waitingFor: writeFailure(error) });
        await new Promise((resolve) => setTimeout(resolve, pause));
        pause = Math.min(pause * 2, RETRY_MAX_MS);
      }
    }
  });

async function openDatabase(): Promise<Database> {
  const db = await Database.load(CONNECTION);
  for (const statement of SCHEMA) await db.execute(statement, []);
  opened = db;
  return db;
}

export async function openHistory(force = false): Promise<Database | null> {
  if (!force && !historyEnabled()) return null;
  if (opened) return opened;
  opening ??= openDatabase();
  return opening;
}

function sessionTitle(at: number): string {
  return `Session ${new Date(at).toLocaleString()}`;
}

export async function createSessionRow(title: string, row: LiveRow | null = null): Promise<string> {
  const db = await openHistory();
  const id = crypto.randomUUID();
  if (!db) return id;
  await executeLive(db, INSERT_LIVE_SESSION, [id, title, Date.now()], row);
  return id;
}

export async function finishSessionRow(id: string): Promise<void> {
  const db = await openHistory();
  if (!db) return;
  await executeLive(db, FINISH_SESSION, [Date.now(), id], rowsById.get(id) ?? null);
}

export async function appendTurn(
  sessionId: string,
  tStart: number,
  tEnd: number,
  source: string,
  speaker: number | null,
  text: string,
): Promise<void> {
  const db = await openHistory();
  if (!db) return;
  const row = rowsById.get(sessionId) ?? null;
  try {
    await executeLive(db, INSERT_TURN, [sessionId, tStart, tEnd, source, speaker ?? null, text], row);
  } catch (error) {
    if (row) setWrites(row, { lostTurns: row.writes.lostTurns + 1, reason: writeFailure(error) });
    throw error;
  }
  if (row) setWrites(row, { savedTurns: row.writes.savedTurns + 1 });
}

export async function saveRecap(sessionId: string, recapJson: string): Promise<void> {
  const db = await openHistory();
  if (!db) return;
  const row = rowsById.get(sessionId) ?? null;
  try {
    await executeLive(db, UPSERT_RECAP, [sessionId, recapJson], row);
  } catch (error) {
    if (row) setWrites(row, { lostRecap: true, reason: writeFailure(error) });
    throw error;
  }
  if (row?.writes.lostRecap) setWrites(row, { lostRecap: false });
}

/**
 * Saves one session even while history is off, in one transaction: the session, all of its turns and its recap reach
 * the disk together or not at all. A failure part-way rolls back and rejects; a program that ends before the commit
 * (a quit, a kill) leaves nothing of the session, as SQLite rolls the unfinished transaction back. Given the id of an
 * earlier save of the same transcript, the save replaces that copy instead of adding a second one. Answers the id.
 *
 * While history is on and `row`, the saved session's live row, names no row (it began with history off), the saved
 * row becomes its live row, so the finals that come after the save are written to it like any live session's.
 */
export async function saveWholeSession(
  startedAt: number,
  finals: readonly FinalTurn[],
  recapJson: string | null,
  replacing: string | null = null,
  row: LiveRow | null = null,
): Promise<string> {
  // A live session some of whose writes failed for good is saved again whole, over what of it reached the disk.
  const incomplete = row !== null && writesLost(row.writes);
  if (replacing === null && incomplete) replacing = row.written;
  const id = replacing ?? crypto.randomUUID();
  const adopted = row?.id ?? null;
  const creation = row?.creation ?? null;
  const wasOff = row?.madeWhileOff ?? false;
  // A session that still runs keeps writing its later finals to the saved row.
  const adopt =
    row !== null &&
    !row.ended &&
    historyEnabled() &&
    ((adopted !== null && row.madeWhileOff) || (incomplete && !row.madeWhileOff));
  if (adopt) {
    // From here on, before anything is awaited, the live session's finals go to this id; the line holds each of them
    // until after the COMMIT.
    row.id = id;
    row.creation = null;
    row.madeWhileOff = false;
    rowsById.set(id, row);
  }
  try {
    const db = (await openHistory(true)) as Database;
    await inLine(async () => {
      await db.execute("BEGIN IMMEDIATE", []);
      try {
        // The cascades take the earlier copy's turns and recap with it.
        if (replacing !== null) await db.execute(DELETE_SESSION, [id]);
        // A live row stays unfinished until its session ends.
        await db.execute(INSERT_WHOLE_SESSION, [id, sessionTitle(startedAt), startedAt, adopt ? null : Date.now()]);
        for (const f of finals) {
          await db.execute(INSERT_TURN, [id, f.t_start, f.t_end, MIXED, f.speaker ?? null, f.text]);
        }
        if (recapJson !== null) await db.execute(UPSERT_RECAP, [id, recapJson]);
        await db.execute("COMMIT", []);
      } catch (error) {
        // Some failures (a full disk, an I/O error) end the transaction themselves; the rollback then has nothing to
        // do.
        await db.execute("ROLLBACK", []).catch(() => {});
        throw error;
      }
    });
  } catch (error) {
    // Nothing was saved: the session is again one whose turns are kept off disk.
    if (adopt) {
      if (row.id === id) {
        row.id = adopted;
        row.creation = creation;
      }
      row.madeWhileOff = wasOff;
    }
    throw error;
  }
  if (row !== null && (adopt || incomplete)) {
    row.written = id;
    setWrites(row, { ...NO_WRITES, savedTurns: finals.length });
  }
  return id;
}

export async function listSessions(): Promise<SessionRow[]> {
  const db = await openHistory();
  if (!db) return [];
  return select<SessionRow>(db, LIST_SESSIONS, []);
}

export async function loadTurns(sessionId: string): Promise<TurnRow[]> {
  const db = await openHistory();
  if (!db) return [];
  return select<TurnRow>(db, LOAD_TURNS, [sessionId]);
}

export async function loadRecap(sessionId: string): Promise<string | null> {
  const db = await openHistory();
  if (!db) return null;
  const rows = await select<{ json: string }>(db, LOAD_RECAP, [sessionId]);
  return rows[0]?.json ?? null;
}

export async function deleteAllSessions(): Promise<void> {
  const db = await openHistory();
  if (!db) return;
  await execute(db, "DELETE FROM recaps", []);
  await execute(db, "DELETE FROM turns", []);
  await execute(db, "DELETE FROM sessions", []);
}

// The row that receives one session's turns and recap: the page's session record holds one per session and names
// it in every write, so a late write of one session never lands in another's row. The row is created at its first
// write; a failed creation stays remembered, like a failed opening, until finishLiveSession forgets it.
export interface LiveRow {
  id: string | null;
  creation: Promise<string> | null;
  // An id made while history was off names no row, so the database refuses every later turn of that session even
  // once history is switched on. The mark describes the transcript on display: it outlives the end of the session.
  madeWhileOff: boolean;
  /** The row on disk that holds this session, kept after its end. */
  written: string | null;
  /** True once the session's row has been finished (its end written, or tried). */
  ended: boolean;
  /** What of the session reached the disk; replaced as a whole on every change (subscribeWrites). */
  writes: RowWrites;
}

/** How a live session's writes went. */
export interface RowWrites {
  savedTurns: number;
  /** Turns whose write failed for good. */
  lostTurns: number;
  lostRecap: boolean;
  lostEnd: boolean;
  /** The session's row could not be made: nothing of it is on disk. */
  lostRow: boolean;
  /** What the database said at the last write that failed for good. */
  reason: string | null;
  /** While a write waits for a busy database: what it said. */
  waitingFor: string | null;
}

const NO_WRITES: RowWrites = {
  savedTurns: 0,
  lostTurns: 0,
  lostRecap: false,
  lostEnd: false,
  lostRow: false,
  reason: null,
  waitingFor: null,
};

const writeChanges = createSubscribers();
/** The callback runs after every change of any row's `writes`. */
export const subscribeWrites = writeChanges.subscribe;

function setWrites(row: LiveRow, next: Partial<RowWrites>): void {
  row.writes = { ...row.writes, ...next };
  writeChanges.notify();
}

/** True when some of the session never reached the disk and no later write will bring it there. */
export function writesLost(w: RowWrites): boolean {
  return w.lostRow || w.lostTurns > 0 || w.lostRecap || w.lostEnd;
}

// The rows of the page's sessions by their id, so a write naming an id is told to its session.
const rowsById = new Map<string, LiveRow>();

export function newLiveRow(): LiveRow {
  return { id: null, creation: null, madeWhileOff: false, written: null, ended: false, writes: NO_WRITES };
}

/** True while the transcript of `row`'s session has turns that never reached the history. */
export function liveSessionKeptOffDisk(row: LiveRow | null): boolean {
  return row?.madeWhileOff ?? false;
}

export function ensureLiveSession(row: LiveRow): Promise<string> {
  if (row.id !== null) return Promise.resolve(row.id);
  if (row.creation) return row.creation;
  const on = historyEnabled();
  if (!on) row.madeWhileOff = true;
  const creation = createSessionRow(sessionTitle(Date.now()), row).then(
    (id) => {
      rowsById.set(id, row);
      // A session finished while this creation was under way has forgotten it.
      if (row.creation === creation) {
        row.id = id;
        row.ended = false;
        if (on) row.written = id;
      }
      return id;
    },
    (error: unknown) => {
      if (row.creation === creation) setWrites(row, { lostRow: true, reason: writeFailure(error) });
      throw error;
    },
  );
  row.creation = creation;
  return creation;
}

export async function finishLiveSession(row: LiveRow): Promise<void> {
  const id = row.id;
  row.id = null;
  row.creation = null;
  row.ended = true;
  if (id === null) return;
  try {
    await finishSessionRow(id);
  } catch (error) {
    setWrites(row, { lostEnd: true, reason: writeFailure(error) });
    throw error;
  }
  if (row.writes.lostEnd) setWrites(row, { lostEnd: false });
}
