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
  const record = (op: string, query?: string, values?: unknown[]) => {
    log.push({ op, query, values });
    const failure = failures.get(op);
    if (failure !== undefined) {
      failures.delete(op);
      throw failure;
    }
  };
  const file = join(configDir, "copilot.db");
  const connection = (name: string) => {
    const db = open.get(name);
    if (!db) throw `database ${name} not loaded`;
    return db;
  };

  shell.handle("plugin:sql|load", (args) => {
    const { db: name } = args as Args;
    record("load");
    if (name !== "sqlite:copilot.db") throw `unexpected database ${name}`;
    mkdirSync(configDir, { recursive: true });
    const db = new BetterSqlite3(file);
    db.pragma("foreign_keys = ON");
    open.set(name, db);
    return name;
  });
  shell.handle("plugin:sql|execute", (args) => {
    const { db, query = "", values } = args as Args;
    record("execute", query, values);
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
    record("select", query, values);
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
  };
}
