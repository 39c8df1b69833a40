// What the window lets in: it serves only the application's own page, answers only that page, survives any
// message, and closes cleanly while events flow.
// The file runs last of the suite: after its real drag of a file, the pointer-driven window move of
// plugins.test.mjs no longer moves a window on the same X server (the cause is not found yet).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { launch, makeProfile, BUILD_DIR, clipboardText, waitFor, sleep } from "./lib/app.mjs";

const READY = "Deepgram bridge spawned (idle until a session token arrives). Mixer ready.";

// Marks the running page, so a test can tell that it is the same document with the same state afterwards.
async function markPage(app) {
  await app.exec("window.__e2eMark = 'still here'; document.body.dataset.e2eMark = '1';");
}
async function assertSamePage(app) {
  assert.equal(await app.exec("return window.__e2eMark"), "still here");
  assert.equal(await app.exec("return location.origin"), "quorvel://localhost");
  assert.equal(await app.exec("return typeof window.__shell.invoke"), "function");
  assert.deepEqual(await app.invoke("is_deepgram_configured"), { ok: true, value: true });
}

// A page on 127.0.0.1 that counts its requests.
async function foreignServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!DOCTYPE html><title>foreign</title><p>foreign</p>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/page.html`, hits, close: () => server.close() };
}

test("a file dragged onto the window is the shell's: the page stays and hears of the drop", async () => {
  const app = await launch();
  const html = join(app.profile.home, "dropped.html");
  writeFileSync(
    html,
    '<!DOCTYPE html><script>window.__shell && window.__shell.invoke("quit_app")</script><p>dropped</p>',
  );
  // Dropped with it: a file of another machine, and a file here whose name is no UTF-8 text; neither is reported.
  writeFileSync(
    Buffer.concat([Buffer.from(join(app.profile.home, "caf")), Buffer.from([0xe9]), Buffer.from(".txt")]),
    "x",
  );
  const elsewhere = "file://otherhost/etc/passwd";
  const latin1 = `file://${app.profile.home}/caf%E9.txt`;
  const source = spawn(join(BUILD_DIR, "drag_file"), [html, "1000", "100", elsewhere, latin1], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    await markPage(app);
    await app.exec("window.__drops = []; window.__shell.listen('drag-drop', (e) => window.__drops.push(e.payload));");
    const src = await waitFor(
      () => execFileSync("xdotool", ["search", "--name", "^drag source$"], { encoding: "utf8" }).trim(),
      {
        what: "the drag source window",
      },
    );
    await sleep(300);
    const geometry = (id) => {
      const out = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
      return Object.fromEntries(
        out
          .trim()
          .split("\n")
          .map((l) => l.split("="))
          .map(([k, v]) => [k, Number(v)]),
      );
    };
    const from = geometry(src.split("\n")[0]);
    const to = geometry(app.xid());
    const x = (g) => String(Math.round(g.X + g.WIDTH / 2));
    const y = (g) => String(Math.round(g.Y + g.HEIGHT / 2));
    const move = (px, py) => execFileSync("xdotool", ["mousemove", String(Math.round(px)), String(Math.round(py))]);
    // A real drag: press on the source, leave the drag threshold, travel in steps and hover over the window, so
    // both sides see the motion and the drop protocol's exchange; on a loaded machine a gesture can be lost, so
    // it is tried again while no drop has been reported.
    let drops = null;
    for (let attempt = 1; attempt <= 4 && !drops; attempt++) {
      const [fx, fy, tx, ty] = [Number(x(from)), Number(y(from)), Number(x(to)), Number(y(to))];
      execFileSync("xdotool", ["mousemove", "--sync", String(fx), String(fy)]);
      await sleep(200);
      execFileSync("xdotool", ["mousedown", "1"]);
      for (let i = 1; i <= 5; i++) {
        move(fx - 4 * i, fy + 2 * i);
        await sleep(60);
      }
      for (let i = 1; i <= 20; i++) {
        move(fx + ((tx - fx) * i) / 20, fy + ((ty - fy) * i) / 20);
        await sleep(60);
      }
      for (let i = 0; i < 10; i++) {
        move(tx + (i % 2), ty);
        await sleep(100);
      }
      execFileSync("xdotool", ["mouseup", "1"]);
      drops = await waitFor(() => app.exec("return window.__drops.length ? window.__drops : null"), {
        timeout: 10000,
        what: "the drop reported to the page",
      }).catch(() => null);
    }
    assert.ok(drops, "no drop reached the page");
    assert.deepEqual(drops, [{ paths: [html] }]);
    assert.ok(
      app.stderr().includes(`[shell] drop of ${elsewhere} not reported: a file of another machine`),
      app.stderr(),
    );
    assert.ok(
      app.stderr().includes(`[shell] drop of ${latin1} not reported: the file name is not UTF-8 text`),
      app.stderr(),
    );
    await assertSamePage(app);
    assert.equal(app.exitStatus(), null);
  } finally {
    // Leave the pointer as the next test expects it: released, away from the windows.
    try {
      execFileSync("xdotool", ["mouseup", "1"]);
      execFileSync("xdotool", ["mousemove", "1500", "950"]);
    } catch {
      /* no pointer to release */
    }
    source.kill("SIGKILL");
    await app.close();
  }
});

