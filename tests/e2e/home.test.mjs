// The home view in the real window: its size, the protection alerts and the visibility chip through the core's
// protection commands, the tutorial choice kept across a restart, and the switch to the live view and back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, makeProfile, SCREENSHOTS, waitFor } from './lib/app.mjs';

const homeShown = (app) => app.exec('return !!document.querySelector(".container .brand-lockup")');
const alerts = (app) => app.exec('return [...document.querySelectorAll(".alert-card")].map((a) => a.className)');
const chip = (app) =>
  app.exec(`const c = document.querySelector(".visibility-chip");
    return { text: c.textContent, warn: c.classList.contains("warn"), title: c.title };`);

async function quit(app) {
  await Promise.race([app.invoke('quit_app'), new Promise((r) => setTimeout(r, 3000))]).catch(() => {});
  await app.waitExit();
}

test('the home view opens at 640 x 760 with the danger alert, and the chip switches demo mode on', async (t) => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: 'the home view' });
    const rect = await app.rect();
    assert.deepEqual([rect.width, rect.height], [640, 760]);
    const footer = await waitFor(
      async () => {
        const text = await app.exec('return document.querySelector(".footer .dim").textContent');
        return text.includes('…') ? null : text;
      },
      { what: 'the version line', timeout: 30000 },
    );
    assert.match(footer, /^v\d+\.\d+\.\d+ · \S+ \d+\.\d+\.\d+ · \S/);
    await app.screenshot(join(SCREENSHOTS, 'home.png'));

    const probe = await app.invoke('screen_protection_status');
    if (!probe.ok && probe.error === 'Command screen_protection_status not found') {
      t.skip('this build has no protection commands yet');
      return;
    }

    // Capture protection cannot be switched on under this X server, so the core reports it off.
    await waitFor(async () => (await alerts(app)).includes('card alert-card alert-danger'), { what: 'the danger alert' });
    assert.deepEqual(await alerts(app), ['card alert-card alert-danger']);
    assert.deepEqual(await chip(app), {
      text: 'Invisible in recordings',
      warn: false,
      title: 'Quorvel is invisible in screen shares and recordings. Click to make it visible (for filming demos).',
    });
    await app.screenshot(join(SCREENSHOTS, 'home-protection-off.png'));

    await app.exec('document.querySelector(".visibility-chip").click()');
    await waitFor(async () => (await chip(app)).text === 'Visible in recordings', { what: 'the chip to turn' });
    assert.deepEqual(await chip(app), {
      text: 'Visible in recordings',
      warn: true,
      title: 'Quorvel is visible in screen recordings. Click to make it invisible.',
    });
    assert.deepEqual(await alerts(app), ['card alert-card alert-accent']);
    const status = await app.invoke('screen_protection_status');
    assert.deepEqual(status, { ok: true, value: { overlay: false, main: false, demo: true } });
    await app.screenshot(join(SCREENSHOTS, 'home-demo.png'));
  } finally {
    await app.close();
  }
});

test("the tutorial's Got it survives a restart", async () => {
  const profile = makeProfile();
  const first = await launch({ profile });
  try {
    await waitFor(() => homeShown(first), { what: 'the home view' });
    const tutorialShown = (app) =>
      app.exec('return [...document.querySelectorAll("h2")].some((h) => h.textContent === "How Quorvel works")');
    assert.equal(await tutorialShown(first), true);
    await first.exec(
      'return [...document.querySelectorAll("button")].find((b) => b.textContent === "Got it").click()',
    );
    assert.equal(await tutorialShown(first), false);
    await quit(first);
  } finally {
    await first.close();
  }

  const second = await launch({ profile });
  try {
    await waitFor(() => homeShown(second), { what: 'the home view after the restart' });
    assert.equal(await second.exec('return localStorage.getItem("quorvelai.tutorial_dismissed")'), 'true');
    assert.equal(
      await second.exec('return [...document.querySelectorAll("h2")].some((h) => h.textContent === "How Quorvel works")'),
      false,
    );
  } finally {
    await second.close();
  }
});

// The window level is not checked here: without a window manager under Xvfb nothing reports it.
test('a capture source going on switches to the live view at 560 x 760, and back when it goes off', async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: 'the home view' });
    const recordingState = (state) =>
      app.execAsync('await window.__shell.emit("recording-state", { source: "mic", state: args[0] });', state);

    await recordingState('on');
    await waitFor(async () => (await app.exec('return !!document.querySelector(".overlay")')) && !(await homeShown(app)), {
      what: 'the live view',
    });
    await waitFor(async () => {
      const r = await app.rect();
      return r.width === 560 && r.height === 760;
    }, { what: 'the live size' });

    await recordingState('off');
    await waitFor(() => homeShown(app), { what: 'the home view again' });
    await waitFor(async () => {
      const r = await app.rect();
      return r.width === 640 && r.height === 760;
    }, { what: 'the home size' });
  } finally {
    await app.close();
  }
});
