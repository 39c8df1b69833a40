// Global shortcuts on a Wayland desktop, where the application cannot grab keys itself: they are bound through the
// desktop's GlobalShortcuts portal (the real frontend, with the stand-in backend of tests/standins/portal, which binds
// each shortcut at its preferred trigger and presses one when asked), for a native Wayland window and for one on the
// compositor's Xwayland alike. Where the desktop's portal has no global shortcuts, the window says so and names no key.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, SCREENSHOTS, waitFor } from "../e2e/lib/app.mjs";

if (!process.env.WAYLAND_DISPLAY || !process.env.SWAYSOCK)
  throw new Error("run under scripts/with-services scripts/with-wayland");

const STANDIN = [
  "--session",
  "--dest",
  "org.freedesktop.impl.portal.desktop.standin",
  "--object-path",
  "/org/freedesktop/portal/desktop",
];
const standin = (method, ...args) =>
  execFileSync("gdbus", ["call", ...STANDIN, "--method", `org.quorvel.StandIn.GlobalShortcuts.${method}`, ...args], {
    encoding: "utf8",
  });
// The shortcuts the desktop holds for the open sessions, as [id, trigger].
const bound = () => [...standin("Bound").matchAll(/\('([^']*)', '([^']*)'\)/g)].map((m) => [m[1], m[2]]);
const press = (trigger) => standin("Press", trigger);

const visible = async (app) => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value;
const tutorialLine = (app) =>
  app.exec(
    `return [...document.querySelectorAll('.tutorial-list li')].map((li) => li.textContent).find((t) => t.startsWith('Shortcuts'))`,
  );

const EVERY_SHORTCUT = [
  ["CmdOrCtrl+Shift+/", "CTRL+SHIFT+slash"],
  ["CmdOrCtrl+Shift+.", "CTRL+SHIFT+period"],
  ["F13", "F13"],
  ["Alt+X", "ALT+x"],
  ["CmdOrCtrl+Shift+X", "CTRL+SHIFT+x"],
  ["F14", "F14"],
  ["Alt+G", "ALT+g"],
  ["CmdOrCtrl+Shift+G", "CTRL+SHIFT+g"],
];

for (const [how, env] of [
  ["a native Wayland window", {}],
  ["a window on the compositor's Xwayland", { GDK_BACKEND: "x11" }],
]) {
  test(`${how}: the shortcuts bind through the desktop's portal and fire from there, the panic stop too`, async (t) => {
    await waitFor(() => bound().length === 0, { what: "the sessions of earlier windows closed" });
    const app = await launch({ env });
    t.after(() => app.close());
    await waitFor(() => bound().length === EVERY_SHORTCUT.length, {
      what: "the page's shortcuts bound by the desktop",
    });
    assert.deepEqual(bound(), EVERY_SHORTCUT);
    assert.equal((await app.invoke("plugin:global-shortcut|is_available")).value, true);
    await waitFor(
      async () => (await tutorialLine(app)) === "Shortcuts — Ctrl+Shift+/ toggle overlay · Ctrl+Shift+. panic stop.",
      { what: "the home view naming the two keys" },
    );

    press("CTRL+SHIFT+slash");
    await waitFor(async () => (await visible(app)) === false, { what: "the toggle key hiding the window" });
    press("CTRL+SHIFT+slash");
    await waitFor(() => visible(app), { what: "the toggle key showing the window again" });

    // The panic stop, while both sources record.
    await app.execAsync(
      `window.__off = []; await window.__shell.listen('recording-state', (e) => { if (e.payload.state === 'off') window.__off.push(e.payload.source); });`,
    );
    assert.deepEqual(await app.invoke("start_mic", { deviceId: null }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("start_system_audio"), { ok: true, value: null });
    await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), { what: "the live view" });
    assert.equal(
      await app.exec('return document.querySelector(".overlay-empty-hint").textContent'),
      "F13 analyzes the shared screen when you need visual context.",
    );
    press("CTRL+SHIFT+period");
    await waitFor(async () => (await visible(app)) === false, { what: "the stop key hiding the window" });
    await waitFor(
      async () => {
        const off = await app.exec("return window.__off");
        return off.includes("mic") && off.includes("system");
      },
      { what: "both sources off" },
    );
  });
}

