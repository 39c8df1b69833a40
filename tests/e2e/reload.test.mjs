// What happens to a running session when the window's document is replaced: the page reloads itself, the shell
// reloads it, or its web process is killed. The session the page was showing goes with the document, so the
// captures stop and the speech link ends before the next page runs; that page shows the home view, registers the
// global shortcuts anew, and its stop shortcut works. And the release build's window offers no browser menu.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BUILD_DIR, launch, makeProfile, profileEnv, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";
import { clickText, deviceRegistered, profileFor, startStandIns } from "./lib/road.mjs";

const STOP = "CmdOrCtrl+Shift+.";

// The capture streams of clients of the sound server (the virtual microphone's own stream belongs to no client):
// the app's microphone and speakers' monitor while it captures.
const sourceOutputs = () =>
  execFileSync("pactl", ["list", "short", "source-outputs"], { encoding: "utf8" })
    .split("\n")
    .filter((l) => l.trim() && l.split("\t")[2] !== "-").length;

// The processes below `root` whose name starts with `name` (the kernel keeps 15 bytes of it).
function processesBelow(root, name) {
  const parent = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const end = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, end));
      parent.set(Number(entry), Number(stat.slice(end + 2).split(" ")[1]));
    } catch {
      /* the process ended meanwhile */
    }
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...names].filter(([pid, n]) => n.startsWith(name.slice(0, 15)) && below(pid)).map(([pid]) => pid);
}

const appPid = (app) => Number(readFileSync(join(app.runDir, "pid"), "utf8"));

const homeShown = (app) =>
  app.exec(`return document.readyState === 'complete' && !!window.__shell && !document.querySelector('.overlay') &&
    [...document.querySelectorAll('.capture-controls button')].some((b) => b.textContent.trim() === 'Start session')`);

// Start as a user does; the consent and the meeting type are asked only the first time.
async function startSession(app) {
  await waitFor(() => clickText(app, ".capture-controls button", "Start session"), { what: "Start session" });
  await waitFor(
    async () => {
      if (await app.exec('return !!document.querySelector(".overlay")')) return true;
      await clickText(app, ".modal button", "I understand — I have the consent I need");
      await clickText(app, ".modal-choice .modal-choice-label", "Team meeting");
      return false;
    },
    { what: "the live view", timeout: 15000 },
  );
}

// Both captures and the listen session are running.
async function sessionRunning(speech) {
  await waitFor(() => sourceOutputs() === 2 && speech.openSessions() === 1, {
    what: "both captures and the listen session",
  }).catch((e) => {
    throw new Error(`${e.message}: ${sourceOutputs()} capture streams, ${speech.openSessions()} listen sessions`);
  });
}

// Nothing is captured any more and nothing reaches the speech service.
async function sessionEnded(speech) {
  await waitFor(() => sourceOutputs() === 0, { what: "both captures stopped" }).catch(() => {});
  assert.equal(sourceOutputs(), 0, execFileSync("pactl", ["list", "source-outputs"], { encoding: "utf8" }));
  await waitFor(() => speech.openSessions() === 0, { what: "the listen session closed" });
  const heard = speech.state.audioBytes;
  const sessions = speech.state.upgrades;
  await sleep(2000); // what could still arrive, would arrive by now
  assert.equal(speech.state.audioBytes, heard, "audio reached the speech service after the page was replaced");
  assert.equal(speech.state.upgrades, sessions, "the link connected again");
}

const windowMapped = (xid) =>
  /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", xid], { encoding: "utf8" }));

// The whole screen, as the user sees it, for review.
function screenshotRoot(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  execFileSync("import", ["-window", "root", join(SCREENSHOTS, name)]);
}

const reloads = [
  ["the page reloads itself", (app) => app.exec("setTimeout(() => location.reload(), 0); return true;")],
  ["the shell reloads the page", (app) => app.request("POST", "/refresh", {})],
];

