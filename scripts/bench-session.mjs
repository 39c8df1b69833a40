// One live session in the real window against the local stand-ins of both services, measured from outside:
// resident memory of the core and its web process after start and over the session, the core's CPU while both
// sources capture (with a per-thread breakdown), and the time from a Results frame leaving the speech stand-in
// to its "transcript-event" reaching a listener in the page.
// Usage: node scripts/bench-session.mjs <automation executable>   (under scripts/with-services)
// BENCH_SESSION_MINUTES sets the session length (default 10). BENCH_REDUCED_MOTION=1 turns the desktop's animations
// off for the run (the web view then stills the page's CSS animations), to see what they cost.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

if (!process.argv[2]) throw new Error("usage: node scripts/bench-session.mjs <automation executable>");
process.env.QUORVEL_E2E_APP = process.argv[2];
const { launch, sleep, waitFor } = await import("../tests/e2e/lib/app.mjs");
const { profileFor, waitClick } = await import("../tests/e2e/lib/road.mjs");
const { startService } = await import("../tests/standins/service.mjs");
const { startSpeech } = await import("../tests/standins/speech.mjs");

const minutes = Number(process.env.BENCH_SESSION_MINUTES ?? 10);
if (!(minutes > 0))
  throw new Error(`BENCH_SESSION_MINUTES must be a positive number, not ${process.env.BENCH_SESSION_MINUTES}`);
const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const nowMs = () => performance.timeOrigin + performance.now();

// ---- /proc readers

