// What the page may take from the whole desktop as global shortcuts: combinations no one types as text, a few of
// them. A key typed as text stays with the window the user types into.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { launch, waitFor } from "./lib/app.mjs";

// The page's own, but for F13 and F14: the standard keyboard map gives their key codes to launcher symbols.
const ownShortcuts = [
  "CmdOrCtrl+Shift+/",
  "CmdOrCtrl+Shift+.",
  "Alt+X",
  "CmdOrCtrl+Shift+X",
  "Alt+G",
  "CmdOrCtrl+Shift+G",
];
const register = (app, shortcuts) => app.invoke("plugin:global-shortcut|register", { shortcuts });
const registered = async (app, shortcut) =>
  (await app.invoke("plugin:global-shortcut|is_registered", { shortcut })).value;

test("the page cannot grab keys typed as text, nor more than a few", async () => {
  const app = await launch();
  try {
    await app.execAsync(
      `window.__seen = []; await window.__shell.listen('global-shortcut', (e) => window.__seen.push(e.payload));`,
    );
    // The page's own, registered at its mount.
    for (const s of ownShortcuts) await waitFor(() => registered(app, s), { what: `${s} registered by the page` });

    for (const bare of ["m", "Shift+M", "Space", "Shift+Space", "Return", "7"]) {
      assert.deepEqual(await register(app, ["Ctrl+Alt+M", bare]), {
        ok: false,
        error: `shortcut "${bare}" refused: a global shortcut needs Ctrl, Alt or Super, unless its key is one of F1 to F24`,
      });
      assert.equal(await registered(app, "Ctrl+Alt+M"), false, `beside ${bare}`);
    }

    // Typed into a text field of the window, the keys reach the field.
    await app.exec(
      `[...document.querySelectorAll('button.more-toggle')].find((b) => b.textContent.includes('Settings'))?.click();`,
    );
    await waitFor(
      () =>
        app.exec(
          `const f = document.querySelector('textarea'); if (!f) return false; f.focus(); return document.activeElement === f;`,
        ),
      {
        what: "the profile field focused",
      },
    );
    execFileSync("xdotool", ["type", "--delay", "20", "my Notes"]);
    await waitFor(() => app.exec(`return document.querySelector('textarea').value === 'my Notes'`), {
      what: "the typed text in the field",
    });
    assert.deepEqual(await app.exec("return window.__seen"), []);

    // Sixteen for one page: as many more as fill them fit, the next does not.
    const more = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"]
      .slice(0, 16 - ownShortcuts.length)
      .map((k) => `Ctrl+Alt+${k}`);
    assert.deepEqual(await register(app, more), { ok: true, value: null });
    assert.deepEqual(await register(app, ["Ctrl+Alt+Q"]), {
      ok: false,
      error: 'shortcut "Ctrl+Alt+Q" refused: a page may hold at most 16 global shortcuts',
    });
    assert.equal(await registered(app, "Ctrl+Alt+Q"), false);
  } finally {
    await app.close();
  }
});

test("on the standard keyboard map the window names the keys that work here, and the one it names fires", async () => {
  const app = await launch();
  try {
    // The last of the page's run: the ones before it have had their answer.
    await waitFor(() => registered(app, "CmdOrCtrl+Shift+G"), { what: "the page's shortcuts registered" });
    assert.equal(await registered(app, "F13"), false, "F13 is not on this keyboard");
    assert.equal(await registered(app, "F14"), false, "F14 is not on this keyboard");

    const tutorial = await app.exec(
      `return [...document.querySelectorAll('.tutorial-list li')].map((li) => li.textContent).find((t) => t.startsWith('Shortcuts'))`,
    );
    assert.equal(tutorial, "Shortcuts — Ctrl+Shift+/ toggle overlay · Ctrl+Shift+. panic stop.");

    await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
    await waitFor(() => app.exec('return !!document.querySelector(".overlay-empty-hint")'), { what: "the live view" });
    const hint = await app.exec('return document.querySelector(".overlay-empty-hint").textContent');
    assert.equal(hint, "Alt+X analyzes the shared screen when you need visual context.");
    assert.deepEqual(
      await app.exec(`return ['Generate now', 'Capture screen'].map((l) =>
        document.querySelector('[aria-label="' + l + '"]').getAttribute('data-tip'))`),
      ["Generate a question + answer now (Alt+G · Ctrl+Shift+G)", "Capture screen + analyze (Alt+X · Ctrl+Shift+X)"],
    );

    // The key the hint names starts an analysis (no service session here, so it ends in its error).
    await app.execAsync(
      `window.__pending = 0; await window.__shell.listen('screen-analysis-pending', () => window.__pending++);`,
    );
    execFileSync("xdotool", ["key", "--clearmodifiers", "alt+x"]);
    await waitFor(() => app.exec("return window.__pending === 1"), { what: "the analysis started by Alt+X" });
  } finally {
    await app.close();
  }
});