test("a document that replaces the page during a session ends it; the next page starts clean and its stop key works", async (t) => {
  const standIns = await startStandIns();
  const { speech } = standIns;
  const app = await launch({ env: standIns.env, profile: profileFor(standIns.service), pageConsole: true });
  try {
    // Without the first start's tutorial the Start button lies in view, where a click can reach it.
    await app.exec('localStorage.setItem("quorvelai.tutorial_dismissed", "true")');
    await deviceRegistered(standIns.service);
    for (const [how, reload] of reloads) {
      await t.test(how, async () => {
        await app.invoke("show_overlay");
        await waitFor(() => homeShown(app), { what: "the home view" });
        await startSession(app);
        await sessionRunning(speech);

        await reload(app);
        await waitFor(() => homeShown(app), { what: "the next page at the home view", timeout: 20000 });
        await sessionEnded(speech);
        await app.screenshot(join(SCREENSHOTS, `reload-${how.replaceAll(/\W+/g, "-")}.png`));

        // The next page registers its own shortcuts, and the stop key reaches it.
        await waitFor(
          async () => (await app.invoke("plugin:global-shortcut|is_registered", { shortcut: STOP })).value === true,
          {
            what: "the stop shortcut registered again",
          },
        );
        await startSession(app);
        await sessionRunning(speech);
        execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+shift+period"]);
        await waitFor(() => sourceOutputs() === 0, { what: "the stop shortcut to stop both captures" });
        await waitFor(
          async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value === false,
          {
            what: "the stop shortcut to hide the window",
          },
        );
        // The stop key ends no session: the home view says the capture stopped, and its End session ends it.
        await waitFor(() => clickText(app, ".capture-controls button", "End session"), {
          what: "the home view's End session after the stop",
        });
        await waitFor(() => homeShown(app), { what: "the home view after the end" });
      });
    }

    // The driver's session ends with the web process, so from here the window is driven as a user would: keys,
    // and clicks where the home view had its Start button.
    await t.test("the page's web process is killed", async () => {
      await app.invoke("show_overlay");
      await waitFor(() => homeShown(app), { what: "the home view" });
      const start = await app.exec(`const b = [...document.querySelectorAll('.capture-controls button')]
          .find((e) => e.textContent.trim() === 'Start session');
        const r = b.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, shown: r.bottom <= innerHeight && scrollY === 0 };`);
      assert.ok(start.shown, "the Start button in view at the top of the page");
      const xid = app.xid();
      const registered = () =>
        (app.stdout() + app.stderr()).split("\n").filter((l) => l.includes(`[shortcuts] registered Alt+X`)).length;
      const pagesBefore = registered();
      await startSession(app);
      await sessionRunning(speech);

      const pids = processesBelow(appPid(app), "WebKitWebProcess");
      assert.ok(pids.length > 0, "the web process of the page");
      for (const pid of pids) process.kill(pid, "SIGKILL");
      await sessionEnded(speech);
      // A new page: its shell mounted and registered the shortcuts once more.
      await waitFor(() => registered() > pagesBefore, { what: "the page loaded again", timeout: 20000 }).catch((e) => {
        throw new Error(`${e.message}\n${app.stdout().slice(-3000)}\n${app.stderr().slice(-3000)}`);
      });
      await sleep(500); // its first frames are drawn
      screenshotRoot("reload-web-process-killed.png");

      // The home view is what the window shows: its Start button starts a session, and the stop key ends it.
      execFileSync("xdotool", [
        "mousemove",
        "--window",
        xid,
        String(Math.round(start.x)),
        String(Math.round(start.y)),
        "click",
        "1",
      ]);
      await sessionRunning(speech);
      execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+shift+period"]);
      await waitFor(() => sourceOutputs() === 0, { what: "the stop shortcut to stop both captures" });
      await waitFor(() => !windowMapped(xid), { what: "the stop shortcut to hide the window" });
      // And the toggle key brings it back.
      execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+shift+slash"]);
      await waitFor(() => windowMapped(xid), { what: "the toggle shortcut to show the window" });
    });
  } finally {
    await app.close();
    await standIns.close();
  }
});

