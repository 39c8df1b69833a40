// What the page may take from the whole desktop as global shortcuts: combinations no one types as text, a few of
// them. A key typed as text stays with the window the user types into.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { launch, waitFor } from "./lib/app.mjs";

const ownShortcuts = [
  "CmdOrCtrl+Shift+/",
  "CmdOrCtrl+Shift+.",
  "F13",
  "Alt+X",
  "CmdOrCtrl+Shift+X",
  "F14",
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
    // The page's own eight, registered at its mount.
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

    // Sixteen for one page: eight more fit, the next does not.
    const more = ["1", "2", "3", "4", "5", "6", "7", "8"].map((k) => `Ctrl+Alt+${k}`);
    assert.deepEqual(await register(app, more), { ok: true, value: null });
    assert.deepEqual(await register(app, ["Ctrl+Alt+9"]), {
      ok: false,
      error: 'shortcut "Ctrl+Alt+9" refused: a page may hold at most 16 global shortcuts',
    });
    assert.equal(await registered(app, "Ctrl+Alt+9"), false);
  } finally {
    await app.close();
  }
});
