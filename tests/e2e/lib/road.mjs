// What the whole-session tests share: both stand-ins and a profile pointed at them, sound made at test time and
// played into the test sound server, a recorder of everything the page hears, and the search of a run's traces.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeProfile, sleep, waitFor } from "./app.mjs";
import { startService } from "../../standins/service.mjs";
import { startSpeech } from "../../standins/speech.mjs";

// `speech`: further options of the speech stand-in (startSpeech).
export async function startStandIns({ speech: speechOptions = {} } = {}) {
  const service = await startService();
  const speech = await startSpeech({ token: service.sttToken, voicedOnly: true, ...speechOptions });
  return {
    service,
    speech,
    // The automation executable takes the listen address and asks it with the query the app ships with, which the
    // stand-in checks.
    env: { QUORVEL_TEST_LISTEN_URL: speech.url },
    close: async () => {
      await service.close();
      await speech.close();
    },
  };
}

// A fresh profile whose keys.json points the core at the service stand-in.
export function profileFor(service) {
  const profile = makeProfile();
  const dataDir = join(profile.data, "ai.quorvel.app");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "keys.json"), JSON.stringify({ backend_url: service.url }));
  return profile;
}

// The marks that `allHeard` plays: a constant sample value into each sink, too faint for the speech stand-in to take
// for speech (it counts frames from 100 up) and told apart in the mix, which takes the microphone at 0.7: 40 there
// gives 28, 60 from the speakers gives 60, both at once about 88.
const MARK = { mic: 40, system: 60, both: [78, 98], seconds: 30 };

// A 16-bit mono WAV at 48 kHz holding `value` in every sample for `seconds`.
function constantWav(file, value, seconds) {
  const samples = 48000 * seconds;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(48000, 24);
  wav.writeUInt32LE(48000 * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  const sample = Buffer.alloc(2);
  sample.writeInt16LE(value);
  wav.fill(sample, 44);
  writeFileSync(file, wav);
}

// WAV files: the lines spoken (espeak-ng) for the microphone, and for the meeting's audio the same lines in another
// voice and order, or, given `systemSeconds`, a steady tone that long; and the marks of `allHeard`.
export function makeSounds(lines, { systemSeconds } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-sound-"));
  const mic = join(dir, "mic.wav");
  const system = join(dir, "system.wav");
  execFileSync("espeak-ng", ["-s", "150", "-w", mic, lines.join(" ")]);
  if (systemSeconds) {
    execFileSync("sox", [
      "-n",
      "-r",
      "48000",
      "-c",
      "2",
      system,
      "synth",
      String(systemSeconds),
      "sine",
      "330",
      "vol",
      "0.4",
    ]);
  } else {
    execFileSync("espeak-ng", ["-v", "en+f3", "-s", "150", "-w", system, lines.slice().reverse().join(" ")]);
  }
  const marks = { mic: join(dir, "mark-mic.wav"), system: join(dir, "mark-system.wav") };
  constantWav(marks.mic, MARK.mic, MARK.seconds);
  constantWav(marks.system, MARK.system, MARK.seconds);
  return { dir, mic, system, marks };
}

// Resolves once all that was played into the two sinks before the call has reached the speech stand-in. Each
// source's way to the stand-in (sink, capture, mixer queue, link) keeps the order of its samples, so a frame made of
// both marks alone comes after every sample either sink played before its mark began. The marks play until such a
// frame arrives, so they meet however far one source runs behind the other.
export async function allHeard(speech, sounds) {
  const seen = speech.state.steadyLevels.length;
  const [lo, hi] = MARK.both;
  const marks = [play(sounds.marks.mic, "micfeed"), play(sounds.marks.system, "speakers")];
  try {
    await waitFor(() => speech.state.steadyLevels.slice(seen).some((level) => level >= lo && level <= hi), {
      what: "both marks in one frame at the speech stand-in",
      timeout: 20000,
    });
  } catch (e) {
    const levels = speech.state.steadyLevels.slice(seen).map(Math.round);
    throw new Error(
      `${e.message}; steady levels that came: ${levels.slice(0, 20).join(" ")}${levels.length > 20 ? " …" : ""}`,
      { cause: e },
    );
  } finally {
    await Promise.all(marks.map((m) => m.stop()));
  }
}

// Plays a file into a sink of the test sound server. The promise settles when it has been played; `stop()` ends
// the playing early.
export function play(file, device) {
  let child;
  const done = new Promise((resolve, reject) => {
    child = spawn("paplay", [`--device=${device}`, file], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code, signal) =>
      code === 0 || signal === "SIGTERM" ? resolve() : reject(new Error(`paplay ${device} exited ${code}: ${err}`)),
    );
  });
  done.stop = () => {
    if (child.exitCode === null) child.kill("SIGTERM");
    return done;
  };
  return done;
}

