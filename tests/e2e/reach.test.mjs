// What script in the page can reach through the shell, tried as a hostile script would: the history's SQL
// connection.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./lib/app.mjs";

const refusedSql = (what) => ({
  ok: false,
  error: `error returned from database: ${what} is refused on this connection`,
});

test("the history's SQL hands out no native pointer, makes the core jump nowhere and writes no other folder", async () => {
  const app = await launch();
  const elsewhere = mkdtempSync(join(tmpdir(), "quorvel-temp-store-"));
  try {
    const db = "sqlite:copilot.db";
    assert.deepEqual(await app.invoke("plugin:sql|load", { db }), { ok: true, value: db });
    const execute = (query) => app.invoke("plugin:sql|execute", { db, query, values: [] });
    const select = (query) => app.invoke("plugin:sql|select", { db, query, values: [] });

    // A pointer into the SQL library, and a tokenizer at a chosen address that the next statement would call.
    assert.deepEqual(
      await select("SELECT hex(fts3_tokenizer('simple')) AS p"),
      refusedSql("the function fts3_tokenizer"),
    );
    assert.deepEqual(
      await execute(
        "SELECT fts3_tokenizer('evil', X'4041414141410000'); CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)",
      ),
      refusedSql("the function fts3_tokenizer"),
    );
    assert.deepEqual(
      await execute("CREATE VIRTUAL TABLE v USING fts3(tokenize=simple)"),
      refusedSql("a virtual table"),
    );
    assert.deepEqual(await execute("PRAGMA writable_schema = ON"), refusedSql("PRAGMA writable_schema"));
    assert.deepEqual(
      await execute(`PRAGMA temp_store_directory = '${elsewhere}'`),
      refusedSql("PRAGMA temp_store_directory"),
    );
    assert.deepEqual(readdirSync(elsewhere), []);

    // The same core goes on answering, and the history's statements still run.
    assert.equal(app.exitStatus(), null);
    assert.deepEqual(await app.invoke("is_deepgram_configured"), { ok: true, value: true });
    assert.equal((await execute("CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT)")).ok, true);
    assert.deepEqual(await select("SELECT COUNT(*) AS n FROM sessions"), { ok: true, value: [{ n: 0 }] });
  } finally {
    await app.close();
  }
});
