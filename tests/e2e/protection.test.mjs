// Capture protection and the settings commands in the real window. On X11 no window can be kept out of captures,
// so the app must say so at start-up, report protection as off and not available, and never keep the window hidden
// for want of it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile, waitFor } from "./lib/app.mjs";

const X11_REFUSAL = "the X11 display server cannot exclude windows from screen capture";

test("start-up reports the protection failure and the status answers protection off and not available", async () => {
  const app = await launch();
  try {
    await waitFor(() => app.stderr().includes("CONTENT-PROTECTION FAILED"), { what: "the protection line" });
    const lines = app
      .stderr()
      .split("\n")
      .filter((l) => l.startsWith("CONTENT-PROTECTION"));
    assert.deepEqual(lines, [`CONTENT-PROTECTION FAILED for overlay: ${X11_REFUSAL}`]);
    assert.ok(!app.stdout().includes("hidden from screen capture."), app.stdout());

    const status = await app.invoke("screen_protection_status");
    assert.deepEqual(status, { ok: true, value: { overlay: false, main: false, demo: false, unavailable: true } });

    // Nothing can protect the window here, so showing it is not refused.
    assert.deepEqual(await app.invoke("show_overlay"), { ok: true, value: null });

    // Demo mode needs protection off, which works everywhere; its event reaches the page.
    const demo = await app.execAsync(`
      const got = new Promise((resolve) => window.__shell.listen('screen-protection', (e) => resolve(e.payload)));
      const reply = await window.__shell.invoke('set_demo_visibility', { visible: true });
      return { reply, event: await got };`);
    assert.deepEqual(demo, { reply: null, event: { overlay: false, main: false, demo: true, unavailable: true } });
    assert.deepEqual(await app.invoke("show_overlay"), { ok: true, value: null });

    const back = await app.invoke("set_demo_visibility", { visible: false });
    assert.deepEqual(back, { ok: false, error: `set_content_protected(overlay): ${X11_REFUSAL}` });
    assert.deepEqual((await app.invoke("screen_protection_status")).value, {
      overlay: false,
      main: false,
      demo: false,
      unavailable: true,
    });
  } finally {
    await app.close();
  }
});

test("the toggle shortcut hides the window and, pressed again, brings it back", async () => {
  const app = await launch();
  try {
    const visible = async () => (await app.invoke("plugin:window|is_visible", { label: "overlay" })).value;
    await waitFor(
      async () => (await app.invoke("plugin:global-shortcut|is_registered", { shortcut: "CmdOrCtrl+Shift+/" })).value,
      {
        what: "the toggle shortcut to be registered",
      },
    );
    assert.equal(await visible(), true);
    // --clearmodifiers keeps a modifier left down by an earlier key from changing the accelerator.
    const toggle = () => execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+shift+slash"]);
    toggle();
    await waitFor(async () => (await visible()) === false, { what: "the window to hide" });
    toggle();
    await waitFor(async () => (await visible()) === true, { what: "the window to come back" });
  } finally {
    await app.close();
  }
});

test("get_settings never shows a token and save_settings clears a plain-text one", async () => {
  const profile = makeProfile();
  const dir = join(profile.data, "ai.quorvel.app");
  mkdirSync(dir, { recursive: true });
  const token = "legacy-token-e2e-7f3a";
  writeFileSync(join(dir, "keys.json"), JSON.stringify({ backend_url: "https://127.0.0.1:9", device_token: token }));
  const app = await launch({ profile });
  try {
    assert.deepEqual(await app.invoke("get_settings"), {
      ok: true,
      value: { backend_url: "https://127.0.0.1:9", device_token: "" },
    });
    const saved = await app.invoke("save_settings", {
      settings: { backend_url: "https://127.0.0.2:9", device_token: "x" },
    });
    assert.deepEqual(saved, { ok: true, value: null });
    assert.equal(
      readFileSync(join(dir, "keys.json"), "utf8"),
      '{\n  "backend_url": "https://127.0.0.2:9",\n  "device_token": ""\n}',
    );
    const refused = await app.invoke("save_settings", { settings: ["a", "b", "c"] });
    assert.deepEqual(refused, {
      ok: false,
      error:
        "invalid args `settings` for command `save_settings`: invalid length, expected struct Settings with at most 2 elements",
    });
    assert.deepEqual((await app.invoke("get_settings")).value, {
      backend_url: "https://127.0.0.2:9",
      device_token: "",
    });
    assert.ok(!app.stdout().includes(token) && !app.stderr().includes(token), "the token is never printed");
  } finally {
    await app.close();
  }
});