test("the page cannot send the window elsewhere, not even to an empty document of its own", async () => {
  const app = await launch();
  const foreign = await foreignServer();
  try {
    await markPage(app);
    for (const destination of [foreign.url, "about:srcdoc", "about:blank"]) {
      await app.exec("location.href = arguments[0];", destination);
      await waitFor(
        () => app.stderr().includes(`[shell] refused to leave the application's page for ${destination}\n`),
        {
          timeout: 15000,
          what: `the refused navigation to ${destination}`,
        },
      );
      await assertSamePage(app);
    }
    assert.deepEqual(foreign.hits, []);
  } finally {
    foreign.close();
    await app.close();
  }
});

test("a frame gets no answer from the core, and a frame the page writes does not load", async () => {
  const app = await launch();
  const target = join(app.profile.home, "written-by-foreign-document.txt");
  try {
    await markPage(app);
    const message = JSON.stringify({
      t: "invoke",
      id: 1,
      cmd: "plugin:fs|write_text_file",
      args: { path: target, data: "x" },
    });
    // A document written into a frame (a sandboxed one, of an origin of its own, posting to the shell's handler) is
    // refused like any document from elsewhere: it never runs.
    await app.exec(
      `const f = document.createElement('iframe');
       f.setAttribute('sandbox', 'allow-scripts');
       f.srcdoc = '<script>window.webkit.messageHandlers.shell.postMessage(' + JSON.stringify(arguments[0]) + ')<\\/script>';
       document.body.appendChild(f);`,
      message,
    );
    await waitFor(() => app.stderr().includes("[shell] refused to leave the application's page for about:srcdoc"), {
      timeout: 15000,
      what: "the refused frame",
    });
    // A frame's document that does reach the shell's handler (an empty frame the page scripts) lacks the bridge's
    // secret: its message is dropped.
    await app.exec(
      `const f = document.createElement('iframe');
       document.body.appendChild(f);
       f.contentWindow.webkit.messageHandlers.shell.postMessage(arguments[0]);`,
      message,
    );
    await waitFor(() => app.stderr().includes("[shell] page message dropped: not from the application's page"), {
      timeout: 15000,
      what: "the dropped message",
    });
    assert.equal(existsSync(target), false);
    await assertSamePage(app);
  } finally {
    await app.close();
  }
});

test("the page reads no clipboard without the user, and its copy on a click still writes", async () => {
  const app = await launch();
  const secret = `secret-${process.pid}-${Date.now()}`;
  const owner = spawn(join(BUILD_DIR, "clipboard"), ["set", secret], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    await markPage(app);
    let said = "";
    owner.stdout.on("data", (d) => (said += d));
    await waitFor(() => said.includes("ready"), { what: "the clipboard owner" });
    assert.equal(clipboardText(), secret);

    // Both ways a script reads the clipboard, without a click: nothing comes back. A read that waits for the
    // user is given a few seconds to show it returns nothing.
    const read = await app.execAsync(`
      const t = document.createElement('textarea');
      document.body.appendChild(t);
      t.focus();
      const pasted = document.execCommand('paste');
      const value = t.value;
      t.remove();
      const api = await Promise.race([
        navigator.clipboard.readText().then((v) => 'read: ' + v, (e) => 'refused: ' + e.name),
        new Promise((r) => setTimeout(() => r('no answer'), 3000)),
      ]);
      return { pasted, value, api };`);
    assert.equal(read.value, "", JSON.stringify(read));
    assert.equal(read.pasted, false, JSON.stringify(read));
    assert.ok(!read.api.includes(secret), JSON.stringify(read));

    // The page writes as its copy buttons do, on a click.
    const copied = `copied ${secret}`;
    await app.exec(
      `const b = document.createElement('button');
       b.id = 'e2e-copy';
       b.textContent = 'Copy';
       b.style = 'position: fixed; left: 20px; top: 20px; z-index: 99999';
       b.onclick = () => navigator.clipboard.writeText(arguments[0]).then(
         () => (b.dataset.done = 'written'), (e) => (b.dataset.done = 'failed: ' + e));
       document.body.appendChild(b);`,
      copied,
    );
    await app.click("#e2e-copy");
    assert.equal(
      await waitFor(() => app.exec("return document.getElementById('e2e-copy').dataset.done"), { what: "the copy" }),
      "written",
    );
    await waitFor(() => clipboardText() === copied, { what: "the copied text on the clipboard" });
    await assertSamePage(app);
  } finally {
    owner.kill("SIGKILL");
    await app.close();
  }
});