function statusKiB(pid, field) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${field}:\\s+(\\d+) kB`));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// [comm, utime + stime in ticks] of a process or thread; the name may hold blanks and parentheses.
function readStat(path) {
  const stat = readFileSync(path, "utf8");
  const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
}

const cpuTicks = (pid) => readStat(`/proc/${pid}/stat`).ticks;

// Threads the process left unnamed carry its own name; the main thread is told apart by its id.
function threadTicks(pid) {
  const out = new Map(); // tid -> {comm, ticks}
  const own = readStat(`/proc/${pid}/stat`).comm;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const t = readStat(`/proc/${pid}/task/${tid}/stat`);
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
      t.switches = ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"].reduce(
        (a, k) => a + Number(status.match(new RegExp(`\\n${k}:\\s+(\\d+)`))?.[1] ?? 0),
        0,
      );
      if (Number(tid) === pid) t.comm = "main";
      else if (t.comm === own) t.comm = "unnamed";
      out.set(tid, t);
    } catch {
      /* ended */
    }
  }
  return out;
}

function webProcesses(pid) {
  const found = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readStat(`/proc/${d}/stat`);
      if (s.ppid === pid && s.comm.startsWith("WebKitWebProces")) found.push(Number(d));
    } catch {
      /* gone */
    }
  }
  return found;
}

function memory(core) {
  const web = webProcesses(core);
  return {
    core: statusKiB(core, "VmRSS"),
    coreAnon: statusKiB(core, "RssAnon"),
    web: web.reduce((a, p) => a + statusKiB(p, "VmRSS"), 0),
    webAnon: web.reduce((a, p) => a + statusKiB(p, "RssAnon"), 0),
  };
}

// ---- sound

// Ten seconds of 48 kHz stereo 16-bit: a voice-like buzz (harmonics of `f0`) swelling at a syllable rate.
function writeWav(path, f0) {
  const rate = 48000;
  const frames = rate * 10;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const envelope = 0.5 + 0.5 * Math.sin(2 * Math.PI * 4 * t);
    let v = 0;
    for (let h = 1; h <= 6; h++) v += Math.sin(2 * Math.PI * f0 * h * t) / h;
    const s = Math.round(v * envelope * 0.15 * 32767);
    data.writeInt16LE(s, i * 4);
    data.writeInt16LE(s, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

// Plays `file` into `device` over and over until stopped.
function loopPlay(device, file) {
  let child = null;
  let stopped = false;
  const next = () => {
    if (stopped) return;
    child = spawn("paplay", [`--device=${device}`, file], { stdio: "ignore" });
    child.on("exit", () => setTimeout(next, 0));
  };
  next();
  return () => {
    stopped = true;
    child?.kill("SIGTERM");
  };
}

// ---- clocks and figures

// Offset of the page's clock from ours (page minus node), from the probe with the shortest round trip; its
// half round trip bounds the error.
async function clockOffset(app) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 20; i++) {
    const before = nowMs();
    const page = await app.exec("return performance.timeOrigin + performance.now()");
    const after = nowMs();
    if (after - before < best.rtt) best = { rtt: after - before, offset: page - (before + after) / 2 };
  }
  return best;
}

// CPU per thread name between two thread readings, in ms per second of `seconds`, largest first, with the
// threads' count and their context switches (wake-ups, mostly) per second.
function byThread(before, after, seconds) {
  const sums = new Map(); // name -> {ticks, switches, n}
  for (const [tid, t1] of after) {
    const t0 = before.get(tid) ?? { ticks: 0, switches: 0 };
    const sum = sums.get(t1.comm) ?? { ticks: 0, switches: 0, n: 0 };
    sums.set(t1.comm, {
      ticks: sum.ticks + t1.ticks - t0.ticks,
      switches: sum.switches + t1.switches - t0.switches,
      n: sum.n + 1,
    });
  }
  return [...sums]
    .filter(([, t]) => t.ticks > 0)
    .sort((a, b) => b[1].ticks - a[1].ticks)
    .map(
      ([name, t]) =>
        `${name}${t.n > 1 ? ` ×${t.n}` : ""} ${(((t.ticks / TICKS_PER_SECOND) * 1000) / seconds).toFixed(2)} ` +
        `(${(t.switches / seconds).toFixed(0)} sw/s)`,
    )
    .join(", ");
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
const mib = (k) => (k / 1024).toFixed(1);

// ---- the run

const sent = [];
const service = await startService();
const speech = await startSpeech({ token: service.sttToken, onSent: (f) => sent.push(f) });
const profile = profileFor(service);
const reducedMotion = process.env.BENCH_REDUCED_MOTION === "1";
if (reducedMotion) {
  mkdirSync(join(profile.config, "gtk-3.0"), { recursive: true });
  writeFileSync(join(profile.config, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=false\n");
}
const sounds = mkdtempSync(join(tmpdir(), "quorvel-bench-sound-"));
writeWav(join(sounds, "mic.wav"), 140);
writeWav(join(sounds, "system.wav"), 210);

const app = await launch({ profile, env: { QUORVEL_TEST_LISTEN_URL: speech.url } });
const stops = [];
try {
  const core = Number(readFileSync(join(app.runDir, "pid"), "utf8"));
  await waitFor(() => service.requestsTo("/v1/register").length > 0, {
    what: "the device registration",
    timeout: 20000,
  });
  await sleep(3000); // let the home view settle
  const afterStart = memory(core);
  // What the window costs with nothing captured: the home view, idle, for 20 s.
  const idle0 = { at: nowMs(), core: cpuTicks(core), web: webProcesses(core).reduce((a, p) => a + cpuTicks(p), 0) };
  await sleep(20000);
  const idleSeconds = (nowMs() - idle0.at) / 1000;
  const idleCore = (((cpuTicks(core) - idle0.core) / TICKS_PER_SECOND) * 1000) / idleSeconds;
  const idleWeb =
    (((webProcesses(core).reduce((a, p) => a + cpuTicks(p), 0) - idle0.web) / TICKS_PER_SECOND) * 1000) / idleSeconds;

  const resolution = await app.exec(`let a = performance.now(), b = a, d = Infinity;
    for (let i = 0; i < 200000 && d === Infinity; i++) { b = performance.now(); if (b !== a) d = b - a; }
    return d;`);
  const offsetBefore = await clockOffset(app);
  await app.execAsync(`
    window.__bench = { arrivals: [], states: [] };
    await window.__shell.listen('transcript-event', (e) =>
      window.__bench.arrivals.push([performance.timeOrigin + performance.now(), e.payload.kind, e.payload.t_start]));
    window.__bench.levels = { mic: [], system: [] };
    await window.__shell.listen('audio-level', (e) => {
      const at = performance.now();
      for (const l of e.payload.levels ?? []) window.__bench.levels[l.source]?.push(at);
    });
    await window.__shell.listen('deepgram-state', (e) => window.__bench.states.push(e.payload.state));
    await window.__shell.listen('recording-state', (e) => window.__bench.states.push(e.payload.source + ':' + e.payload.state));`);

  // Start as a user does: the capture card's Start, consent, meeting type.
  await waitFor(() => app.exec(`return !!document.querySelector('.capture-controls button.primary:not([disabled])')`), {
    what: "an input device to start with",
    timeout: 20000,
  });
  await waitClick(app, ".capture-controls button:not([disabled])", "Start session", { timeout: 15000 });
  await waitClick(app, ".modal button", "I understand — I have the consent I need", { timeout: 15000 });
  await waitClick(app, ".modal-choice .modal-choice-label", "Team meeting", { timeout: 15000 });
  await waitFor(
    async () => {
      const states = await app.exec("return window.__bench.states");
      return states.includes("mic:on") && states.includes("system:on") && states.includes("open");
    },
    { what: "both sources on and the speech link open", timeout: 20000 },
  );
  stops.push(loopPlay("micfeed", join(sounds, "mic.wav")), loopPlay("speakers", join(sounds, "system.wav")));
  await waitFor(async () => (await app.exec("return window.__bench.arrivals.length")) > 0, {
    what: "the first transcript event",
    timeout: 20000,
  });

  const sessionStart = nowMs();
  const cpu0 = cpuTicks(core);
  const webPids = webProcesses(core);
  const web0 = webPids.reduce((a, p) => a + cpuTicks(p), 0);
  const threads0 = threadTicks(core);
  const webThreads0 = webPids.map(threadTicks);
  const bytes0 = speech.state.audioBytes;
  const samples = [{ at: 0, ...memory(core) }];
  const end = sessionStart + minutes * 60000;
  while (nowMs() < end) {
    await sleep(Math.min(30000, end - nowMs()));
    samples.push({ at: (nowMs() - sessionStart) / 1000, ...memory(core) });
  }
  const elapsed = (nowMs() - sessionStart) / 1000;
  const cpu1 = cpuTicks(core);
  const web1 = webPids.reduce((a, p) => a + cpuTicks(p), 0);
  const threads1 = threadTicks(core);
  const webThreads1 = webPids.map(threadTicks);
  const audioSeconds = (speech.state.audioBytes - bytes0) / 32000;
  const afterSession = samples[samples.length - 1];

  const arrivals = await app.exec("return window.__bench.arrivals");
  // Level events of the measured window only: their spacing shows whether each reading still comes on its 50 ms.
  const levels = await app.exec(`const from = ${sessionStart} - performance.timeOrigin;
    const out = {};
    for (const [k, v] of Object.entries(window.__bench.levels)) out[k] = v.filter((t) => t >= from);
    return out;`);
  const states = await app.exec("return window.__bench.states");
  const offsetAfter = await clockOffset(app);
  // Stop both sources as the stop shortcut does, keeping the service session and so the speech link open: audio
  // that still reaches the stand-in afterwards was queued in the core when capture stopped.
  const stoppedAt = nowMs();
  const bytesAtStop = speech.state.audioBytes;
  await app.invoke("stop_mic");
  await app.invoke("stop_system_audio");
  for (const stop of stops.splice(0)) stop();
  let lastBytes = speech.state.audioBytes;
  let lastChange = nowMs();
  while (nowMs() - lastChange < 3000 && nowMs() - stoppedAt < 600000) {
    await sleep(50);
    if (speech.state.audioBytes !== lastBytes) {
      lastBytes = speech.state.audioBytes;
      lastChange = nowMs();
    }
  }
  const queuedSeconds = (lastBytes - bytesAtStop) / 32000;
  const drainSeconds = (lastChange - stoppedAt) / 1000;

  // End the session from the home view as a user does after stopping, and let the recap come back.
  await waitClick(app, ".capture-controls button", "Summarize", { timeout: 15000 });
  await waitFor(() => app.exec(`return !!document.querySelector('.recap')`), { what: "the recap", timeout: 30000 });
  await sleep(3000);
  const afterEnd = memory(core);

  // Pair each arrival with the first frame not yet paired that has its kind and stream time.
  const used = new Set();
  const offset = (offsetBefore.offset + offsetAfter.offset) / 2;
  let lat = [];
  let unmatched = 0;
  for (const [at, kind, tStart] of arrivals) {
    const i = sent.findIndex((f, k) => !used.has(k) && f.kind === kind && f.start === tStart);
    if (i < 0) {
      unmatched += 1;
      continue;
    }
    used.add(i);
    lat.push({ ms: at - offset - sent[i].at, at: (sent[i].at - sessionStart) / 1000 });
  }
  const worst = [...lat].sort((a, b) => b.ms - a.ms).slice(0, 5);
  lat = lat.map((l) => l.ms).sort((a, b) => a - b);

  const cpuMsPerSecond = (((cpu1 - cpu0) / TICKS_PER_SECOND) * 1000) / elapsed;
  const webMsPerSecond = (((web1 - web0) / TICKS_PER_SECOND) * 1000) / elapsed;
  // Growth of the core's anonymous memory over the second half of the session, by least squares.
  const half = samples.filter((s) => s.at >= elapsed / 2);
  const slope = (() => {
    if (half.length < 2) return 0;
    const mx = half.reduce((a, s) => a + s.at, 0) / half.length;
    const my = half.reduce((a, s) => a + s.coreAnon, 0) / half.length;
    const num = half.reduce((a, s) => a + (s.at - mx) * (s.coreAnon - my), 0);
    const den = half.reduce((a, s) => a + (s.at - mx) ** 2, 0);
    return den ? (num / den) * 60 : 0;
  })();

  const reconnects = states.filter((s) => s === "reconnecting").length;
  const levelGaps = Object.fromEntries(
    Object.entries(levels).map(([source, times]) => {
      const gaps = times
        .slice(1)
        .map((t, i) => t - times[i])
        .sort((a, b) => a - b);
      return [
        source,
        {
          perSecond: times.length / elapsed,
          p1: gaps.length ? quantile(gaps, 0.01) : NaN,
          p99: gaps.length ? quantile(gaps, 0.99) : NaN,
        },
      ];
    }),
  );
  console.log(
    `session: ${minutes} min of capture (${elapsed.toFixed(0)} s measured), both sources looping a WAV${reducedMotion ? ", reduced motion" : ""}; ` +
      `${audioSeconds.toFixed(0)} s of 16 kHz audio reached the speech stand-in; ${reconnects} reconnects`,
  );
  console.log(
    `audio still queued in the core when capture stopped: ${queuedSeconds.toFixed(1)} s ` +
      `(the last of it reached the stand-in ${drainSeconds.toFixed(1)} s after the stop)`,
  );
  console.log(
    `memory after start: core RSS ${mib(afterStart.core)} MiB (anon ${mib(afterStart.coreAnon)}), ` +
      `web process RSS ${mib(afterStart.web)} MiB (anon ${mib(afterStart.webAnon)})`,
  );
  console.log(
    `memory at the end of capture: core RSS ${mib(afterSession.core)} MiB (anon ${mib(afterSession.coreAnon)}), ` +
      `web process RSS ${mib(afterSession.web)} MiB (anon ${mib(afterSession.webAnon)})`,
  );
  console.log(
    `memory after ending the session and the recap: core RSS ${mib(afterEnd.core)} MiB (anon ${mib(afterEnd.coreAnon)}), ` +
      `web process RSS ${mib(afterEnd.web)} MiB (anon ${mib(afterEnd.webAnon)})`,
  );
  console.log(
    `memory over the session (s: core MiB / core anon MiB / web MiB): ` +
      samples.map((s) => `${s.at.toFixed(0)}: ${mib(s.core)}/${mib(s.coreAnon)}/${mib(s.web)}`).join(", "),
  );
  console.log(`core anonymous memory growth over the second half: ${slope.toFixed(0)} KiB/min`);
  console.log(
    `cpu on the idle home view before the session: core ${idleCore.toFixed(1)} ms/s, web process ${idleWeb.toFixed(1)} ms/s`,
  );
  console.log(
    `cpu while capturing: core ${cpuMsPerSecond.toFixed(1)} ms/s (${(cpuMsPerSecond / 10).toFixed(2)} % of one core), ` +
      `web process ${webMsPerSecond.toFixed(1)} ms/s`,
  );
  console.log(`core cpu by thread (ms/s): ${byThread(threads0, threads1, elapsed)}`);
  webPids.forEach((p, k) =>
    console.log(`web process ${p} cpu by thread (ms/s): ${byThread(webThreads0[k], webThreads1[k], elapsed)}`),
  );
  console.log(
    `clock: page performance.now() step ${resolution} ms; page-minus-node offset ${offsetBefore.offset.toFixed(2)} ms ` +
      `(±${(offsetBefore.rtt / 2).toFixed(2)}) before, ${offsetAfter.offset.toFixed(2)} ms (±${(offsetAfter.rtt / 2).toFixed(2)}) after`,
  );
  console.log(
    `audio-level events while capturing: ` +
      Object.entries(levelGaps)
        .map(
          ([source, g]) =>
            `${source} ${g.perSecond.toFixed(2)}/s, spacing p1 ${g.p1.toFixed(1)} ms, p99 ${g.p99.toFixed(1)} ms`,
        )
        .join("; "),
  );
  if (lat.length)
    console.log(
      `latency Results frame sent -> "transcript-event" in the page over ${lat.length} frames ` +
        `(${sent.length} sent, ${unmatched} arrivals unpaired): p50 ${quantile(lat, 0.5).toFixed(2)} ms, ` +
        `p99 ${quantile(lat, 0.99).toFixed(2)} ms, max ${lat[lat.length - 1].toFixed(2)} ms, min ${lat[0].toFixed(2)} ms; ` +
        `slowest (ms at s into the session): ${worst.map((w) => `${w.ms.toFixed(1)} at ${w.at.toFixed(0)}`).join(", ")}`,
    );
  else console.log(`latency: no transcript event could be paired with a frame (${sent.length} sent)`);

  // One line per figure with its aim, gathered into the summary table by scripts/run-bench.
  const figure = (name, value, aim) =>
    console.log(`figure: ${name}${reducedMotion ? " (reduced motion)" : ""} | ${value} | ${aim}`);
  const cores = (cpuMsPerSecond + webMsPerSecond) / 1000;
  figure(
    "core + web process CPU while both sources capture, live view shown",
    `${cores.toFixed(3)} cores (core ${cpuMsPerSecond.toFixed(1)} ms/s, web ${webMsPerSecond.toFixed(1)} ms/s)`,
    "≤ 0.2 cores",
  );
  if (!reducedMotion) {
    // How far the audio sent is behind the sound at the end: what was still queued in the core when capture
    // stopped. (The window's own count can exceed its length when a backlog from before the window is worked off.)
    figure(
      `audio received by the speech stand-in behind the audio played, after ${minutes} min`,
      `${queuedSeconds.toFixed(1)} s still queued at the stop (${audioSeconds.toFixed(1)} s received in the ${elapsed.toFixed(1)} s window)`,
      "within 1 s",
    );
    figure("core CPU while both sources capture", `${(cpuMsPerSecond / 10).toFixed(2)} % of one core`, "≤ 3 %");
    figure("idle home view, core CPU", `${idleCore.toFixed(1)} ms/s`, "≤ 2 ms/s");
    figure("idle home view, web process CPU", `${idleWeb.toFixed(1)} ms/s`, "≤ 5 ms/s");
    figure(
      'Results frame → "transcript-event" in the page, p99',
      lat.length
        ? `${quantile(lat, 0.99).toFixed(1)} ms over ${lat.length} frames (p50 ${quantile(lat, 0.5).toFixed(1)})`
        : "no frames",
      "≤ 20 ms",
    );
    figure(
      '"audio-level" spacing while capturing, p1–p99',
      Object.entries(levelGaps)
        .map(([source, g]) => `${source} ${g.p1.toFixed(0)}–${g.p99.toFixed(0)} ms (${g.perSecond.toFixed(1)}/s)`)
        .join(", "),
      "every 50 ms (20/s)",
    );
  }
} catch (e) {
  const states = await app.exec("return window.__bench?.states").catch(() => null);
  console.error(
    `bench-session failed; events seen: ${JSON.stringify(states)}; the app's stderr:\n${app.stderr().slice(-3000)}`,
  );
  throw e;
} finally {
  for (const stop of stops) stop();
  await app.close();
  await speech.close();
  await service.close();
}
