// The home view in the real window: its size, the protection alerts and the visibility chip through the core's
// protection commands, the tutorial choice kept across a restart, and the switch to the live view and back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { launch, makeProfile, pointerAway, SCREENSHOTS, waitFor } from "./lib/app.mjs";

const homeShown = (app) => app.exec('return !!document.querySelector(".container .brand-lockup")');
const alerts = (app) => app.exec('return [...document.querySelectorAll(".alert-card")].map((a) => a.className)');
const chip = (app) =>
  app.exec(`const c = document.querySelector(".visibility-chip");
    return { text: c.textContent, warn: c.classList.contains("warn"), tip: c.dataset.tip };`);
// What the chip is to the keyboard and to assistive technology, and how it looks under the pointer.
const chipKind = (app) =>
  app.exec(`const c = document.querySelector(".visibility-chip");
    return { tag: c.tagName, role: c.getAttribute("role"), tabIndex: c.tabIndex, label: c.getAttribute("aria-label") };`);
const chipFace = (app) =>
  app.exec(`const c = document.querySelector(".visibility-chip");
    const s = getComputedStyle(c);
    return {
      hovered: c.matches(":hover"),
      settled: c.getAnimations({ subtree: true }).length === 0, // its tip's fade-in included
      cursor: s.cursor,
      filter: s.filter,
      shadow: s.boxShadow,
      background: s.backgroundColor,
    };`);

async function quit(app) {
  await Promise.race([app.invoke("quit_app"), new Promise((r) => setTimeout(r, 3000))]).catch(() => {});
  await app.waitExit();
}

test("the home view opens at 640 x 760, says the window shows in screen shares, and the chip switches nothing", async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: "the home view" });
    const rect = await app.rect();
    assert.deepEqual([rect.width, rect.height], [640, 760]);
    const footer = await waitFor(
      async () => {
        const text = await app.exec('return document.querySelector(".footer .dim").textContent');
        return text.includes("…") ? null : text;
      },
      { what: "the version line", timeout: 30000 },
    );
    assert.match(footer, /^v\d+\.\d+\.\d+ · \S+ \d+\.\d+\.\d+ · \S/);
    await app.screenshot(join(SCREENSHOTS, "home.png"));

    // No window can be kept out of captures under this X server: the core says so, and so does every text.
    await waitFor(async () => (await chip(app)).warn, { what: "the chip in its warning style" });
    assert.deepEqual(await alerts(app), ["card alert-card alert-danger"]);
    assert.deepEqual(await chip(app), {
      text: "Visible in recordings",
      warn: true,
      tip: "This desktop cannot hide windows from screen shares: Quorvel is visible in screen shares, screenshots and recordings.",
    });
    await app.exec(
      '[...document.querySelectorAll("button.more-toggle")].find((b) => b.textContent.includes("Settings")).click()',
    );
    await waitFor(
      () => app.exec('return [...document.querySelectorAll("h2")].some((h) => h.textContent === "Shortcuts")'),
      {
        what: "the Shortcuts card",
      },
    );
    const shown = await app.exec(
      'return [document.body.innerText, ...[...document.querySelectorAll("[data-tip]")].map((e) => e.dataset.tip)].join("\\n")',
    );
    assert.doesNotMatch(shown, /invisible|hidden from|stay hidden|macOS|⌘|⌥/i);
    await app.screenshot(join(SCREENSHOTS, "home-protection-off.png"));
    await app.exec('document.querySelector(".footer").scrollIntoView()');
    await app.execAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    await app.screenshot(join(SCREENSHOTS, "home-shortcuts.png"));

    // The chip has nothing to switch: a status, not a button, with no tab stop and no hover face.
    assert.deepEqual(await chipKind(app), {
      tag: "SPAN",
      role: "status",
      tabIndex: -1,
      label: "Visible in recordings",
    });
    const still = await chipFace(app);
    assert.equal(still.hovered, false);
    await app.exec('document.querySelector(".visibility-chip").scrollIntoView({ block: "center" })');
    const [win, box] = [
      await app.rect(),
      await app.exec('return document.querySelector(".visibility-chip").getBoundingClientRect().toJSON()'),
    ];
    try {
      execFileSync("xdotool", [
        "mousemove",
        String(Math.round(win.x + box.x + box.width / 2)),
        String(Math.round(win.y + box.y + box.height / 2)),
      ]);
      const hovered = await waitFor(
        async () => {
          const face = await chipFace(app);
          return face.hovered && face.settled && face;
        },
        { what: "the pointer over the chip, its face settled" },
      );
      assert.deepEqual(hovered, { ...still, hovered: true, cursor: "default" });
      app.windowPicture(join(SCREENSHOTS, "home-visibility-status-hover.png"));
    } finally {
      pointerAway();
    }
    // A click does nothing either: the command that follows it sees demo mode still off.
    await app.exec('document.querySelector(".visibility-chip").click()');
    const status = await app.invoke("screen_protection_status");
    assert.deepEqual(status, { ok: true, value: { overlay: false, main: false, demo: false, unavailable: true } });
  } finally {
    await app.close();
  }
});

