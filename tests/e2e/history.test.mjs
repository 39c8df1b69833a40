// The local history through the shell's real SQL access: nothing on disk while history is off, a final turn
// written to copilot.db as it arrives once history is on, and a save of a whole session killed part-way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile, sleep, waitFor } from "./lib/app.mjs";

function findDatabase(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findDatabase(path);
      if (found) return found;
    } else if (entry.name === "copilot.db") return path;
  }
  return null;
}

const final = (text, t) => ({
  kind: "final",
  speaker: 0,
  t_start: t,
  t_end: t + 1,
  text,
  latency_ms: 5,
  confidence: 0.9,
});
const deliver = (app, ev) => app.execAsync('await window.__shell.emit("transcript-event", args[0]);', ev);

const turnsInDatabase = async (app) => {
  const r = await app.invoke("plugin:sql|select", {
    db: "sqlite:copilot.db",
    query: "SELECT session_id, t_start, source, speaker, text FROM turns ORDER BY t_start ASC",
    values: [],
  });
  assert.ok(r.ok, JSON.stringify(r));
  return r.value;
};

const homeShown = (app) =>
  waitFor(() => app.exec('return !!document.querySelector(".brand-lockup")'), { what: "the home view" });

test("with history on, each final turn is written to copilot.db as it arrives", async () => {
  const app = await launch();
  try {
    await homeShown(app);
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final("kept", 3));
    await deliver(app, final("earlier in the stream", 2));
    await waitFor(() => findDatabase(app.profile.config), { what: "copilot.db" });
    const turns = await waitFor(
      async () => {
        const rows = await turnsInDatabase(app);
        return rows.length === 2 ? rows : null;
      },
      { what: "two turns" },
    );
    assert.equal(turns[0].session_id, turns[1].session_id);
    assert.deepEqual(
      turns.map(({ t_start, source, speaker, text }) => ({ t_start, source, speaker, text })),
      [
        { t_start: 2, source: "mixed", speaker: 0, text: "earlier in the stream" },
        { t_start: 3, source: "mixed", speaker: 0, text: "kept" },
      ],
    );
  } finally {
    await app.close();
  }
});

test("with history off nothing reaches the disk, and a session begun while off keeps its turns off the disk after switching on", async () => {
  const app = await launch();
  try {
    await homeShown(app);
    await app.exec(`window.__appendFailures = [];
      const original = console.error;
      console.error = (...a) => { if (a[0] === 'appendTurn failed:') window.__appendFailures.push(String(a[1])); original(...a); };`);
    await deliver(app, final("while off", 1));
    await sleep(500);
    assert.equal(findDatabase(app.profile.config), null);

    // The running session's live id was made while history was off and names no row: SQLite refuses its turns.
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final("after switching on", 2));
    const failures = await waitFor(
      async () => {
        const f = await app.exec("return window.__appendFailures");
        return f.length > 0 ? f : null;
      },
      { what: "the refused turn" },
    );
    assert.match(failures[0], /FOREIGN KEY/);
    assert.deepEqual(await turnsInDatabase(app), []);
  } finally {
    await app.close();
  }
});

test('a save of a whole session killed during "Saving…" leaves nothing of it, and the next start lists no session', async () => {
  const profile = makeProfile();
  const app = await launch({ profile });
  try {
    await homeShown(app);
    const count = 1500;
    await app.execAsync(
      `const sent = [];
       for (let i = 0; i < args[0]; i++) {
         const text = 'turn ' + i;
         sent.push(window.__shell.emit('transcript-event',
           { kind: 'final', speaker: i % 2, t_start: i, t_end: i + 0.5, text, latency_ms: 5, confidence: 0.9 }));
       }
       await Promise.all(sent);`,
      count,
    );
    // The card draws only the turns in sight; its count says all have come.
    await waitFor(() => app.exec(`return document.body.textContent.includes('${count} turns')`), {
      what: "the transcript card",
      timeout: 30000,
    });
    // Counts the turn statements the page hands to the core, so the kill lands well inside the save. The handler is
    // kept reachable from the page, or a garbage collection would hand the bridge a fresh one without the count.
    await app.exec(`const handler = (window.__shellHandler = window.webkit.messageHandlers.shell);
      const post = handler.postMessage.bind(handler);
      window.__turnWrites = 0;
      handler.postMessage = (m) => { if (JSON.stringify(m).includes('INSERT INTO turns')) window.__turnWrites++; return post(m); };`);
    await app.exec(
      `[...document.querySelectorAll('.capture-controls button')].find((b) => b.textContent === 'Save this session').click()`,
    );
    await waitFor(
      async () => {
        const [writes, saving] = await app.exec(`return [window.__turnWrites,
          [...document.querySelectorAll('.capture-controls button')].some((b) => b.textContent === 'Saving…')]`);
        return writes >= 200 && saving;
      },
      { what: "a save under way", timeout: 30000 },
    );
    process.kill(Number(readFileSync(join(app.runDir, "pid"), "utf8")), "SIGKILL");
    await waitFor(() => app.exitStatus() !== null, { what: "the killed app to end" });
  } finally {
    await app.close();
  }

  const next = await launch({ profile });
  try {
    await waitFor(() => next.exec('return !!document.querySelector(".brand-lockup")'), { what: "the home view" });
    assert.equal((await next.invoke("plugin:sql|load", { db: "sqlite:copilot.db" })).ok, true);
    const rows = async (query) => {
      const r = await next.invoke("plugin:sql|select", { db: "sqlite:copilot.db", query, values: [] });
      assert.ok(r.ok, JSON.stringify(r));
      return r.value;
    };
    assert.deepEqual(await rows("SELECT COUNT(*) AS n FROM sessions"), [{ n: 0 }]);
    assert.deepEqual(await rows("SELECT COUNT(*) AS n FROM turns"), [{ n: 0 }]);
    // The page may run no pragma; the file is checked by sqlite's own shell.
    const file = findDatabase(profile.config);
    assert.equal(execFileSync("sqlite3", ["-readonly", file, "PRAGMA integrity_check"], { encoding: "utf8" }), "ok\n");
  } finally {
    await next.close();
  }
});
