// Starts the real executable through WebKitWebDriver and drives its window as a user's page would.
// Each launch gets fresh per-user folders (HOME, XDG data/config/cache), unless a previous launch's are passed in
// to test what survives a restart. Needs DISPLAY (scripts/with-services provides it).
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import net from "node:net";

export const APP =
  process.env.QUORVEL_E2E_APP ?? new URL("../../../build/quorvelai-automation", import.meta.url).pathname;
export const BUILD_DIR = dirname(APP);

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

export function makeProfile() {
  const root = mkdtempSync(join(tmpdir(), "quorvel-e2e-"));
  const dirs = {
    root,
    home: join(root, "home"),
    data: join(root, "data"),
    config: join(root, "config"),
    cache: join(root, "cache"),
  };
  for (const d of [dirs.home, dirs.data, dirs.config, dirs.cache]) mkdirSync(d, { recursive: true });
  return dirs;
}

export async function waitFor(fn, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export class RunningApp {
  constructor(driver, port, sessionId, runDir, profile) {
    this.driver = driver;
    this.base = `http://127.0.0.1:${port}`;
    this.sessionId = sessionId;
    this.runDir = runDir;
    this.profile = profile;
  }

  async request(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.sessionId}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  // Runs `script` (a function body) in the page and returns its value.
  exec(script, ...args) {
    return this.request("POST", "/execute/sync", { script, args });
  }

  // Runs an async function body; `await` is allowed, its return value comes back.
  execAsync(script, ...args) {
    const wrapped = `const __done = arguments[arguments.length - 1];
      (async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1))
        .then((v) => __done({ ok: true, v }), (e) => __done({ ok: false, e: String(e && e.message ? e.message : e) }));`;
    return this.request("POST", "/execute/async", { script: wrapped, args }).then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
  }

  // Calls a command through the page bridge; answers {ok, value} or {ok: false, error} with the rejection text.
  invoke(cmd, args) {
    return this.execAsync(
      `try { return { ok: true, value: await window.__shell.invoke(args[0], args[1]) }; }
       catch (e) { return { ok: false, error: e }; }`,
      cmd,
      args,
    );
  }

  // Calls a command that ends the process (`quit_app`, `plugin:process|exit`, ...) as the interface does, waits
  // for the exit and answers { status, replies }: the exit status and every reply the page received for the call,
  // as {ok, value} or {ok: false, error}. The page writes each reply to its console, so the app must be launched
  // with `pageConsole`: the console reaches the app's output, which outlives the process and the driver's session.
  // The driver's answer to the script that makes the call may be lost with the process: only what the page wrote
  // counts.
  async quitWith(cmd, args) {
    const tag = `[e2e] reply to ${cmd}: `;
    this.exec(
      `const [cmd, args, tag] = arguments;
       window.__shell.invoke(cmd, args).then(
         (value) => console.log(tag + JSON.stringify({ ok: true, value })),
         (error) => console.log(tag + JSON.stringify({ ok: false, error: String(error) })));`,
      cmd,
      args,
      tag,
    ).catch(() => {});
    const status = await this.waitExit();
    const replies = (this.stdout() + this.stderr())
      .split("\n")
      .filter((l) => l.includes(tag))
      .map((l) => JSON.parse(l.slice(l.indexOf(tag) + tag.length)));
    return { status, replies };
  }

  // Clicks the first element that matches `selector` as the user would: the driver's click is real input, so the
  // page sees a user gesture.
  async click(selector) {
    const found = await this.request("POST", "/element", { using: "css selector", value: selector });
    await this.request("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  rect() {
    return this.request("GET", "/window/rect");
  }

  async screenshot(file) {
    const png = await this.request("GET", "/screenshot");
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(png, "base64"));
  }

  // The pixels the X server holds for the top-level window, as the user sees them. The driver's screenshot is not
  // that: WebKit paints the page afresh for it, so it never shows what the window failed to repaint.
  windowPicture(file) {
    mkdirSync(dirname(file), { recursive: true });
    execFileSync("import", ["-window", this.xid(), `png:${file}`]);
    return file;
  }

  stdout() {
    return existsSync(join(this.runDir, "stdout")) ? readFileSync(join(this.runDir, "stdout"), "utf8") : "";
  }

  stderr() {
    return existsSync(join(this.runDir, "stderr")) ? readFileSync(join(this.runDir, "stderr"), "utf8") : "";
  }

  exitStatus() {
    const f = join(this.runDir, "status");
    return existsSync(f) ? Number(readFileSync(f, "utf8").trim()) : null;
  }

  async waitExit(timeout = 10000) {
    return waitFor(() => (this.exitStatus() !== null ? { status: this.exitStatus() } : null), {
      timeout,
      what: "the app to exit",
    }).then((r) => r.status);
  }

  // X11 window id of the app's top-level window.
  xid(title = "Quorvel AI") {
    return execFileSync("xdotool", ["search", "--name", `^${title}$`], { encoding: "utf8" })
      .trim()
      .split("\n")[0];
  }

  // Moves the top-level window as a user would. Without a window manager a late configure from an
  // earlier resize can put the window back where GTK last placed it, so the move is repeated until
  // the window stays there.
  async moveTo(x, y) {
    const xid = this.xid();
    await waitFor(
      async () => {
        const r = await this.rect();
        if (r.x === x && r.y === y) return true;
        execFileSync("xdotool", ["windowmove", xid, String(x), String(y)]);
        return false;
      },
      { what: `the window at ${x},${y}`, interval: 200 },
    );
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.sessionId}`, { method: "DELETE" });
    } catch {
      /* the app may already be gone */
    }
    this.driver.kill("SIGTERM");
    try {
      const pid = Number(readFileSync(join(this.runDir, "pid"), "utf8"));
      process.kill(pid, "SIGKILL");
    } catch {
      /* already ended */
    }
  }
}

// This process's environment with the per-user folders of `profile`.
export function profileEnv(profile) {
  return {
    ...process.env,
    HOME: profile.home,
    XDG_DATA_HOME: profile.data,
    XDG_CONFIG_HOME: profile.config,
    XDG_CACHE_HOME: profile.cache,
  };
}

// Launches the app. `env` adds variables to its environment; `profile` reuses per-user folders; `pageConsole`
// writes the page's console lines to the app's output; `coreDumps` starts it with core files allowed.
export async function launch({ env = {}, profile = makeProfile(), cwd, pageConsole = false, coreDumps = false } = {}) {
  const runDir = mkdtempSync(join(tmpdir(), "quorvel-run-"));
  const wrapper = join(runDir, "app.sh");
  // The wrapper lets the test read the app's own output and exit status, which the driver does not report.
  writeFileSync(
    wrapper,
    `#!/bin/sh\ncd ${JSON.stringify(cwd ?? profile.home)}\n${coreDumps ? "ulimit -c unlimited\n" : ""}"${APP}" >"${runDir}/stdout" 2>"${runDir}/stderr" &\n` +
      `echo $! >"${runDir}/pid"\nwait $!\necho $? >"${runDir}/status"\n`,
  );
  chmodSync(wrapper, 0o755);
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: {
      ...profileEnv(profile),
      ...(pageConsole ? { QUORVEL_PAGE_CONSOLE: "1" } : {}),
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  await waitFor(
    async () => {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      return (await r.json()).value?.ready;
    },
    { what: "WebKitWebDriver" },
  );
  const r = await fetch(`http://127.0.0.1:${port}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: [] } } },
    }),
  });
  const json = await r.json();
  if (!json.value?.sessionId) {
    driver.kill();
    throw new Error(`could not start the app: ${JSON.stringify(json)}`);
  }
  const app = new RunningApp(driver, port, json.value.sessionId, runDir, profile);
  await waitFor(() => app.exec('return document.readyState === "complete" && !!window.__shell'), {
    what: "the page to load",
  });
  // The page sizes the window from its first render's effects: a test's own window calls must come after them.
  await waitFor(
    () => app.exec('const root = document.getElementById("root"); return !root || root.childElementCount > 0'),
    {
      what: "the page to render",
    },
  );
  await app.execAsync(
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await new Promise((r) => setTimeout(r, 50));",
  );
  return app;
}

// Puts the pointer in the screen's far corner, over no window, so nothing of a test shows a hover.
export function pointerAway() {
  const [width, height] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ");
  execFileSync("xdotool", ["mousemove", String(Number(width) - 1), String(Number(height) - 1)]);
}

// The visible windows of the toolkit's tooltip type (_NET_WM_WINDOW_TYPE_TOOLTIP) on the display.
export function tooltipWindows() {
  let ids;
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", ""], { encoding: "utf8" }).trim().split("\n");
  } catch {
    return []; // none visible
  }
  return ids.filter((id) => {
    try {
      return execFileSync("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"], { encoding: "utf8" }).includes("_TOOLTIP");
    } catch {
      return false; // gone meanwhile
    }
  });
}

// How many pixels of two pictures of the same size differ by more than `fuzz` (ImageMagick's compare).
export function pixelsDiffering(a, b, fuzz = "10%") {
  // compare writes the count to standard error and exits 0 or 1 (alike, different); 2 is a failure.
  const r = spawnSync("compare", ["-metric", "AE", "-fuzz", fuzz, a, b, "null:"], { encoding: "utf8" });
  const count = Number.parseFloat(r.stderr);
  if (r.status > 1 || Number.isNaN(count)) throw new Error(`compare ${a} ${b}: ${r.stderr || r.error}`);
  return count;
}

// The desktop's clipboard text as another program reads it (tests/e2e/tools/clipboard), or null when it holds none.
export function clipboardText() {
  try {
    return execFileSync(join(BUILD_DIR, "clipboard"), ["get"], { encoding: "utf8" });
  } catch {
    return null;
  }
}

// Screenshots for review land beside the executable under test.
export const SCREENSHOTS = join(BUILD_DIR, "screenshots");