// The page's speaker label: "?" without a speaker, S1 for speaker 0.
export const speakerLabel = (speaker) => (speaker === null || speaker === undefined ? "?" : `S${speaker + 1}`);

// Clicks the first element matching `selector` whose trimmed text is `text`; false when there is none yet.
// The home view's transcript card after a session: it draws the turns in sight, following the end, so what it shows
// is the last of the finals, and its recap card counts every one of them.
export async function assertTranscriptShows(app, finals) {
  const turns = await app.exec(`return [...document.querySelectorAll('.transcript-turn')].map((t) =>
    [t.querySelector('.speaker-chip').textContent, t.querySelector('.transcript-text').textContent])`);
  assert.ok(turns.length > 0 && turns.length <= finals.length, `${turns.length} turns drawn of ${finals.length}`);
  assert.deepEqual(
    turns,
    finals.slice(finals.length - turns.length).map((f) => [speakerLabel(f.speaker), f.text]),
  );
  const counted = await app.exec(`return [...document.querySelectorAll('.row')].find((r) =>
    r.textContent.startsWith('Final turns captured'))?.textContent`);
  assert.equal(counted, `Final turns captured${finals.length}`);
}

export function clickText(app, selector, text) {
  return app.exec(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
     if (!el || el.disabled) return false;
     el.click();
     return true;`,
    selector,
    text,
  );
}

export function waitClick(app, selector, text, options = {}) {
  return waitFor(() => clickText(app, selector, text), { what: `${selector} "${text}"`, ...options });
}

// The native save dialog: find it by its title, give it the keyboard, type the full path and accept.
export async function answerSaveDialog(title, path) {
  const id = await waitFor(
    () => {
      try {
        return execFileSync("xdotool", ["search", "--name", `^${title}$`], { encoding: "utf8" })
          .trim()
          .split("\n")[0];
      } catch {
        return null;
      }
    },
    { what: `the "${title}" dialog` },
  );
  await sleep(300);
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "10", path]);
  execFileSync("xdotool", ["key", "Return"]);
}

export const EVENTS = [
  "screen-protection",
  "audio-level",
  "audio-error",
  "recording-state",
  "transcript-event",
  "deepgram-state",
  "nudges-updated",
  "force-nudge-now",
  "screen-analysis-pending",
  "screen-analysis-done",
  "screen-analysis-error",
];

// Records, from now on, what the page hears and says: every reply to a command or shell call, every message the
// page posts to the core, every payload of the app's events, and every console line. The bridge itself is frozen,
// so the recorder sits around it: a call is a promise whose executor posts an "invoke" message, and that promise's
// outcome is the reply.
export async function installRecorder(app) {
  await app.execAsync(
    `if (window.__road) return;
     const road = (window.__road = { replies: [], posted: [], events: [], console: [] });
     const text = (v) => { try { return typeof v === 'string' ? v : JSON.stringify(v) ?? String(v); } catch { return String(v); } };
     const handler = window.webkit.messageHandlers.shell;
     const post = handler.postMessage.bind(handler);
     let postedNow = null;
     handler.postMessage = (m) => { road.posted.push(text(m)); postedNow?.push(m); return post(m); };
     const Native = window.Promise;
     class Recorded extends Native {
       constructor(executor) {
         let call = null;
         const settle = (f, ok) => (v) => { if (call) road.replies.push({ cmd: call, ok, value: text(v) }); f(v); };
         super((resolve, reject) => {
           const outer = postedNow;
           postedNow = [];
           try {
             executor(settle(resolve, true), settle(reject, false));
           } finally {
             const msg = postedNow.map((m) => { try { return JSON.parse(m); } catch { return {}; } }).find((m) => m.t === 'invoke');
             call = msg ? msg.cmd : null;
             postedNow = outer;
           }
         });
       }
       static get [Symbol.species]() { return Native; }
     }
     window.Promise = Recorded;
     for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
       const original = console[level].bind(console);
       console[level] = (...a) => { road.console.push([level, a.map(text).join(' ')]); original(...a); };
     }
     for (const name of args[0]) {
       await window.__shell.listen(name, (e) => road.events.push({ event: name, at: Date.now(), payload: e.payload }));
     }`,
    EVENTS,
  );
}

export const recorded = (app) => app.exec("return window.__road");
export const eventsNamed = async (app, name) =>
  await app.exec("return window.__road.events.filter((e) => e.event === arguments[0])", name);
export const finalsSeen = async (app) =>
  (await eventsNamed(app, "transcript-event"))
    .filter((e) => e.payload.kind === "final")
    .map((e) => ({ ...e.payload, at: e.at }));
export const consoleLines = (app, prefix) =>
  app.exec("return window.__road.console.filter(([, l]) => l.startsWith(arguments[0])).map(([, l]) => l)", prefix);

// Every file below `root`, as [path, bytes].
export function filesBelow(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) out.push([path, readFileSync(path)]);
    }
  };
  walk(root);
  return out;
}

// The places (labels) among `sources` ([label, text or bytes]) that contain any of the `secrets`.
export function leaks(sources, secrets) {
  const found = [];
  for (const [label, content] of sources) {
    const buf = Buffer.isBuffer(content) ? content : Buffer.from(String(content), "utf8");
    for (const secret of secrets) {
      // A token may also sit in a file as UTF-16 (WebKit's storage) as well as UTF-8.
      if (buf.includes(Buffer.from(secret, "utf8")) || buf.includes(Buffer.from(secret, "utf16le"))) {
        found.push(`${label} holds ${secret.slice(0, 20)}…`);
      }
    }
  }
  return found;
}

// Once the page's registration on load has given the core `service`'s token: until the keyring holds it, a request
// to the service goes without one and is refused (401).
export async function deviceRegistered(service) {
  await waitFor(() => service.requestsTo("/v1/register").length > 0, { what: "the device registration" });
  await waitFor(() => keyringToken() === service.deviceToken, { what: "the device token in the keyring" });
}

// The device token as the keyring holds it, or null.
export function keyringToken() {
  try {
    return execFileSync("secret-tool", ["lookup", "service", "ai.quorvel.app", "account", "device_token"], {
      encoding: "utf8",
    });
  } catch {
    return null;
  }
}

// Every item of the keyring that holds this secret, as secret-tool lists them.
export function keyringItemsHolding(secret) {
  const listing = execFileSync("secret-tool", ["search", "--all", "service", "ai.quorvel.app"], { encoding: "utf8" });
  return listing.split(/^(?=\[)/m).filter((item) => item.includes(`secret = ${secret}\n`));
}

// Rows of the history database through the shell's SQL access, as the page reads them.
export async function sql(app, query, values = []) {
  const r = await app.invoke("plugin:sql|select", { db: "sqlite:copilot.db", query, values });
  if (!r.ok) throw new Error(`select failed: ${r.error}`);
  return r.value;
}

// Start as a user does: the capture card's Start, the consent, the meeting type; resolves once the live view shows.
export async function startFromHome(app, meetingType = "Team meeting") {
  await waitFor(() => app.exec(`return !!document.querySelector('.capture-controls button.primary:not([disabled])')`), {
    what: "an input device to start with",
  });
  await waitClick(app, ".capture-controls button", "Start session");
  await waitClick(app, ".modal button", "I understand — I have the consent I need");
  await waitClick(app, ".modal-choice .modal-choice-label", meetingType);
  await waitFor(() => app.exec('return !!document.querySelector(".overlay")'), {
    what: "the live view",
    timeout: 15000,
  });
}
