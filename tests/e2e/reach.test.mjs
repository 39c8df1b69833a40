// What script in the page can reach through the shell, tried as a hostile script would: the history's SQL
// connection, the file scope, and what the core keeps from other processes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launch, makeProfile, waitFor } from "./lib/app.mjs";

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

test("the page writes no file that the desktop or the shell would run: hidden names are outside the file scope", async () => {
  const app = await launch();
  const home = app.profile.home;
  try {
    // A desktop entry and a file association for https, then any https link opened, would run a command; so would
    // an autostart entry at the next login, the shell's start file, or an environment file the core loads at start.
    const targets = [
      join(home, ".local", "share", "applications", "x.desktop"),
      join(home, ".config", "mimeapps.list"),
      join(home, ".config", "autostart", "x.desktop"),
      join(home, ".bashrc"),
      join(home, ".env"),
    ];
    for (const path of targets) {
      mkdirSync(dirname(path), { recursive: true });
      assert.deepEqual(
        await app.invoke("plugin:fs|write_text_file", { path, data: "[Desktop Entry]\nExec=touch x\n" }),
        {
          ok: false,
          error: `forbidden path: ${path}`,
        },
      );
      assert.equal(existsSync(path), false, path);
    }
    assert.equal((await app.invoke("plugin:fs|mkdir", { path: join(home, ".config", "new") })).ok, false);
    // The home's own files are the page's as before.
    const notes = join(home, "notes.txt");
    assert.deepEqual(await app.invoke("plugin:fs|write_text_file", { path: notes, data: "x" }), {
      ok: true,
      value: null,
    });
  } finally {
    await app.close();
  }
});

test("well-known folders named as the root or outside the home do not widen the file scope", async () => {
  const profile = makeProfile();
  writeFileSync(
    join(profile.config, "user-dirs.dirs"),
    'XDG_DOCUMENTS_DIR="//"\nXDG_DESKTOP_DIR="/"\nXDG_DOWNLOAD_DIR="$HOME/../.."\n',
  );
  const app = await launch({ profile });
  try {
    for (const [cmd, path] of [
      ["plugin:fs|read_text_file", "/etc/hostname"],
      ["plugin:fs|read_dir", "/"],
      ["plugin:fs|exists", join(profile.root, "config", "user-dirs.dirs")],
    ]) {
      assert.deepEqual(await app.invoke(cmd, { path }), { ok: false, error: `forbidden path: ${path}` }, cmd);
    }
    // The page is told the usual folders instead.
    for (const [directory, name] of [
      ["Document", "Documents"],
      ["Desktop", "Desktop"],
      ["Download", "Downloads"],
    ]) {
      assert.deepEqual(await app.invoke("plugin:path|resolve_directory", { directory }), {
        ok: true,
        value: join(profile.home, name),
      });
    }
  } finally {
    await app.close();
  }
});

test("the core holding the tokens writes no core file when it crashes, even where core files are allowed", async () => {
  // Started as a user who allows core files; they would be written into the home, where the app runs.
  const app = await launch({ coreDumps: true });
  const home = app.profile.home;
  try {
    assert.deepEqual(await app.invoke("is_deepgram_configured"), { ok: true, value: true });
    const pid = Number(readFileSync(join(app.runDir, "pid"), "utf8"));
    const limits = readFileSync(`/proc/${pid}/limits`, "utf8");
    process.kill(pid, "SIGABRT");
    await waitFor(() => app.exitStatus() !== null, { what: "the crashed app to end", timeout: 60000 });
    assert.equal(app.exitStatus(), 128 + 6);
    assert.deepEqual(
      readdirSync(home).filter((name) => name.startsWith("core")),
      [],
    );
    assert.match(limits, /^Max core file size\s+0\s+0\s/m);
  } finally {
    await app.close();
    for (const name of readdirSync(home)) if (name.startsWith("core")) rmSync(join(home, name), { force: true });
  }
});

// A 16-bit mono recording at 16 kHz of `samples` samples.
function wav(samples) {
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 8)), i * 2);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20); // integer PCM
  head.writeUInt16LE(1, 22); // one channel
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(32000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

test("replay_wav plays a recording of the home and tells nothing of a file outside it", async () => {
  const app = await launch();
  try {
    const outside = join(app.profile.root, "rec.wav");
    const missing = join(app.profile.root, "none.wav");
    writeFileSync(outside, wav(4000));
    for (const path of [outside, missing]) {
      assert.deepEqual(await app.invoke("replay_wav", { path }), {
        ok: false,
        error: `open wav: forbidden path: ${path}`,
      });
    }
    const inHome = join(app.profile.home, "rec.wav");
    writeFileSync(inHome, wav(4000));
    const played = await app.invoke("replay_wav", { path: inHome });
    assert.equal(played.ok, true, JSON.stringify(played));
    assert.ok(played.value > 0, JSON.stringify(played));
  } finally {
    await app.close();
  }
});