// Menus and tooltips are override-redirect windows of the root; those mapped now.
function popupsShown() {
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)]
    .map((m) => m[1])
    .filter((id) => {
      try {
        const info = execFileSync("xwininfo", ["-id", id], { encoding: "utf8" });
        return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info);
      } catch {
        return false; // gone meanwhile
      }
    });
}

const sizeOf = (id) => {
  const info = execFileSync("xwininfo", ["-id", id], { encoding: "utf8" });
  return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
};

// The labelled entries of a menu, read from its picture: each label is a band of rows holding pixels that stand
// out from the menu's background (the menu's frame and a separator's line are thinner than any label). Each entry
// answers where its label's ink begins and ends across, so that two entries with the same label compare equal.
function entriesOf(id) {
  const { width, height } = sizeOf(id);
  const gray = execFileSync("import", ["-window", id, "-colorspace", "Gray", "-depth", "8", "gray:-"]);
  assert.equal(gray.length, width * height, "the menu's picture");
  const counts = new Map();
  for (const v of gray) counts.set(v, (counts.get(v) ?? 0) + 1);
  const background = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const frame = 3; // the frame and its shadow, left and right
  const ink = (y) => {
    let left = -1;
    let right = -1;
    for (let x = frame; x < width - frame; x++) {
      if (Math.abs(gray[y * width + x] - background) <= 48) continue;
      if (left < 0) left = x;
      right = x;
    }
    return left < 0 ? null : { left, right };
  };
  const entries = [];
  let band = null;
  for (let y = 0; y <= height; y++) {
    const row = y < height ? ink(y) : null;
    if (row) {
      band = band
        ? { rows: band.rows + 1, left: Math.min(band.left, row.left), right: Math.max(band.right, row.right) }
        : { rows: 1, ...row };
      continue;
    }
    if (band && band.rows >= 4) entries.push({ left: band.left, width: band.right - band.left + 1 });
    band = null;
  }
  return entries;
}

// Right-clicks and waits for a menu; answers its height in pixels, which grows with its entries.
async function menuAt(xid, x, y, what) {
  const before = popupsShown();
  rightClick(xid, x, y);
  const [menu] = await waitFor(
    () => {
      const added = popupsShown().filter((id) => !before.includes(id));
      return added.length ? added : null;
    },
    { what },
  );
  // Read once drawn: two pictures alike, with entries in them.
  let last = "";
  const entries = await waitFor(
    () => {
      const now = entriesOf(menu);
      const same = JSON.stringify(now) === last;
      last = JSON.stringify(now);
      return same && now.length > 0 ? now : null;
    },
    { what: `${what} drawn` },
  );
  return { menu, height: sizeOf(menu).height, entries, close: () => closeMenu(before.length) };
}

async function closeMenu(count) {
  execFileSync("xdotool", ["key", "Escape"]);
  await waitFor(() => popupsShown().length === count, { what: "the menu to close" });
}

function rightClick(xid, x, y) {
  execFileSync("xdotool", ["mousemove", "--window", xid, String(Math.round(x)), String(Math.round(y)), "click", "3"]);
}

