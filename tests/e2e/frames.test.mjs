// Every frame the window shows is exact: after the live view changes (its list cleared, its ages moving, the window
// hidden and shown) the window's own pixels match those of a freshly loaded live view in the same state. Under
// Xvfb there is no compositing manager and GL renders in software, so the web view paints straight into the
// window, the path on which leftovers of earlier frames would stay.
// The pictures are kept in <build>/screenshots/frames-*.png for review.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { launch, makeProfile, pixelsDiffering, pointerAway, SCREENSHOTS, waitFor } from "./lib/app.mjs";

const NUDGES = {
  ask: ["Send notes!", "Who signs off on the budget?"],
  clarify: ["Is the May date fixed or a target?"],
  next_steps: ["Send the revised deck by Friday"],
  answers: [{ q: "How did you handle the migration?", a: "We ran both systems side by side for two weeks." }],
};
const T0 = 1_700_000_000_000;
// Pixels (of 560 x 760) allowed to differ by more than 2 %. Two exact frames of one state differ in a handful; an
// earlier frame left showing through the translucent panel, even faintly, in tens of thousands.
const FUZZ = "2%";
const ALLOWED = 200;

const picture = (name) => join(SCREENSHOTS, `frames-${name}.png`);
const scratch = mkdtempSync(join(tmpdir(), "quorvel-frames-"));

// Animations off (the recording dot, the arrival of items), so a state always looks the same; the page's clock is
// the test's, so the ages it draws are known.
async function start() {
  const profile = makeProfile();
  mkdirSync(join(profile.config, "gtk-3.0"), { recursive: true });
  writeFileSync(join(profile.config, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=false\n");
  const app = await launch({ profile });
  pointerAway();
  await app.exec("window.__clock = { at: arguments[0] }; Date.now = () => window.__clock.at;", T0);
  await waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });
  return app;
}

async function goLive(app) {
  await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
  await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), { what: "the live view" });
}

const setClock = (app, at) => app.exec("window.__clock.at = arguments[0];", at);
const footer = (app) => app.exec('return document.querySelector(".overlay-updated")?.textContent ?? null');
const waiting = (app) => app.exec('return !!document.querySelector(".overlay-waiting")');
const nextFrames = (app) =>
  app.execAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");

// The window's picture once two in a row agree: what a state looks like when drawing is done.
async function settledPicture(app, name) {
  const file = picture(name);
  const previous = join(scratch, `${name}.png`);
  app.windowPicture(previous);
  return waitFor(
    async () => {
      await nextFrames(app);
      app.windowPicture(file);
      const same = pixelsDiffering(previous, file, "0%") === 0;
      if (!same) app.windowPicture(previous);
      return same && file;
    },
    { what: `the picture ${name} to settle`, interval: 100 },
  );
}

// Waits until the window's pixels match `reference`; the last picture stays as `name` for review.
async function matches(app, reference, name) {
  const file = picture(name);
  let differing;
  try {
    await waitFor(
      () => {
        app.windowPicture(file);
        differing = pixelsDiffering(reference, file, FUZZ);
        return differing <= ALLOWED;
      },
      { what: name, interval: 200 },
    );
  } catch {
    assert.fail(`${name}: ${differing} pixels differ from ${reference} (at most ${ALLOWED} may)`);
  }
}

// The list arrives while the page's clock stands at T0, and is first drawn when it stands at T0 + `age`.
async function showNudges(app, age) {
  await setClock(app, T0);
  await app.execAsync(
    `// Listeners run in the order they were added: the view takes the arrival time, then the clock moves on.
     const stop = await window.__shell.listen('nudges-updated', () => {
       window.__clock.at = args[1];
       stop();
     });
     await window.__shell.emit('nudges-updated', args[0]);`,
    NUDGES,
    T0 + age,
  );
  await waitFor(async () => (await footer(app)) === `updated ${Math.round(age / 1000)}s ago`, { what: "the items" });
}

// References: fresh windows, one waiting and one first drawn with its items 12 s old.
let waitingRef, itemsRef;
before(async () => {
  let reference = await start();
  try {
    await settledPicture(reference, "home");
    await goLive(reference);
    waitingRef = await settledPicture(reference, "reference-waiting");
  } finally {
    await reference.close();
  }
  reference = await start();
  try {
    await goLive(reference);
    await showNudges(reference, 12_000);
    itemsRef = await settledPicture(reference, "reference-items-12s");
  } finally {
    await reference.close();
  }
});

const clearList = (app) => app.exec("document.querySelector(\"[aria-label='Clear history']\").click()");

async function setVisible(app, visible) {
  await app.invoke(visible ? "plugin:window|show" : "plugin:window|hide", { label: "overlay" });
  await waitFor(async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value === visible, {
    what: visible ? "the window to show" : "the window to hide",
  });
}

test("ages drawn anew replace the old text entirely", async () => {
  const app = await start();
  try {
    await goLive(app);
    await showNudges(app, 0);
    await settledPicture(app, "items-0s");
    for (const seconds of [5, 12]) {
      await setClock(app, T0 + seconds * 1000);
      await waitFor(async () => (await footer(app)) === `updated ${seconds}s ago`, {
        what: `the ages at ${seconds} s`,
      });
    }
    await matches(app, itemsRef, "items-12s");
  } finally {
    await app.close();
  }
});

test("after Clear nothing of the list, the screen section, the footer or the end button's earlier place stays", async () => {
  const app = await start();
  try {
    await goLive(app);
    await app.execAsync(`await window.__shell.emit('screen-analysis-done', args[0]);`, {
      subject: "A slide with the launch plan",
      answer: "The plan:\n```js\nship(may);\n```\nDates are targets.",
    });
    await waitFor(() => app.exec('return !!document.querySelector(".screen-code")'), { what: "the screen section" });
    await showNudges(app, 12_000);
    await clearList(app);
    await waitFor(() => waiting(app), { what: "the waiting panel" });
    await matches(app, waitingRef, "cleared");

    // Back on the home view (for review: its recording dot pulses even with animations off).
    await showNudges(app, 12_000);
    await app.exec('document.querySelector("[aria-label=Settings]").click()');
    await waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });
    await nextFrames(app);
    app.windowPicture(picture("home-from-live"));
  } finally {
    await app.close();
  }
});

test("hidden and shown, the window shows its state and nothing of earlier frames", async () => {
  const app = await start();
  try {
    await goLive(app);
    await showNudges(app, 12_000);
    await setVisible(app, false);
    await setVisible(app, true);
    await matches(app, itemsRef, "items-hidden-shown");

    // Cleared while hidden.
    await setVisible(app, false);
    await clearList(app);
    await waitFor(() => waiting(app), { what: "the waiting panel" });
    await setVisible(app, true);
    await matches(app, waitingRef, "cleared-hidden-shown");
  } finally {
    await app.close();
  }
});