test("the tutorial's ✨ and 📷 are drawn by a colour font, not as missing-glyph boxes", async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: "the home view" });
    const tutorial = await app.exec('return document.querySelector(".tutorial-list").textContent');
    // Drawn in black with the page's own font stack: only a colour glyph leaves coloured pixels.
    const coloured = await app.exec(`
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const ctx = canvas.getContext('2d');
      const count = (glyph) => {
        ctx.clearRect(0, 0, 64, 64);
        ctx.fillStyle = '#000';
        ctx.font = '40px ' + getComputedStyle(document.body).fontFamily;
        ctx.fillText(glyph, 4, 48);
        const px = ctx.getImageData(0, 0, 64, 64).data;
        let n = 0;
        for (let i = 0; i < px.length; i += 4) {
          if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) n++;
        }
        return n;
      };
      return { sparkles: count('✨'), camera: count('📷') };`);
    for (const glyph of ["✨", "📷"]) assert.ok(tutorial.includes(glyph), glyph);
    assert.ok(coloured.sparkles > 40 && coloured.camera > 40, JSON.stringify(coloured));
  } finally {
    await app.close();
  }
});

test("the tutorial's Got it survives a restart", async () => {
  const profile = makeProfile();
  const first = await launch({ profile });
  try {
    await waitFor(() => homeShown(first), { what: "the home view" });
    const tutorialShown = (app) =>
      app.exec('return [...document.querySelectorAll("h2")].some((h) => h.textContent === "How Quorvel works")');
    assert.equal(await tutorialShown(first), true);
    await first.exec('return [...document.querySelectorAll("button")].find((b) => b.textContent === "Got it").click()');
    assert.equal(await tutorialShown(first), false);
    await quit(first);
  } finally {
    await first.close();
  }

  const second = await launch({ profile });
  try {
    await waitFor(() => homeShown(second), { what: "the home view after the restart" });
    assert.equal(await second.exec('return localStorage.getItem("quorvelai.tutorial_dismissed")'), "true");
    assert.equal(
      await second.exec(
        'return [...document.querySelectorAll("h2")].some((h) => h.textContent === "How Quorvel works")',
      ),
      false,
    );
  } finally {
    await second.close();
  }
});

// The window level is not checked here: without a window manager under Xvfb nothing reports it.
test("a capture source going on switches to the live view at 560 x 760, and back when it goes off", async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: "the home view" });
    const recordingState = (state) =>
      app.execAsync('await window.__shell.emit("recording-state", { source: "mic", state: args[0] });', state);

    await recordingState("on");
    await waitFor(
      async () => (await app.exec('return !!document.querySelector(".overlay")')) && !(await homeShown(app)),
      {
        what: "the live view",
      },
    );
    await waitFor(
      async () => {
        const r = await app.rect();
        return r.width === 560 && r.height === 760;
      },
      { what: "the live size" },
    );

    await recordingState("off");
    await waitFor(() => homeShown(app), { what: "the home view again" });
    await waitFor(
      async () => {
        const r = await app.rect();
        return r.width === 640 && r.height === 760;
      },
      { what: "the home size" },
    );
  } finally {
    await app.close();
  }
});

test("the meters rise with each level and a transition draws their fall: the page asks for no frames", async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: "the home view" });
    const meter = (label) =>
      app.exec(
        `const m = document.querySelector('[role=meter][aria-label="' + arguments[0] + '"]');
        const fill = m.firstElementChild;
        return {
          value: m.getAttribute("aria-valuenow"),
          width: parseFloat(getComputedStyle(fill).width),
          falling: fill.getAnimations().some((a) => a.transitionProperty === "width" && a.playState === "running"),
        };`,
        label,
      );
    // Every frame the page asks for from here on is counted; the meters must ask for none.
    await app.exec(`window.__frames = 0;
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => { window.__frames++; return ask(cb); };`);
    // Half a second of levels as the core sends them, both sources in one event every 50 ms.
    await app.execAsync(`for (let i = 0; i < 10; i++) {
        await window.__shell.emit('audio-level', { levels: [
          { rms: 0.1, source: 'mic', sample_rate: 48000 },
          { rms: 0.2, source: 'system', sample_rate: 48000 },
        ] });
        await new Promise((r) => setTimeout(r, 50));
      }`);
    const mic = await waitFor(
      async () => {
        const m = await meter("Microphone level");
        return m.falling && m;
      },
      { what: "the microphone meter's fall" },
    );
    assert.equal(await app.exec("return window.__frames"), 0);
    assert.equal(mic.value, "40");
    assert.ok(mic.width > 0 && mic.width <= 80, `the bar of 200 px stands at ${mic.width} px`);
    // The fall runs on without the page: the bar shrinks while no level comes, down to nothing.
    await waitFor(async () => (await meter("Microphone level")).width < mic.width, { what: "the bar to shrink" });
    await waitFor(
      async () => {
        const [m, s] = [await meter("Microphone level"), await meter("System audio level")];
        return m.value === "0" && s.value === "0" && m.width === 0 && s.width === 0;
      },
      { what: "both meters at rest" },
    );
    assert.equal(await app.exec("return window.__frames"), 0);
  } finally {
    await app.close();
  }
});

test("the page's text and code are set in families this desktop has, named first", async () => {
  const app = await launch();
  try {
    await waitFor(() => homeShown(app), { what: "the home view" });
    const installed = new Set(
      execFileSync("fc-list", [":", "family"], { encoding: "utf8" })
        .split("\n")
        .flatMap((line) => line.split(","))
        .map((f) => f.trim()),
    );
    const firsts = await app.exec(`const code = document.createElement('code');
      document.body.append(code);
      const first = (el) => getComputedStyle(el).fontFamily.split(',')[0].trim().replace(/^"|"$/g, '');
      const out = [first(document.body), first(code)];
      code.remove();
      return out;`);
    // A family that is not installed costs fontconfig a search for a substitute before the first paint.
    for (const family of firsts) assert.ok(installed.has(family), `${family} is not installed`);
  } finally {
    await app.close();
  }
});