// The release build starts outside the driver; its page writes to the console once its shell has mounted.
async function launchRelease(profile) {
  const release = join(BUILD_DIR, "quorvelai");
  // The service at a closed local port; the update feed built into the release build has a name no setting moves,
  // whose lookup the test services refuse: the release build's lookups go to a log of its own, as the benchmark's do.
  const data = join(profile.data, "ai.quorvel.app");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "keys.json"), JSON.stringify({ backend_url: "http://127.0.0.1:9", device_token: "" }));
  const child = spawn(release, [], {
    cwd: profile.home,
    env: {
      ...process.env,
      ...profileEnv(profile),
      QUORVEL_PAGE_CONSOLE: "1",
      QUORVEL_NAME_LOG: join(profile.home, "release-host-names.log"),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  await waitFor(() => out.includes("[shortcuts] registered"), {
    what: "the release build to draw its page",
    timeout: 20000,
  });
  const xid = await waitFor(
    () => {
      try {
        const ids = execFileSync("xdotool", ["search", "--pid", String(child.pid), "--name", "^Quorvel AI$"], {
          encoding: "utf8",
        });
        return ids.trim().split("\n")[0];
      } catch {
        return null;
      }
    },
    { what: "the release window" },
  );
  return { child, xid };
}

test("the window offers no browser menu: editing in text fields, and the inspector only where the build has one", async (t) => {
  // A spot of plain text in the home view, and the profile text field, found in the automation build, whose page
  // and window size are the release build's.
  const app = await launch();
  let spot;
  let latency;
  try {
    const xid = app.xid();
    spot = await app.exec(`const h = document.querySelector('.container h1, .container h2');
      const r = h.getBoundingClientRect(); return { x: r.left + 4, y: r.top + r.height / 2 };`);
    assert.equal(
      await app.exec(
        'const e = document.elementFromPoint(arguments[0], arguments[1]); return !!e.closest("input, textarea, [contenteditable], a, button, [title]");',
        spot.x,
        spot.y,
      ),
      false,
    );

    let inspectorOnly;
    let inspectorEntry;
    await t.test("automation build: plain text gets the inspector alone", async () => {
      const started = Date.now();
      const menu = await menuAt(xid, spot.x, spot.y, "the menu with the inspector");
      latency = Date.now() - started;
      inspectorOnly = menu.height;
      [inspectorEntry] = menu.entries;
      screenshotRoot("menu-automation-text.png");
      await menu.close();
      assert.equal(menu.entries.length, 1, `entries of the menu over plain text: ${JSON.stringify(menu.entries)}`);
    });

    await t.test("a text field keeps cut, copy and paste", async () => {
      await app.exec(
        `[...document.querySelectorAll('button.more-toggle')].find((b) => b.textContent.includes('Settings'))?.click();`,
      );
      const field = await waitFor(
        () =>
          app.exec(`const f = document.querySelector('.settings-card textarea, textarea');
        if (!f) return null; f.scrollIntoView({ block: 'center' }); f.focus();
        const r = f.getBoundingClientRect(); return { x: r.left + 10, y: r.top + r.height / 2 };`),
        { what: "a text field" },
      );
      const menu = await menuAt(xid, field.x, field.y, "the editing menu");
      screenshotRoot("menu-text-field.png");
      // Five editing entries and a separator above the inspector's.
      assert.ok(menu.height > 4 * inspectorOnly, `editing menu ${menu.height} px, inspector alone ${inspectorOnly} px`);
      await menu.close();
      assert.equal(menu.entries.length, 6, `entries of the editing menu: ${JSON.stringify(menu.entries)}`);
      assert.deepEqual(
        inspectorEntry,
        menu.entries[5],
        "the entry over plain text is the editing menu's last, the inspector",
      );
    });
  } finally {
    await app.close();
  }

  await t.test("release build: a right-click on the page opens no menu", async () => {
    const release = await launchRelease(makeProfile());
    try {
      const before = popupsShown().length;
      rightClick(release.xid, spot.x, spot.y);
      // The automation build showed its menu after `latency`; nothing may come in many times that.
      const watch = Date.now() + Math.max(3000, 5 * latency);
      while (Date.now() < watch) {
        assert.equal(popupsShown().length, before, "a menu opened");
        await sleep(100);
      }
      screenshotRoot("menu-release-none.png");
    } finally {
      release.child.kill("SIGKILL");
    }
  });
});
