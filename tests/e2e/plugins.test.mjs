// The shell plug-ins in the real window: the capability's refusals, the file and URL scopes, the save dialog,
// global shortcuts through X, and what survives a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeProfile, sleep, waitFor, SCREENSHOTS } from "./lib/app.mjs";
import { installRecorder, recorded } from "./lib/road.mjs";

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

// The window's rectangle once `holds` is true of it; when the wait gives up, the rectangle as it is then, for the
// assertion that follows to show.
const rectOnce = (app, holds, what) =>
  waitFor(
    async () => {
      const r = await app.rect();
      return holds(r) && r;
    },
    { what },
  ).catch(() => app.rect());

// The user's folders as the desktop names them, so the file scope's $DOCUMENT resolves.
function profileWithDocuments() {
  const profile = makeProfile();
  mkdirSync(join(profile.home, "Documents"), { recursive: true });
  writeFileSync(join(profile.config, "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  return profile;
}

test("the capability refuses the window operations it leaves out and admits the others", async () => {
  const app = await launch();
  try {
    for (const op of ["close", "destroy", "set_position", "set_content_protected"]) {
      const r = await app.invoke(`plugin:window|${op}`, { label: "overlay", value: false });
      assert.deepEqual(r, { ok: false, error: `Command plugin:window|${op} not allowed by ACL` });
    }
    assert.deepEqual(await app.invoke("plugin:window|get_all_windows"), { ok: true, value: ["overlay"] });
    assert.deepEqual(await app.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: true, value: true });
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.3.0" });
    assert.equal(await app.exec("return window.__shellWindowLabel"), "overlay");

    const size = await app.invoke("plugin:window|set_size", { label: "overlay", value: { width: 480, height: 640 } });
    assert.deepEqual(size, { ok: true, value: null });
    await waitFor(
      async () => {
        const rect = await app.rect();
        return rect.width === 480 && rect.height === 640;
      },
      { what: "the new size" },
    );
  } finally {
    await app.close();
  }
});

// Picks `target` in the save dialog as a user does: typed into its name field, then Enter. Answers the reply.
async function pickInSaveDialog(app, target, shot) {
  const picked = app.invoke("plugin:dialog|save", {
    title: "Export as .txt",
    defaultPath: "session.txt",
    filters: [{ name: "TXT", extensions: ["txt"] }],
  });
  const dialog = await waitFor(
    () => {
      try {
        return xdotool("search", "--name", "^Export as .txt$").split("\n")[0];
      } catch {
        return null;
      }
    },
    { what: "the save dialog" },
  );
  await sleep(300);
  if (shot) await app.screenshot(join(SCREENSHOTS, shot));
  xdotool("windowfocus", "--sync", dialog);
  xdotool("key", "--clearmodifiers", "ctrl+a");
  xdotool("type", "--delay", "5", target);
  xdotool("key", "Return");
  const reply = await picked;
  // The dialog is gone before the next one opens.
  await waitFor(
    () => {
      try {
        xdotool("search", "--name", "^Export as .txt$");
        return false;
      } catch {
        return true;
      }
    },
    { what: "the save dialog to close" },
  );
  return reply;
}

test("files: below Documents allowed; below the temporary folder or in a hidden folder only once picked in the save dialog", async () => {
  const profile = profileWithDocuments();
  const app = await launch({ profile });
  const outside = mkdtempSync(join(tmpdir(), "quorvel-export-"));
  const target = join(outside, "session.txt");
  const hidden = join(profile.home, ".exports", "session.txt");
  mkdirSync(join(profile.home, ".exports"));
  try {
    const inDocs = join(profile.home, "Documents", "notes.txt");
    assert.deepEqual(await app.invoke("plugin:fs|write_text_file", { path: inDocs, data: "héllo" }), {
      ok: true,
      value: null,
    });
    assert.equal(readFileSync(inDocs, "utf8"), "héllo");

    for (const path of [target, hidden]) {
      const refused = await app.invoke("plugin:fs|write_text_file", { path, data: "x" });
      assert.deepEqual(refused, { ok: false, error: `forbidden path: ${path}` });
      assert.equal(existsSync(path), false);
    }

    for (const [path, shot] of [
      [target, "plugins-save-dialog.png"],
      [hidden, null],
    ]) {
      assert.deepEqual(await pickInSaveDialog(app, path, shot), { ok: true, value: path });
      const written = await app.invoke("plugin:fs|write_text_file", { path, data: "turns" });
      assert.deepEqual(written, { ok: true, value: null });
      assert.equal(readFileSync(path, "utf8"), "turns");
    }
  } finally {
    await app.close();
  }
});

test("URLs: https and the two privacy links pass the scope, other schemes are refused", async () => {
  const app = await launch();
  try {
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/"]) {
      assert.deepEqual(await app.invoke("plugin:opener|open_url", { url }), {
        ok: false,
        error: `Not allowed to open url ${url}`,
      });
    }
    for (const pane of ["Privacy_Microphone", "Privacy_ScreenCapture"]) {
      const url = `x-apple.systempreferences:com.apple.preference.security?${pane}`;
      const r = await app.invoke("plugin:opener|open_url", { url });
      // Admitted, but no desktop here handles the scheme: a quiet failure, not a refusal.
      assert.equal(r.ok, false);
      assert.match(r.error, /^failed to open x-apple\.systempreferences:/);
    }
  } finally {
    await app.close();
  }
});