test("a page that reloads binds its shortcuts again, and its keys fire", async (t) => {
  await waitFor(() => bound().length === 0, { what: "the sessions of earlier windows closed" });
  const app = await launch();
  t.after(() => app.close());
  await waitFor(() => bound().length === EVERY_SHORTCUT.length, { what: "the first page's shortcuts bound" });
  await app.exec("window.__first = true; setTimeout(() => location.reload(), 0); return true;");
  await waitFor(
    async () => {
      try {
        return await app.exec("return !window.__first && document.readyState === 'complete' && !!window.__shell");
      } catch {
        return false; // between the two documents
      }
    },
    { what: "the page loaded again" },
  );
  // The new page's own registrations came through: it names the keys again.
  await waitFor(
    async () => (await tutorialLine(app)) === "Shortcuts — Ctrl+Shift+/ toggle overlay · Ctrl+Shift+. panic stop.",
    { what: "the new page naming the two keys" },
  );
  await waitFor(() => bound().length === EVERY_SHORTCUT.length, { what: "the new page's shortcuts bound" });
  assert.deepEqual(bound(), EVERY_SHORTCUT);
  press("CTRL+SHIFT+slash");
  await waitFor(async () => (await visible(app)) === false, { what: "the new page's toggle key hiding the window" });
});

test("a shortcut the desktop does not bind is not named, and the ones bound before it stay bound", async (t) => {
  await waitFor(() => bound().length === 0, { what: "the sessions of earlier windows closed" });
  standin("Refuse", "['ALT+x']");
  t.after(() => standin("Refuse", "@as []"));
  const app = await launch();
  t.after(() => app.close());
  const rest = EVERY_SHORTCUT.filter(([id]) => id !== "Alt+X");
  await waitFor(() => bound().length === rest.length, { what: "the page's other shortcuts bound" });
  assert.deepEqual(bound(), rest);
  assert.equal((await app.invoke("plugin:global-shortcut|is_registered", { shortcut: "Alt+X" })).value, false);
  await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
  await waitFor(
    async () =>
      (await app.exec(`return document.querySelector('[aria-label="Capture screen"]')?.getAttribute('data-tip')`)) ===
      "Capture screen + analyze (F13 · Ctrl+Shift+X)",
    { what: "the capture tip without Alt+X" },
  );
});

// A session bus with the real portal frontend and no backend for global shortcuts: the desktop of a session whose
// portal lacks them (as GNOME's did before its version 48). Answers the bus's address.
async function busWithoutGlobalShortcuts(t) {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-bare-portal-"));
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${dir}/bus`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  t.after(() => {
    bus.kill();
    rmSync(dir, { recursive: true, force: true });
  });
  await new Promise((resolve) => bus.stdout.once("data", resolve));
  const address = `unix:path=${dir}/bus`;
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_DESKTOP_PORTAL_DIR: join(dir, "portals") };
  execFileSync("mkdir", ["-p", join(dir, "portals")]);
  const portal = spawn("/usr/libexec/xdg-desktop-portal", [], { env, stdio: "ignore" });
  t.after(() => portal.kill());
  await waitFor(
    () => {
      try {
        const names = execFileSync(
          "gdbus",
          [
            "call",
            "--address",
            address,
            "--dest",
            "org.freedesktop.DBus",
            "--object-path",
            "/org/freedesktop/DBus",
          ].concat(["--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.portal.Desktop"]),
          { encoding: "utf8" },
        );
        return names.includes("true");
      } catch {
        return false;
      }
    },
    { what: "the portal frontend on its own bus" },
  );
  return address;
}

test("where the desktop's portal has no global shortcuts, the window says so and names no key", async (t) => {
  const address = await busWithoutGlobalShortcuts(t);
  const app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: address } });
  t.after(() => app.close());
  await waitFor(
    async () =>
      (await tutorialLine(app)) ===
      "Shortcuts — Global shortcuts are not available on this desktop — use the buttons in the window.",
    { what: "the home view saying so" },
  );
  await app.screenshot(join(SCREENSHOTS, "wayland-no-global-shortcuts.png"));
  assert.equal((await app.invoke("plugin:global-shortcut|is_available")).value, false);
  assert.equal(
    (await app.invoke("plugin:global-shortcut|is_registered", { shortcut: "CmdOrCtrl+Shift+/" })).value,
    false,
  );
  assert.deepEqual(await app.invoke("plugin:global-shortcut|register", { shortcuts: ["Ctrl+Alt+Q"] }), {
    ok: false,
    error: "global shortcuts are not available on this desktop",
  });

  await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
  await waitFor(() => app.exec('return !!document.querySelector(".overlay-empty-hint")'), { what: "the live view" });
  assert.equal(
    await app.exec('return document.querySelector(".overlay-empty-hint").textContent'),
    "The camera button analyzes the shared screen when you need visual context.",
  );
  assert.deepEqual(
    await app.exec(`return ['Generate now', 'Capture screen', 'Hide overlay'].map((l) =>
      document.querySelector('[aria-label="' + l + '"]').getAttribute('data-tip'))`),
    ["Generate a question + answer now", "Capture screen + analyze", "Hide overlay"],
  );
});
