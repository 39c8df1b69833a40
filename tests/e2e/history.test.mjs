// The local history through the shell's real SQL access: nothing on disk while history is off, a final turn
// written to copilot.db as it arrives once history is on, and a save of a whole session killed part-way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";
import { deviceRegistered, profileFor, startStandIns } from "./lib/road.mjs";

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

// What the transcript card says under its turns, and the texts of the buttons in the card.
const TRANSCRIPT = `[...document.querySelectorAll(".card")].find((c) => c.querySelector("h2")?.textContent === "Transcript")`;
const transcriptNote = (app) => app.exec(`return ${TRANSCRIPT}?.querySelector("p.note")?.textContent ?? null`);
const AUTO = "Saved automatically — see Saved sessions below.";

async function shot(app, what, name) {
  await app.exec(`${what}.scrollIntoView({ block: "center" })`);
  await sleep(400); // the driver's screenshot can lag a fresh paint
  await app.screenshot(join(SCREENSHOTS, name));
}

/** Another program with the history database open: the sqlite3 shell, fed statements on its input. */
function otherProgram(file) {
  const child = spawn("sqlite3", ["-batch", file], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  let marks = 0;
  return {
    /** Runs `sql`, then answers once the shell has printed past it. */
    async run(sql) {
      const mark = `done ${++marks}`;
      child.stdin.write(`${sql}\nSELECT '${mark}';\n`);
      await waitFor(() => out.includes(mark), { what: `the sqlite3 shell to run ${sql}`, timeout: 30000 });
    },
    close() {
      child.stdin.end(".quit\n");
    },
  };
}

const countTurnStatements = (app) =>
  app.exec(`const handler = (window.__shellHandler = window.webkit.messageHandlers.shell);
    const post = handler.postMessage.bind(handler);
    window.__turnWrites = 0;
    handler.postMessage = (m) => { if (JSON.stringify(m).includes('INSERT INTO turns')) window.__turnWrites++; return post(m); };`);

test("a database another program holds past the shell's own wait: the card says what waits, and every turn reaches it in order", async () => {
  const app = await launch();
  const finals = ["one", "two", "three", "four", "five", "six"];
  let other = null;
  try {
    await homeShown(app);
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final(finals[0], 0));
    const file = await waitFor(() => findDatabase(app.profile.config), { what: "copilot.db" });
    await waitFor(async () => (await turnsInDatabase(app)).length === 1, { what: "the first turn" });

    await countTurnStatements(app);
    other = otherProgram(file);
    await other.run("BEGIN EXCLUSIVE;");
    for (const [i, text] of finals.slice(1).entries()) await deliver(app, final(text, i + 1));
    const note = await waitFor(
      async () => {
        const n = await transcriptNote(app);
        return n?.startsWith("Not saved yet") ? n : null;
      },
      { what: "the card to say the turns wait", timeout: 30000 },
    );
    assert.equal(
      note,
      "Not saved yet — database is locked. 5 turns waiting to be written, in order, as soon as the database is free.",
    );
    await shot(app, TRANSCRIPT, "history-waiting.png");
    // The second turn's statement has been sent again after the shell gave up waiting for the lock once.
    await waitFor(() => app.exec("return window.__turnWrites >= 2"), { what: "a second try", timeout: 30000 });
    await other.run("COMMIT;");

    await waitFor(async () => (await turnsInDatabase(app)).length === finals.length, {
      what: "every turn on disk",
      timeout: 30000,
    });
    assert.deepEqual(
      (await turnsInDatabase(app)).map((r) => r.text),
      finals,
    );
    assert.equal(await transcriptNote(app), AUTO);
  } finally {
    other?.close();
    await app.close();
  }
});

test("a database that refuses every write: the card says what is not saved and why, the list says interrupted, and Save this session saves all of it", async () => {
  // The service is the stand-in; with no service session it makes no recap, so the end has none to store.
  const standIns = await startStandIns();
  const { service } = standIns;
  const app = await launch({ env: standIns.env, profile: profileFor(service) });
  let other = null;
  try {
    await homeShown(app);
    await deviceRegistered(service);
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    // Captures the core reports on without a Start: a session all the same, ended with the card's Stop.
    await app.execAsync('await window.__shell.emit("recording-state", { source: "mic", state: "on" });');
    // The window goes live; the cards are on the home view.
    await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), { what: "the live view" });
    await app.exec("document.querySelector('.overlay button[aria-label=\"Settings\"]').click()");
    await waitFor(() => app.exec('return !!document.querySelector(".brand-lockup")'), { what: "the home view" });
    await deliver(app, final("kept", 0));
    const file = await waitFor(() => findDatabase(app.profile.config), { what: "copilot.db" });
    await waitFor(async () => (await turnsInDatabase(app)).length === 1, { what: "the first turn" });

    // Every later turn and the session's end are refused, as a full disk refuses them.
    other = otherProgram(file);
    const full = "SELECT RAISE(ABORT, 'database or disk is full');";
    await other.run(
      `CREATE TRIGGER full_turns BEFORE INSERT ON turns BEGIN ${full} END;` +
        `CREATE TRIGGER full_ends BEFORE UPDATE ON sessions BEGIN ${full} END;`,
    );
    await deliver(app, final("lost", 1));
    await deliver(app, final("lost too", 2));
    await waitFor(
      async () =>
        (await transcriptNote(app)) ===
        "Not saved: 2 of 3 turns — database or disk is full. Save this session saves all of it.",
      { what: "the card to say two turns are not saved" },
    );
    await app.exec(
      `[...document.querySelectorAll(".capture-controls button")].find((b) => b.textContent === "Stop session").click()`,
    );
    await waitFor(
      async () =>
        (await transcriptNote(app)) ===
        "Not saved: 2 of 3 turns and the session's end — database or disk is full. Save this session saves all of it.",
      { what: "the card to say the end is not saved", timeout: 30000 },
    );
    await shot(app, TRANSCRIPT, "history-not-saved.png");

    // The saved sessions list: the row whose end never reached the disk is not running.
    await app.exec(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.includes("Settings & history")).click()`,
    );
    const meta = () => app.exec('return document.querySelector(".sessions-list .session-meta")?.textContent ?? null');
    await waitFor(async () => (await meta())?.endsWith(" · interrupted"), { what: "the row listed interrupted" });
    await shot(app, 'document.querySelector(".sessions-list")', "history-interrupted.png");

    await other.run("DROP TRIGGER full_turns; DROP TRIGGER full_ends;");
    await app.exec(
      `[...${TRANSCRIPT}.querySelectorAll("button")].find((b) => b.textContent === "Save this session").click()`,
    );
    await waitFor(async () => (await transcriptNote(app)) === AUTO, { what: "the card to say saved" });
    assert.deepEqual(
      (await turnsInDatabase(app)).map((r) => r.text),
      ["kept", "lost", "lost too"],
    );
    const sessions = await app.invoke("plugin:sql|select", {
      db: "sqlite:copilot.db",
      query: "SELECT ended_at FROM sessions",
      values: [],
    });
    assert.equal(sessions.value.length, 1);
    assert.notEqual(sessions.value[0].ended_at, null);
    await app.exec(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Refresh").click()`);
    await waitFor(async () => (await meta())?.endsWith(" · <1 min"), { what: "the row listed with its length" });
  } finally {
    other?.close();
    await app.close();
    await standIns.close();
  }
});