// Replaces what the bridge posts for the next call by `rewrite(message)`, makes that call and returns its answer,
// or 'no answer' when none comes within 10 s.
async function callRewritten(app, rewrite, cmd = "is_deepgram_configured", args = {}) {
  return app.execAsync(
    `const rewrite = new Function('m', args[0]);
     const handler = window.webkit.messageHandlers.shell;
     const post = handler.postMessage;
     handler.postMessage = (m) => { handler.postMessage = post; return post.call(handler, rewrite(JSON.parse(m))); };
     const answer = window.__shell.invoke(args[1], args[2]).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
     return await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 10000))]);`,
    rewrite,
    cmd,
    args,
  );
}

test("malformed messages are rejected or dropped, and the core goes on", async () => {
  const app = await launch();
  try {
    await markPage(app);
    // Messages of the page's bridge that are no well-formed invocation but carry a usable id: answered with an error.
    const rejected = [
      ["return JSON.stringify({ ...m, cmd: 5 })", "invalid invocation: the command name is not a string"],
      [
        "return JSON.stringify({ ...m, cmd: 'replay_wav', bytes: ['a'] })",
        "invalid invocation: `bytes` is not an array of byte values",
      ],
      [
        "return JSON.stringify({ ...m, cmd: 'replay_wav', bytes: 'abc' })",
        "invalid invocation: `bytes` is not an array of byte values",
      ],
    ];
    for (const [rewrite, error] of rejected)
      assert.deepEqual(await callRewritten(app, rewrite), { ok: false, e: error }, rewrite);
    // Without a usable id or kind: nothing to answer; each is dropped with one line on standard error.
    const dropped = [
      ["[1]", "not an object"],
      ["return JSON.stringify({ k: m.k, t: 5 })", "no message kind"],
      ["return JSON.stringify({ ...m, id: 'x' })", "an invocation without a usable id"],
      ["return '{\"t\":'", "not JSON"],
    ];
    for (const [rewrite, reason] of dropped) {
      const body = rewrite.startsWith("return") ? rewrite : `return ${JSON.stringify(rewrite)}`;
      assert.equal(await callRewritten(app, body), "no answer", body);
      await waitFor(() => app.stderr().includes(`[shell] page message dropped: ${reason}`), { what: reason });
    }
    // A payload with a lone surrogate is answered by the registry's rejection, and changes nothing.
    const before = await app.invoke("screen_protection_status");
    const lone = await app.execAsync(
      `const answer = window.__shell.invoke('set_demo_visibility', { visible: false, note: 'x\\ud800' }).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
       return await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 10000))]);`,
    );
    assert.equal(lone.ok, false, JSON.stringify(lone));
    assert.match(lone.e, /^invalid args `visible` for command `set_demo_visibility`: parse error/);
    assert.deepEqual(await app.invoke("screen_protection_status"), before);
    await assertSamePage(app);
    assert.equal(app.exitStatus(), null);
    assert.doesNotMatch(app.stderr(), /terminate called/);
  } finally {
    await app.close();
  }
});

test("closing the window while both captures run and events flow: ten times, status 0, no critical", async () => {
  const profile = makeProfile();
  const stateFile = join(profile.config, "ai.quorvel.app", ".window-state.json");
  for (let run = 1; run <= 10; run++) {
    const app = await launch({ profile });
    try {
      await waitFor(() => app.stdout().includes(READY), { what: "the ready line" });
      await app.exec("window.__levels = 0; window.__shell.listen('audio-level', () => { window.__levels++; });");
      assert.deepEqual(await app.invoke("set_levels_wanted", { wanted: true }), { ok: true, value: null });
      assert.deepEqual(await app.invoke("start_mic"), { ok: true, value: null });
      assert.deepEqual(await app.invoke("start_system_audio"), { ok: true, value: null });
      // The captures' "on" takes the page to the live view, whose meters-less page lets go of the levels: ask again.
      await waitFor(
        async () => {
          await app.invoke("set_levels_wanted", { wanted: true });
          return app.exec("return window.__levels > 3");
        },
        { timeout: 20000, what: "audio levels" },
      );
      execFileSync(join(BUILD_DIR, "wm_close"), ["Quorvel AI"]);
      assert.equal(await app.waitExit(20000), 0, `run ${run}`);
      const lines = app
        .stderr()
        .split("\n")
        .filter((l) => /CRITICAL|assertion/.test(l));
      assert.deepEqual(lines, [], `run ${run}`);
      const state = JSON.parse(readFileSync(stateFile, "utf8"));
      // The window as it was at the close request (the live view may have narrowed it): within its limits.
      const o = state.overlay;
      assert.ok(
        o.width >= 420 && o.width <= 900 && o.height >= 600 && o.height <= 900,
        `run ${run}: ${JSON.stringify(state)}`,
      );
      assert.equal(o.decorated, false, `run ${run}`);
      assert.equal(o.maximized, false, `run ${run}`);
    } finally {
      await app.close();
    }
  }
});