test("a registered global shortcut reaches the page as Pressed then Released", async () => {
  const app = await launch();
  try {
    const accelerator = "CmdOrCtrl+Alt+K";
    await app.execAsync(`
      window.__seen = [];
      await window.__shell.listen('global-shortcut', (e) => window.__seen.push(e.payload));`);
    assert.deepEqual(await app.invoke("plugin:global-shortcut|is_registered", { shortcut: accelerator }), {
      ok: true,
      value: false,
    });
    assert.deepEqual(await app.invoke("plugin:global-shortcut|register", { shortcuts: [accelerator] }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await app.invoke("plugin:global-shortcut|is_registered", { shortcut: accelerator }), {
      ok: true,
      value: true,
    });
    const again = await app.invoke("plugin:global-shortcut|register", { shortcuts: [accelerator] });
    assert.deepEqual(again, { ok: false, error: `shortcut "${accelerator}" is already registered` });

    xdotool("keydown", "ctrl+alt+k");
    await sleep(100);
    xdotool("keyup", "ctrl+alt+k");
    const seen = await waitFor(
      async () => {
        const s = await app.exec("return window.__seen");
        return s.length >= 2 ? s : null;
      },
      { what: "the shortcut events" },
    );
    assert.deepEqual(seen, [
      { shortcut: accelerator, state: "Pressed" },
      { shortcut: accelerator, state: "Released" },
    ]);
  } finally {
    await app.close();
  }
});

test("the next start restores the saved window state but not visibility; the home view then sizes the window", async () => {
  const profile = makeProfile();
  const first = await launch({ profile, pageConsole: true });
  try {
    await first.invoke("plugin:window|set_size", { label: "overlay", value: { width: 500, height: 650 } });
    await waitFor(async () => (await first.rect()).width === 500, { what: "the resized window" });
    await first.moveTo(210, 140);
    await first.invoke("plugin:window|hide", { label: "overlay" });
    const { status, replies } = await first.quitWith("quit_app");
    assert.deepEqual(replies, [{ ok: true, value: null }], first.stdout() + first.stderr());
    assert.equal(status, 0);
  } finally {
    await first.close();
  }
  const saved = JSON.parse(readFileSync(join(profile.config, "ai.quorvel.app", ".window-state.json"), "utf8"));
  assert.deepEqual(Object.keys(saved.overlay).sort(), [
    "decorated",
    "fullscreen",
    "height",
    "maximized",
    "width",
    "x",
    "y",
  ]);
  assert.deepEqual([saved.overlay.x, saved.overlay.y, saved.overlay.width, saved.overlay.height], [210, 140, 500, 650]);

  const second = await launch({ profile });
  try {
    // The saved size comes back before the page loads (the window-state unit tests check it); the home
    // view then gives the window its own size at mount, whatever size it had, by a call it does not wait for.
    const rect = await rectOnce(second, (r) => r.width === 640 && r.height === 760, "the home size");
    assert.deepEqual([rect.x, rect.y, rect.width, rect.height], [210, 140, 640, 760]);
    assert.deepEqual(await second.invoke("plugin:window|is_visible", { label: "overlay" }), { ok: true, value: true });
  } finally {
    await second.close();
  }
});

test("a window state saved off every screen is not put back there: the window opens on the screen", async () => {
  const profile = makeProfile();
  mkdirSync(join(profile.config, "ai.quorvel.app"), { recursive: true });
  const state = {
    overlay: { width: 500, height: 650, x: -30000, y: -30000, maximized: false, decorated: false, fullscreen: false },
  };
  writeFileSync(join(profile.config, "ai.quorvel.app", ".window-state.json"), JSON.stringify(state));
  const app = await launch({ profile });
  try {
    // The screen of the test display is 1600 x 1000: the whole window lies on it.
    const rect = await app.rect();
    assert.ok(
      rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= 1600 && rect.y + rect.height <= 1000,
      JSON.stringify(rect),
    );
  } finally {
    await app.close();
  }
});

test("restart ends this process with status 0 and starts the application again", async () => {
  const profile = makeProfile();
  const app = await launch({ profile, pageConsole: true });
  let restartedPid = null;
  try {
    const oldPid = Number(readFileSync(join(app.runDir, "pid"), "utf8"));
    const { status, replies } = await app.quitWith("plugin:process|restart");
    assert.deepEqual(replies, [{ ok: true, value: null }], app.stdout() + app.stderr());
    assert.equal(status, 0);
    restartedPid = await waitFor(
      () => {
        try {
          const ids = xdotool("search", "--name", "^Quorvel AI$").split("\n");
          const pids = ids.map((id) => Number(xdotool("getwindowpid", id)));
          return pids.find((p) => p && p !== oldPid) ?? null;
        } catch {
          return null;
        }
      },
      { what: "the restarted window" },
    );
    assert.ok(restartedPid > 0);
  } finally {
    if (restartedPid) {
      try {
        process.kill(restartedPid, "SIGKILL");
      } catch {
        /* already gone */
      }
    }
    await app.close();
  }
});

test("pressing and dragging a drag region moves the undecorated window; its controls do not", async () => {
  const app = await launch();
  try {
    await installRecorder(app);
    await app.exec(`
      const bar = document.createElement('div');
      bar.id = 'test-drag-bar';
      bar.setAttribute('data-shell-drag-region', '');
      bar.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:60px;z-index:99999;background:#345';
      const button = document.createElement('button');
      button.textContent = 'x';
      button.style.cssText = 'position:absolute;left:300px;top:10px;width:60px;height:40px';
      bar.appendChild(button);
      document.body.appendChild(bar);
      window.__releases = 0;
      window.addEventListener('mouseup', () => window.__releases++, true);`);
    await app.moveTo(100, 100);
    const startDragging = async () =>
      (await recorded(app)).replies.filter((r) => r.cmd === "plugin:window|start_dragging");
    const askedToDrag = async () =>
      (await recorded(app)).posted
        .map((m) => JSON.parse(m))
        .filter((m) => m.cmd === "plugin:window|start_dragging")
        .map(({ cmd, args }) => ({ cmd, args }));

    // `pressed` returns once the press has done what it does, before the pointer travels.
    const drag = async (fromX, fromY, pressed) => {
      xdotool("mousemove", String(100 + fromX), String(100 + fromY));
      await sleep(100);
      xdotool("mousedown", "1");
      await pressed();
      for (let i = 1; i <= 10; i++) {
        xdotool("mousemove", String(100 + fromX + i * 15), String(100 + fromY + i * 10));
        await sleep(30);
      }
      xdotool("mouseup", "1");
    };

    // On the button: the page gets the whole gesture, release included, and never asks for a move. Once it has the
    // release it has had every event before it, so a request to move would have been posted by then; the window is
    // then given a moment to show a move it should not make.
    await drag(330, 30, () => sleep(300));
    const released = await waitFor(() => app.exec("return window.__releases === 1"), { what: "the release" }).then(
      () => true,
      () => false,
    );
    assert.deepEqual(await askedToDrag(), []);
    assert.ok(released, "the page never saw the release on the button");
    await sleep(300);
    const onButton = await app.rect();
    assert.deepEqual([onButton.x, onButton.y], [100, 100]);

    // On the bar: the move follows the pointer from where it is when the core starts it, so the pointer waits for
    // the core's answer; the window then reaches its place as the main loop works through the motion.
    await drag(50, 30, () =>
      waitFor(async () => (await startDragging()).length > 0, { what: "the answer to start_dragging" }),
    );
    assert.deepEqual(await startDragging(), [{ cmd: "plugin:window|start_dragging", ok: true, value: "null" }]);
    // Each drag travels 150 to the right and 100 down from 100,100.
    const dragged = () => rectOnce(app, (r) => r.x === 250 && r.y === 200, "the window at 250,200");
    const moved = await dragged();
    assert.deepEqual([moved.x, moved.y], [250, 200]);

    // The home view's header is such a region: a press on its brand moves the window the same way.
    await app.exec(`document.getElementById('test-drag-bar').remove()`);
    const brand = () =>
      app.exec(`const b = document.querySelector('.home-header .brand-lockup');
      const r = b && b.getBoundingClientRect();
      return r && [Math.round(r.left + 20), Math.round(r.top + r.height / 2)]`);
    const [brandX, brandY] = await waitFor(brand, { what: "the home header" });
    await app.moveTo(100, 100);
    const secondAnswer = () =>
      waitFor(async () => (await startDragging()).length === 2, { what: "a second start_dragging" });
    await drag(brandX, brandY, secondAnswer);
    const homeMoved = await dragged();
    assert.deepEqual([homeMoved.x, homeMoved.y], [250, 200]);
  } finally {
    await app.close();
  }
});
