// The desktop shell in the real window: start-up, the window, the page bridge, the two ways to quit and a second
// launch on the same profile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { launch, APP, BUILD_DIR, profileEnv, SCREENSHOTS, waitFor } from "./lib/app.mjs";

const READY = "Deepgram bridge spawned (idle until a session token arrives). Mixer ready.";

test("the window opens at 640 x 760, undecorated, and the bridge answers", async () => {
  const app = await launch();
  try {
    const rect = await app.rect();
    assert.equal(rect.width, 640);
    assert.equal(rect.height, 760);
    assert.equal(await app.exec("return document.title"), "Quorvel AI");

    const xid = app.xid();
    const name = execFileSync("xprop", ["-id", xid, "WM_NAME"], { encoding: "utf8" });
    assert.match(name, /"Quorvel AI"/);
    // Motif hints: flags bit 2 (decorations) set and decorations 0 mean no frame and no title bar.
    const motif = execFileSync("xprop", ["-id", xid, "_MOTIF_WM_HINTS"], { encoding: "utf8" });
    assert.match(motif, /= 0x2, 0x0/);

    const unknown = await app.invoke("no_such_command");
    assert.deepEqual(unknown, { ok: false, error: "Command no_such_command not found" });
    const refused = await app.invoke("plugin:window|set_content_protected", { value: false });
    assert.deepEqual(refused, { ok: false, error: "Command plugin:window|set_content_protected not allowed by ACL" });

    // An event the page emits reaches its own listeners through the core.
    const echoed = await app.execAsync(`
      const got = new Promise((resolve) => window.__shell.listen('e2e-ping', (e) => resolve(e.payload)));
      await window.__shell.emit('e2e-ping', { n: 1 });
      return await got;`);
    assert.deepEqual(echoed, { n: 1 });

    // A burst sent at once: every event arrives once, in order, with its payload, and before the reply of the
    // emit that sent it (the core emits, then replies), however the core groups them for the page.
    const burst = await app.execAsync(`
      const seen = [];
      const stop = await window.__shell.listen('e2e-burst', (e) => seen.push(['event', e.payload.i, e.payload]));
      await Promise.all(Array.from({ length: 120 }, (_, i) =>
        window.__shell.emit('e2e-burst', { i, text: 'line ' + i + ' \u00e9\u2014\u{1F600} "q" \\\\ </script>', list: [i, null, true] })
          .then(() => seen.push(['reply', i]))));
      stop();
      return seen;`);
    const events = burst.filter((x) => x[0] === "event");
    assert.deepEqual(
      events.map((x) => x[1]),
      Array.from({ length: 120 }, (_, i) => i),
    );
    for (const [, i, payload] of events)
      assert.deepEqual(payload, { i, text: `line ${i} \u00e9\u2014\u{1F600} "q" \\ </script>`, list: [i, null, true] });
    for (let i = 0; i < 120; i++) {
      const at = (kind) => burst.findIndex((x) => x[0] === kind && x[1] === i);
      assert.ok(at("event") < at("reply"), `event ${i} after its reply`);
    }

    await app.screenshot(join(SCREENSHOTS, "shell-start.png"));
    const lines = app
      .stdout()
      .split("\n")
      .filter((l) => l === READY);
    assert.equal(lines.length, 1, app.stdout());
  } finally {
    await app.close();
  }
});

