// Serves the shell's SQL commands from a real SQLite file, so statements, the
// schema, foreign keys and cascades are checked by SQLite itself. The file
// lives where the shell would put it: the config directory, created on load.

import BetterSqlite3 from "better-sqlite3";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import type { FakeShell } from "../shell/fake";

export interface SqliteBackend {
  /** The path "sqlite:copilot.db" maps to. */
  readonly file: string;
  /** Every load, execute and select, in order. */
  readonly log: { op: string; query?: string; values?: unknown[] }[];
  /** A direct connection for checking what is on disk. */
  inspect(): BetterSqlite3.Database;
  exists(): boolean;
  /** Makes the next call of `op` ("load", "execute", "select") fail with `message`. */
  failNext(op: string, message: string): void;
  /** Makes the `nth` (1-based) later call of `op` whose statement starts with `prefix` fail with `message`. */
  failAt(op: string, prefix: string, nth: number, message: string): void;
  /**
   * Ends the program at the `nth` later call of `op` whose statement starts with `prefix`: that call and every one
   * after it is never answered, and the connections close without committing, as when the process is killed.
   */
  dieAt(op: string, prefix: string, nth: number): void;
}

type Args = { db: string; query?: string; values?: unknown[] };

// SQLite numbers $1, $2, … as named parameters "1", "2", …
function bind(values: unknown[] = []): Record<string, unknown>[] {
  if (values.length === 0) return [];
  return [Object.fromEntries(values.map((v, i) => [String(i + 1), v]))];
}

export function serveSqlite(shell: FakeShell, configDir: string): SqliteBackend {
  const open = new Map<string, BetterSqlite3.Database>();
  const log: SqliteBackend["log"] = [];
  const failures = new Map<string, string>();
  type Trap = { op: string; prefix: string; left: number; fail: (() => never) | "die" };
  const traps: Trap[] = [];
  let dead = false;
  const never = new Promise<never>(() => {});
  const die = () => {
    dead = true;
    // Closing a connection inside a transaction rolls it back, as SQLite does at the next open after a kill.
    for (const db of open.values()) db.close();
    open.clear();
  };
  const record = (op: string, query?: string, values?: unknown[]): Promise<never> | null => {
    if (dead) return never;
    log.push({ op, query, values });
    const failure = failures.get(op);
    if (failure !== undefined) {
      failures.delete(op);
      throw failure;
    }
    const trap = traps.find((t) => t.op === op && (query ?? "").startsWith(t.prefix) && --t.left === 0);
    if (trap) {
      traps.splice(traps.indexOf(trap), 1);
      if (trap.fail !== "die") trap.fail();
      die();
      return never;
    }
    return null;
  };
  const file = join(configDir, "copilot.db");
  const connection = (name: string) => {
    const db = open.get(name);
    if (!db) throw `database ${name} not loaded`;
    return db;
  };

  shell.handle("plugin:sql|load", (args) => {
    const { db: name } = args as Args;
    const gone = record("load");
    if (gone) return gone;
    if (name !== "sqlite:copilot.db") throw `unexpected database ${name}`;
    mkdirSync(configDir, { recursive: true });
    // No busy wait here: the page's own waiting is what is under test, and a wait would block the test's one thread.
    const db = new BetterSqlite3(file, { timeout: 0 });
    db.pragma("foreign_keys = ON");
    open.set(name, db);
    return name;
  });
  shell.handle("plugin:sql|execute", (args) => {
    const { db, query = "", values } = args as Args;
    const gone = record("execute", query, values);
    if (gone) return gone;
    try {
      const info = connection(db)
        .prepare(query)
        .run(...bind(values));
      return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
    } catch (error) {
      throw error instanceof Error ? error.message : error;
    }
  });
  shell.handle("plugin:sql|select", (args) => {
    const { db, query = "", values } = args as Args;
    const gone = record("select", query, values);
    if (gone) return gone;
    try {
      return connection(db)
        .prepare(query)
        .all(...bind(values));
    } catch (error) {
      throw error instanceof Error ? error.message : error;
    }
  });

  return {
    file,
    log,
    inspect: () => new BetterSqlite3(file, { readonly: true }),
    exists: () => existsSync(file),
    failNext: (op, message) => failures.set(op, message),
    failAt: (op, prefix, nth, message) =>
      traps.push({
        op,
        prefix,
        left: nth,
        fail: () => {
          throw message;
        },
      }),
    dieAt: (op, prefix, nth) => traps.push({ op, prefix, left: nth, fail: "die" }),
  };
}
