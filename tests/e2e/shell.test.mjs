// The desktop shell in the real window: start-up, the window, the page bridge, the two ways to quit and a second
// launch on the same profile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { launch, APP, BUILD_DIR, profileEnv, SCREENSHOTS, waitFor } from './lib/app.mjs';

const READY = 'Deepgram bridge spawned (idle until a session token arrives). Mixer ready.';

test('the window opens at 640 x 760, undecorated, and the bridge answers', async () => {
  const app = await launch();
  try {
    const rect = await app.rect();
    assert.equal(rect.width, 640);
    assert.equal(rect.height, 760);
    assert.equal(await app.exec('return document.title'), 'Quorvel AI');

    const xid = app.xid();
    const name = execFileSync('xprop', ['-id', xid, 'WM_NAME'], { encoding: 'utf8' });
    assert.match(name, /"Quorvel AI"/);
    // Motif hints: flags bit 2 (decorations) set and decorations 0 mean no frame and no title bar.
    const motif = execFileSync('xprop', ['-id', xid, '_MOTIF_WM_HINTS'], { encoding: 'utf8' });
    assert.match(motif, /= 0x2, 0x0/);

    const unknown = await app.invoke('no_such_command');
    assert.deepEqual(unknown, { ok: false, error: 'Command no_such_command not found' });
    const refused = await app.invoke('plugin:window|set_content_protected', { value: false });
    assert.deepEqual(refused, { ok: false, error: 'Command plugin:window|set_content_protected not allowed by ACL' });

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
    const events = burst.filter((x) => x[0] === 'event');
    assert.deepEqual(events.map((x) => x[1]), Array.from({ length: 120 }, (_, i) => i));
    for (const [, i, payload] of events)
      assert.deepEqual(payload, { i, text: `line ${i} \u00e9\u2014\u{1F600} "q" \\ </script>`, list: [i, null, true] });
    for (let i = 0; i < 120; i++) {
      const at = (kind) => burst.findIndex((x) => x[0] === kind && x[1] === i);
      assert.ok(at('event') < at('reply'), `event ${i} after its reply`);
    }

    await app.screenshot(join(SCREENSHOTS, 'shell-start.png'));
    const lines = app.stdout().split('\n').filter((l) => l === READY);
    assert.equal(lines.length, 1, app.stdout());
  } finally {
    await app.close();
  }
});

test('quit_app answers null in the page, then the process ends with status 0', async () => {
  const app = await launch({ pageConsole: true });
  try {
    const { status, replies } = await app.quitWith('quit_app');
    assert.deepEqual(replies, [{ ok: true, value: null }], app.stdout() + app.stderr());
    assert.equal(status, 0);
  } finally {
    await app.close();
  }
});

test('quit_app still ends the process with status 0 when the page no longer takes scripts', async () => {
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

test('a close request from the window manager ends the process with status 0', async () => {
  const app = await launch();
  try {
    await waitFor(() => app.stdout().includes(READY), { what: 'the ready line' });
    execFileSync(join(BUILD_DIR, 'wm_close'), ['Quorvel AI']);
    assert.equal(await app.waitExit(), 0);
  } finally {
    await app.close();
  }
});

test('a second launch on the same profile shows the running window and exits 0, and the first keeps working', async () => {
  const app = await launch();
  let second = null;
  try {
    const visible = async () => (await app.invoke('plugin:window|is_visible', { label: 'overlay' })).value;
    assert.equal((await app.invoke('plugin:window|hide', { label: 'overlay' })).ok, true);
    await waitFor(async () => (await visible()) === false, { what: 'the hidden window' });

    const { profile } = app;
    second = spawn(APP, [], {
      cwd: profile.home,
      env: profileEnv(profile),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    second.stdout.on('data', (d) => (output += d));
    second.stderr.on('data', (d) => (output += d));
    const ended = new Promise((resolve) => second.on('exit', (code, signal) => resolve({ code, signal })));
    const outcome = await waitFor(() => Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 200))]), {
      what: 'the second launch to end',
      timeout: 20000,
    });
    assert.deepEqual(outcome, { code: 0, signal: null }, output);
    second = null;
    assert.equal(output.includes(READY), false, output);

    await waitFor(visible, { what: 'the first window shown again' });
    // The first goes on as before: its page answers and its commands run.
    assert.deepEqual(await app.invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' });
    assert.equal((await app.invoke('screen_protection_status')).ok, true);
    assert.equal(await app.exec('return !!document.querySelector(".container .brand-lockup")'), true);
  } finally {
    second?.kill('SIGKILL');
    await app.close();
  }
});
