// SQLite databases in the application config directory ("sqlite:NAME").
// Values are bound to $1, $2, ... in order; never splice them into the text.

import { invoke } from "./core";

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class Database {
  private constructor(readonly path: string) {}

  /** Opens (creating when missing) the database named by `path`, e.g. "sqlite:app.db". */
  static async load(path: string): Promise<Database> {
    const opened = await invoke<string>("plugin:sql|load", { db: path });
    return new Database(opened);
  }

  /** A handle on a database that `load` opened earlier. */
  static get(path: string): Database {
    return new Database(path);
  }

  execute(query: string, bindValues: unknown[] = []): Promise<QueryResult> {
    return invoke<QueryResult>("plugin:sql|execute", { db: this.path, query, values: bindValues });
  }

  /** Rows as objects keyed by column name. */
  select<T = Record<string, unknown>>(query: string, bindValues: unknown[] = []): Promise<T[]> {
    return invoke<T[]>("plugin:sql|select", { db: this.path, query, values: bindValues });
  }

  /** True when the database was open. */
  close(): Promise<boolean> {
    return invoke<boolean>("plugin:sql|close", { db: this.path });
  }
}

export default Database;
