// The live view, the global shortcuts and both looks of the page in the real window.
// Screenshots for review land in <build>/screenshots.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { mkdirSync, writeFileSync } from "node:fs";
import { launch, makeProfile, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";

const NUDGES = {
  ask: ["What would make this launch a success for your team?", "Who signs off on the budget?"],
  clarify: ["Is the May date fixed or a target?"],
  next_steps: ["Send the revised deck by Friday", "Share the <b>pilot</b> numbers"],
  answers: [{ q: "How did you handle the migration?", a: "We ran both systems side by side for two weeks." }],
};

// Collects the page's own copies of some events, so a test can wait for them.
function recordEvents(app, names) {
  return app.execAsync(
    `window.__seen = [];
     for (const name of args[0]) await window.__shell.listen(name, (e) => window.__seen.push([e.event, e.payload]));`,
    names,
  );
}
const seen = (app) => app.exec("return window.__seen");

const registered = (app, accelerator) =>
  waitFor(
    async () => (await app.invoke("plugin:global-shortcut|is_registered", { shortcut: accelerator })).value === true,
    {
      what: `${accelerator} to be registered`,
    },
  );

// --clearmodifiers keeps a modifier left down by an earlier key from changing the accelerator.
const key = (combo) => execFileSync("xdotool", ["key", "--clearmodifiers", combo]);

// The shell listens for recording states once it has drawn the home view.
const homeShown = (app) =>
  waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });

async function goLive(app) {
  await homeShown(app);
  await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
  await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), { what: "the live view" });
}