test("a payload the page cannot take fails alone: every other reply and event sent with it arrives", async () => {
  const app = await launch();
  try {
    // 200 calls, an event nested 6,000 deep, then 200 more events, all sent at once: the core answers them in few
    // turns, so the deep one shares its turn with others.
    await app.exec(`
      let deep = 0;
      for (let i = 0; i < 6000; i++) deep = [deep];
      const state = (window.__e2eBatch = { answers: [], after: [], deep: 0 });
      const settle = (p) => {
        const at = state.answers.push(null) - 1;
        p.then(() => (state.answers[at] = 'ok'), (e) => (state.answers[at] = 'error: ' + e));
      };
      Promise.all([
        window.__shell.listen('e2e-deep', () => state.deep++),
        window.__shell.listen('e2e-after', (e) => state.after.push(e.payload.i)),
      ]).then(() => {
        for (let i = 0; i < 200; i++) settle(window.__shell.invoke('plugin:app|version'));
        settle(window.__shell.emit('e2e-deep', deep));
        for (let i = 0; i < 200; i++) settle(window.__shell.emit('e2e-after', { i }));
      });`);
    await waitFor(
      () =>
        app.exec(
          "const s = window.__e2eBatch; return s.answers.length === 401 && s.answers.every((a) => a !== null) && s.after.length === 200",
        ),
      { timeout: 30000, what: "every answer and event" },
    );
    const state = await app.exec(
      "const s = window.__e2eBatch; return { answers: s.answers, after: s.after, deep: s.deep }",
    );
    assert.deepEqual(state.answers, Array(401).fill("ok"));
    assert.deepEqual(
      state.after,
      Array.from({ length: 200 }, (_, i) => i),
    );
    assert.ok(state.deep <= 1, `the deep event arrived ${state.deep} times`);

    // A reply the page cannot read still settles its call, as an error, and only once: the core never sees this
    // call (its message is held back), the replies below stand for what it would send.
    const unreadable = await app.execAsync(`
      const handler = window.webkit.messageHandlers.shell;
      const post = handler.postMessage;
      let id;
      handler.postMessage = (m) => { handler.postMessage = post; id = JSON.parse(m).id; };
      const answer = window.__shell.invoke('plugin:app|version').then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
      window.__shell.__deliver([['r', id, true, '{"unterminated'], ['r', id, true, '"0.3.0"']]);
      return await answer;`);
    assert.equal(unreadable.ok, false, JSON.stringify(unreadable));
    assert.match(unreadable.e, /^the reply could not be read: SyntaxError/);
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.3.0" });
  } finally {
    await app.close();
  }
});

test("quit_app answers null in the page, then the process ends with status 0", async () => {
  const app = await launch({ pageConsole: true });
  try {
    const { status, replies } = await app.quitWith("quit_app");
    assert.deepEqual(replies, [{ ok: true, value: null }], app.stdout() + app.stderr());
    assert.equal(status, 0);
  } finally {
    await app.close();
  }
});

test("quit_app still ends the process with status 0 when the page no longer takes scripts", async () => {
  const app = await launch();
  try {
    // The page asks to quit and then never yields again, so the evaluation of the reply never ends (nor does the
    // driver's call, which ends with the process).
    app.exec(`setTimeout(() => { window.__shell.invoke('quit_app'); for (;;); }, 0)`).catch(() => {});
    assert.equal(await app.waitExit(), 0);
  } finally {
    await app.close();
  }
});

test("a close request from the window manager ends the process with status 0", async () => {
  const app = await launch();
  try {
    await waitFor(() => app.stdout().includes(READY), { what: "the ready line" });
    execFileSync(join(BUILD_DIR, "wm_close"), ["Quorvel AI"]);
    assert.equal(await app.waitExit(), 0);
  } finally {
    await app.close();
  }
});

test("a second launch on the same profile shows the running window and exits 0, and the first keeps working", async () => {
  const app = await launch();
  let second = null;
  try {
    const visible = async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value;
    assert.equal((await app.invoke("plugin:window|hide", { label: "overlay" })).ok, true);
    await waitFor(async () => (await visible()) === false, { what: "the hidden window" });

    const { profile } = app;
    second = spawn(APP, [], {
      cwd: profile.home,
      env: profileEnv(profile),
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    second.stdout.on("data", (d) => (output += d));
    second.stderr.on("data", (d) => (output += d));
    const ended = new Promise((resolve) => second.on("exit", (code, signal) => resolve({ code, signal })));
    const outcome = await waitFor(() => Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 200))]), {
      what: "the second launch to end",
      timeout: 20000,
    });
    assert.deepEqual(outcome, { code: 0, signal: null }, output);
    second = null;
    assert.equal(output.includes(READY), false, output);

    await waitFor(visible, { what: "the first window shown again" });
    // The first goes on as before: its page answers and its commands run.
    assert.deepEqual(await app.invoke("no_such_command"), { ok: false, error: "Command no_such_command not found" });
    assert.equal((await app.invoke("screen_protection_status")).ok, true);
    assert.equal(await app.exec('return !!document.querySelector(".container .brand-lockup")'), true);
  } finally {
    second?.kill("SIGKILL");
    await app.close();
  }
});
