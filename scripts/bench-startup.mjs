// Start-up time (process start -> first frame the page draws, as each program reports it) and resident memory of the
// core process and its web process after start: the real executable beside the floor of its window stack
// (build/startup_floor: a GTK window with one web view and a one-line page), each with WebKit's compositing on
// and off, the four taken in turn so that the machine's load falls on all alike.
// Usage: node scripts/bench-startup.mjs <executable> <floor executable> [runs]
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

const [exe, floor] = process.argv.slice(2, 4);
if (!exe || !floor) throw new Error("usage: node scripts/bench-startup.mjs <executable> <floor executable> [runs]");
const runs = Number(process.argv[4] ?? 10);

function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function children(pid) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(d), ...children(Number(d)));
    } catch {
      /* gone */
    }
  }
  return out;
}

function commOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Compositing off is what the app chooses by itself on a machine whose GL renders in software; on is forced the
// same way for both programs, through WebKit's own switch.
const FORCE_ON = { WEBKIT_FORCE_COMPOSITING_MODE: "1" };
const configs = [
  { name: "app, compositing off", exe, args: [], env: {}, app: true, off: true },
  { name: "floor, compositing off", exe: floor, args: ["--no-compositing"], env: {}, off: true },
  { name: "app, compositing on", exe, args: [], env: FORCE_ON, app: true },
  { name: "floor, compositing on", exe: floor, args: [], env: FORCE_ON },
];

// The release app's update check asks the feed built into it, whose address no setting changes: under
// scripts/with-services its host name is refused (scripts/loopback-only.c) and nothing leaves this computer. Its
// lookups are written to a log of their own, and any other name fails the benchmark.
const FEED_HOST = (() => {
  try {
    const cache = readFileSync(join(dirname(exe), "CMakeCache.txt"), "utf8");
    return new URL(cache.match(/^QUORVEL_UPDATE_ENDPOINT:STRING=(.*)$/m)[1]).hostname;
  } catch {
    return null;
  }
})();
const appNames = join(mkdtempSync(join(tmpdir(), "quorvel-bench-names-")), "host-names.log");

async function startOnce(config) {
  const home = mkdtempSync(join(tmpdir(), "quorvel-bench-"));
  if (config.app) {
    // The service the release app would ask is a closed port here.
    const data = join(home, "data", "ai.quorvel.app");
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, "keys.json"), JSON.stringify({ backend_url: "http://127.0.0.1:9", device_token: "" }));
  }
  const env = {
    ...process.env,
    QUORVEL_REPORT_FIRST_PAINT: "1",
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    ...config.env,
    ...(config.app && process.env.QUORVEL_NAME_LOG ? { QUORVEL_NAME_LOG: appNames } : {}),
  };
  if (!config.env.WEBKIT_FORCE_COMPOSITING_MODE) delete env.WEBKIT_FORCE_COMPOSITING_MODE;
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  const child = spawn(config.exe, config.args, { env, stdio: ["ignore", "pipe", "ignore"] });
  const exited = new Promise((r) => child.on("exit", r));
  const ms = await new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error(`${config.name}: no first paint within 30 s`)), 30000);
    child.stdout.on("data", (d) => {
      buf += d;
      const m = buf.match(/\[(?:shell|floor)\] first paint ([\d.]+) ms/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  }).catch((e) => {
    console.log(`startup ${config.name}: ${e.message}; this start is left out`);
    return null;
  });
  if (ms === null) {
    child.kill("SIGKILL");
    await exited;
    return null;
  }
  await new Promise((r) => setTimeout(r, 1500)); // let the page settle before reading memory
  const result = {
    ms,
    core: rssKiB(child.pid),
    web: children(child.pid)
      .filter((p) => commOf(p).startsWith("WebKitWebProces"))
      .reduce((a, p) => a + rssKiB(p), 0),
  };
  child.kill("SIGKILL");
  await exited;
  return result;
}

const results = new Map(configs.map((c) => [c.name, []]));
for (let i = 0; i < runs; i++)
  for (const c of configs) {
    const r = await startOnce(c);
    if (r) results.get(c.name).push(r);
  }

if (existsSync(appNames)) {
  const names = new Set(
    readFileSync(appNames, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => l.slice(l.indexOf(" ") + 1)),
  );
  const others = [...names].filter((n) => n !== FEED_HOST);
  console.log(`startup: host names the release app looked up, refused: ${[...names].join(", ")}`);
  if (others.length) throw new Error(`the release app looked up host names other than its update feed's: ${others}`);
}

const mib = (k) => (k / 1024).toFixed(1);
const summary = new Map();
for (const c of configs) {
  const r = results.get(c.name);
  if (!r.length) throw new Error(`${c.name}: no start reached its first paint`);
  const s = { ms: median(r.map((x) => x.ms)), core: median(r.map((x) => x.core)), web: median(r.map((x) => x.web)) };
  summary.set(c.name, s);
  const paints = r.map((x) => x.ms);
  console.log(
    `startup ${c.name}: first paint median ${s.ms.toFixed(1)} ms over ${r.length} of ${runs} starts ` +
      `(min ${Math.min(...paints).toFixed(1)}, max ${Math.max(...paints).toFixed(1)}); ` +
      `core RSS median ${mib(s.core)} MiB, web process RSS median ${mib(s.web)} MiB`,
  );
}
// One line per figure with its aim, gathered into the summary table by scripts/run-bench.
for (const mode of ["off", "on"]) {
  const app = summary.get(`app, compositing ${mode}`);
  const fl = summary.get(`floor, compositing ${mode}`);
  console.log(
    `figure: first paint, app vs floor, compositing ${mode} | ${app.ms.toFixed(0)} vs ${fl.ms.toFixed(0)} ms ` +
      `(${(app.ms / fl.ms).toFixed(2)}×) | ≤ 1.10×`,
  );
  console.log(
    `figure: core RSS after start, app vs floor, compositing ${mode} | ${mib(app.core)} vs ${mib(fl.core)} MiB ` +
      `(+${mib(app.core - fl.core)}) | ≤ floor + 15 MiB`,
  );
  console.log(
    `figure: web process RSS after start, app vs floor, compositing ${mode} | ${mib(app.web)} vs ${mib(fl.web)} MiB ` +
      `(+${mib(app.web - fl.web)}) | ≤ floor + 40 MiB`,
  );
}