test('"nudges-updated" shows numbered items in the live view', async () => {
  const app = await launch();
  try {
    await goLive(app);
    assert.equal(await app.exec("return getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
    assert.equal(
      await app.exec('return document.querySelector(".overlay-empty-title").textContent'),
      "Listening for openings",
    );
    await sleep(300);
    await app.screenshot(join(SCREENSHOTS, "live-waiting.png"));

    await app.execAsync(`await window.__shell.emit('nudges-updated', args[0]);`, NUDGES);
    await waitFor(() => app.exec('return document.querySelectorAll(".numbered li").length === 6'), {
      what: "six items",
    });
    const sections = await app.exec(`return [...document.querySelectorAll('.overlay-section')].map((s) => [
      s.dataset.section,
      [...s.querySelectorAll('li')].map((li) => li.querySelector('.bullet-index').textContent + ' ' +
        (li.querySelector('.bullet-text') ?? li.querySelector('.answer-body')).textContent),
    ])`);
    assert.deepEqual(sections, [
      ["answers", ["1. Q: How did you handle the migration?A: We ran both systems side by side for two weeks."]],
      ["ask", ["1. What would make this launch a success for your team?", "2. Who signs off on the budget?"]],
      ["clarify", ["1. Is the May date fixed or a target?"]],
      ["next_steps", ["1. Send the revised deck by Friday", "2. Share the <b>pilot</b> numbers"]],
    ]);
    assert.equal(await app.exec('return document.querySelectorAll(".overlay b").length'), 0);
    await sleep(600); // the arrival animation
    await app.screenshot(join(SCREENSHOTS, "live-items.png"));
  } finally {
    await app.close();
  }
});

test("the live view is 560 x 760 and always on top", async () => {
  const app = await launch();
  try {
    await homeShown(app);
    await goLive(app);
    await waitFor(
      async () => {
        const r = await app.rect();
        return r.width === 560 && r.height === 760;
      },
      { what: "the live size" },
    );
    await waitFor(
      async () => (await app.invoke("plugin:window|is_always_on_top", { label: "overlay" })).value === true,
      {
        what: "always on top",
      },
    );
    // X11 window managers keep it above: the live view says nothing of its level, once the page has asked.
    await app.execAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    assert.equal(await app.exec('return document.querySelector(".overlay-not-on-top")'), null);
  } finally {
    await app.close();
  }
});

test('a nudge accelerator pressed anywhere emits "force-nudge-now"', async () => {
  const app = await launch();
  try {
    await homeShown(app);
    await recordEvents(app, ["force-nudge-now"]);
    await registered(app, "CmdOrCtrl+Shift+G"); // the last of the run
    assert.equal((await app.invoke("plugin:global-shortcut|is_registered", { shortcut: "Alt+G" })).value, true);
    key("alt+g");
    await waitFor(async () => (await seen(app)).length > 0, { what: "force-nudge-now" });
    await sleep(300);
    assert.deepEqual(await seen(app), [["force-nudge-now", {}]]);
  } finally {
    await app.close();
  }
});

test("the stop accelerator hides the window and stops both sources, without ending the session", async () => {
  const app = await launch();
  try {
    await homeShown(app);
    await recordEvents(app, ["recording-state"]);
    await app.exec(`localStorage.setItem('quorvelai.session_started_at', '1700000000000')`);
    assert.deepEqual(await app.invoke("start_mic", { deviceId: null }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("start_system_audio"), { ok: true, value: null });
    await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), { what: "the live view" });
    await registered(app, "CmdOrCtrl+Shift+.");

    key("ctrl+shift+period");
    await waitFor(async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value === false, {
      what: "the window to hide",
    });
    await waitFor(
      async () => {
        const off = (await seen(app)).filter(([, p]) => p.state === "off").map(([, p]) => p.source);
        return off.includes("mic") && off.includes("system");
      },
      { what: "both sources off" },
    );
    await waitFor(() => app.exec('return !!document.querySelector(".container")'), { what: "the home view" });
    assert.equal(await app.exec(`return localStorage.getItem('quorvelai.session_started_at')`), "1700000000000");
  } finally {
    await app.close();
  }
});

for (const [look, env, background] of [
  ["light", {}, "rgb(251, 251, 252)"],
  ["dark", { GTK_THEME: "Adwaita:dark" }, "rgb(22, 22, 24)"],
]) {
  test(`the home view follows the ${look} appearance`, async () => {
    const app = await launch({ env });
    try {
      await homeShown(app);
      assert.equal(await app.exec('return matchMedia("(prefers-color-scheme: dark)").matches'), look === "dark");
      assert.equal(await app.exec("return getComputedStyle(document.body).backgroundColor"), background);
      await sleep(300);
      await app.screenshot(join(SCREENSHOTS, `home-${look}.png`));
    } finally {
      await app.close();
    }
  });
}

// The dot's opacity as the window draws it, and whether anything animates it.
const dotLook = (app, selector) =>
  app.exec(
    `const dot = document.querySelector(arguments[0]);
    return dot && [getComputedStyle(dot).opacity, dot.getAnimations().length];`,
    selector,
  );

// Waits until the dot has shown both halves of its pulse, with nothing animating it at either.
async function pulses(app, selector) {
  for (const opacity of ["0.45", "1"])
    await waitFor(
      async () => {
        const [shown, animations] = await dotLook(app, selector);
        assert.equal(animations, 0, `${selector} is animated`);
        return shown === opacity;
      },
      { what: `${selector} at opacity ${opacity}` },
    );
}

test("the recording dot pulses with no animation running, so nothing asks for frames between its changes", async () => {
  const app = await launch();
  try {
    await goLive(app);
    await pulses(app, ".overlay .rec-dot");
    assert.deepEqual(
      await app.exec("return document.getAnimations().map((a) => a.animationName ?? a.constructor.name)"),
      // The waiting panel's glow is the only animation left in the live view.
      ["orb-breathe"],
    );
    await app.exec('document.querySelector("[aria-label=Settings]").click()');
    await homeShown(app);
    await pulses(app, ".container .rec-dot");
  } finally {
    await app.close();
  }
});

test("reduced motion stills the live panel but not the home view's recording dot", async () => {
  // The web view takes its reduced-motion preference from the GTK animation setting.
  const profile = makeProfile();
  mkdirSync(join(profile.config, "gtk-3.0"), { recursive: true });
  writeFileSync(join(profile.config, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=false\n");
  const app = await launch({ profile });
  try {
    assert.equal(await app.exec('return matchMedia("(prefers-reduced-motion: reduce)").matches'), true);
    await goLive(app);
    await app.execAsync(`await window.__shell.emit('screen-analysis-pending', { startedAt: Date.now() });`);
    await waitFor(() => app.exec('return !!document.querySelector(".overlay-spinner")'), { what: "the spinner" });
    const motion = (selector) =>
      app.exec(
        `const s = getComputedStyle(document.querySelector(arguments[0]));
        return [parseFloat(s.animationDuration), s.animationIterationCount];`,
        selector,
      );
    assert.deepEqual(await motion(".overlay-spinner"), [0.00001, "1"]);
    // The live panel's dot stands at full opacity through two whole pulses.
    await app.exec(`window.__dotChanges = 0; window.__watchedFrom = performance.now();
      new MutationObserver(() => window.__dotChanges++)
        .observe(document.querySelector(".overlay .rec-dot"), { attributes: true });`);
    await waitFor(() => app.exec("return performance.now() - window.__watchedFrom > 3000"), {
      what: "two pulses' time",
    });
    assert.equal(await app.exec("return window.__dotChanges"), 0);
    assert.deepEqual(await dotLook(app, ".overlay .rec-dot"), ["1", 0]);

    await app.exec('document.querySelector("[aria-label=Settings]").click()');
    await homeShown(app);
    await pulses(app, ".container .rec-dot");
  } finally {
    await app.close();
  }
});
