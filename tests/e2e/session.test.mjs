// Whole sessions in the real window as a user runs them, with the faults a meeting meets: an End followed at once
// by a new Start while the recap is still being made, and the sound server losing one capture device, then every
// one. The window says what the session is doing at every step, and every request and history write names its own
// session.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";
import {
  deviceRegistered,
  eventsNamed,
  finalsSeen,
  installRecorder,
  makeSounds,
  play,
  profileFor,
  sql,
  startFromHome,
  startStandIns,
  waitClick,
} from "./lib/road.mjs";
import { RECAP } from "../standins/service.mjs";
import { SCRIPT } from "../standins/speech.mjs";

async function shot(app, name) {
  await sleep(400); // the driver's screenshot can lag a fresh paint
  await app.screenshot(join(SCREENSHOTS, name));
}

const liveShown = (app) => app.exec('return !!document.querySelector(".overlay")');
const homeShown = (app) => app.exec('return !!document.querySelector(".container .capture-controls")');
const captureLine = (app) => app.exec('return document.querySelector(".overlay-capture-line")?.textContent ?? null');
// The capture card: the card headed "Capture".
const CARD = `[...document.querySelectorAll(".card")].find((c) => c.querySelector("h2")?.textContent === "Capture")`;
const pill = (app) => app.exec(`return ${CARD}?.querySelector(".pill")?.textContent ?? null`);
// The texts of the capture card's buttons, "!" marking a disabled one.
const cardButtons = (app) =>
  app.exec(
    `return [...(${CARD}?.querySelectorAll(".capture-controls button") ?? [])].map((b) => (b.disabled ? "!" : "") + b.textContent.trim())`,
  );
const endedSessions = (service) => service.requestsTo("/v1/session/end").map((r) => r.json?.sessionId);

async function goHome(app) {
  await app.exec("document.querySelector('.overlay button[aria-label=\"Settings\"]').click()");
  await waitFor(() => homeShown(app), { what: "the home view" });
  // In sight for the pictures: the home view opens at its top, the card below the alerts and the tutorial.
  await app.exec(`${CARD}.scrollIntoView({ block: "center" })`);
}
async function goLive(app) {
  await waitClick(app, ".back-to-overlay", "‹ Back to live nudges");
  await waitFor(() => liveShown(app), { what: "the live view" });
}

async function finalsAfter(app, count, what) {
  return waitFor(
    async () => {
      const f = await finalsSeen(app);
      return f.length >= count ? f : null;
    },
    { what, timeout: 30000 },
  );
}

test("End session, then Start at once while the recap is made: the window says the session ends, and each session keeps its own end, token and history row", async () => {
  const standIns = await startStandIns();
  const { service, speech } = standIns;
  // The first session's recap is held until the test lets it go.
  service.script("/v1/llm/chat", {
    kind: "recap",
    hold: "first recap",
    status: 200,
    body: JSON.stringify({ content: JSON.stringify(RECAP) }),
  });
  const profile = profileFor(service);
  const sounds = makeSounds(SCRIPT);
  const app = await launch({ env: standIns.env, profile });
  let playing = null;
  try {
    await installRecorder(app);
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deviceRegistered(service);
    await startFromHome(app);
    playing = play(sounds.mic, "micfeed");
    const first = await finalsAfter(app, 2, "two finals of the first session");
    await playing.stop();

    await waitClick(app, ".overlay-end-session", "End session");
    await waitFor(() => service.chats("recap").length === 1, { what: "the first recap request" });
    // While the recap is made the session is ending, in both views, and no Start is offered.
    assert.equal(await captureLine(app), "Ending the session…");
    assert.deepEqual(
      await app.exec(
        'return [...document.querySelectorAll(".overlay-end-session")].map((b) => [b.textContent, b.disabled])',
      ),
      [["Ending…", true]],
    );
    await shot(app, "session-live-ending.png");
    await goHome(app);
    assert.equal(await pill(app), "Stopping…");
    assert.deepEqual(await cardButtons(app), ["!Stopping…"]);
    await shot(app, "session-home-ending.png");
    assert.deepEqual(endedSessions(service), []);

    service.release("first recap");
    await waitFor(async () => (await cardButtons(app)).includes("Start session"), { what: "Start after the end" });
    assert.deepEqual(endedSessions(service), ["sess-1"]);
    const closedForFirst = speech.state.closeStream;

    // The second session: its link is never closed by the first one's end, and its finals go to its own row.
    await waitClick(app, ".capture-controls button", "Start session");
    await waitFor(() => liveShown(app), { what: "the second session's live view", timeout: 15000 });
    await waitFor(() => service.requestsTo("/v1/session/start").length === 2, { what: "the second service session" });
    playing = play(sounds.mic, "micfeed");
    const both = await finalsAfter(app, first.length + 2, "two finals of the second session");
    await playing.stop();
    assert.equal(speech.state.closeStream, closedForFirst, "CloseStream sent while the second session ran");
    assert.deepEqual(endedSessions(service), ["sess-1"]);
    assert.equal(await app.exec('return !!document.querySelector(".overlay-title .rec-dot")'), true);

    await waitClick(app, ".overlay-end-session", "End session");
    await waitFor(() => homeShown(app), { what: "the home view after the second end", timeout: 20000 });
    await waitFor(() => endedSessions(service).length === 2, { what: "the second end" });
    assert.deepEqual(endedSessions(service), ["sess-1", "sess-2"]);

    // Two rows, each finished, each with its own recap and its own session's turns.
    const rows = await waitFor(
      async () => {
        const r = await sql(app, "SELECT id, ended_at FROM sessions ORDER BY started_at");
        return r.length === 2 && r.every((s) => s.ended_at !== null) ? r : null;
      },
      { what: "two finished session rows" },
    );
    const turnsOf = async (id) =>
      (await sql(app, "SELECT text FROM turns WHERE session_id = $1", [id])).map((t) => t.text);
    const finalsNow = await finalsSeen(app);
    const secondFinals = finalsNow.slice(first.length).map((f) => f.text);
    assert.deepEqual(
      (await turnsOf(rows[0].id)).sort(),
      finalsNow
        .slice(0, first.length)
        .map((f) => f.text)
        .sort(),
    );
    assert.deepEqual((await turnsOf(rows[1].id)).sort(), secondFinals.sort());
    assert.equal((await sql(app, "SELECT COUNT(*) AS n FROM recaps"))[0].n, 2);
    assert.ok(both.length >= first.length + 2);
  } finally {
    await playing?.stop().catch(() => {});
    await app.close();
    await standIns.close();
    rmSync(sounds.dir, { recursive: true, force: true });
  }
});

// The test sound server's modules, by the text that names them.
const pactl = (...args) => execFileSync("pactl", args, { encoding: "utf8" });
function unloadModule(named) {
  const line = pactl("list", "short", "modules")
    .split("\n")
    .find((l) => l.includes(named));
  assert.ok(line, `a module with ${named}`);
  pactl("unload-module", line.split("\t")[0]);
}
function restoreDevices() {
  const loaded = pactl("list", "short", "modules");
  if (!loaded.includes("sink_name=speakers"))
    pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties=device.description=Speakers");
  if (!loaded.includes("sink_name=micfeed"))
    pactl("load-module", "module-null-sink", "sink_name=micfeed", "sink_properties=device.description=MicFeed");
  if (!pactl("list", "short", "modules").includes("source_name=virtual_mic"))
    pactl(
      "load-module",
      "module-remap-source",
      "master=micfeed.monitor",
      "source_name=virtual_mic",
      "source_properties=device.description=Virtual_Microphone",
    );
  pactl("set-default-sink", "speakers");
  pactl("set-default-source", "virtual_mic");
}

// In a test's clean-up: the devices back for the next test of the same run, when the server still answers.
function restoreDevicesIfAny() {
  try {
    restoreDevices();
  } catch {
    // the next run's server is a fresh one
  }
}

test("a capture device that goes is named in the live view; when every one has gone the capture stopped, and the same session captures again or ends", async () => {
  const standIns = await startStandIns();
  const { service } = standIns;
  const profile = profileFor(service);
  const sounds = makeSounds(SCRIPT);
  const app = await launch({ env: standIns.env, profile });
  try {
    await installRecorder(app);
    await deviceRegistered(service);
    await startFromHome(app);
    assert.equal(await captureLine(app), null);
    await shot(app, "session-live.png");
    await goHome(app);
    await shot(app, "session-home-live.png");
    await goLive(app);

    // The microphone's device goes; the meeting's audio goes on.
    unloadModule("source_name=virtual_mic");
    await waitFor(async () => (await captureLine(app))?.startsWith("Microphone off — ") ?? false, {
      what: "the live view's line for the microphone",
      timeout: 15000,
    });
    const micError = (await eventsNamed(app, "audio-error")).map((e) => e.payload);
    assert.deepEqual(
      micError.map((p) => p.source),
      ["mic"],
    );
    assert.equal(await captureLine(app), `Microphone off — ${micError[0].message}`);
    await shot(app, "session-live-one-source-off.png");
    await goHome(app);
    assert.equal(await pill(app), "Recording (partial)");
    await shot(app, "session-home-one-source-off.png");
    await goLive(app);

    // Every sink goes too: the system audio stops. The session does not say Idle, offers no Start, and keeps its
    // service session.
    unloadModule("sink_name=micfeed");
    unloadModule("sink_name=speakers");
    // The capture's end shows the home view, as ever; its card says the capture stopped and what is left to do.
    await waitFor(async () => (await homeShown(app)) && (await pill(app)) === "Capture stopped", {
      what: "the card's Capture stopped",
      timeout: 15000,
    });
    await app.exec(`${CARD}.scrollIntoView({ block: "center" })`);
    assert.deepEqual(await cardButtons(app), ["Restart capture", "End session"]);
    await shot(app, "session-home-capture-stopped.png");
    await goLive(app);
    assert.ok((await captureLine(app))?.startsWith("Capture stopped — "), await captureLine(app));
    assert.equal(await app.exec('return !!document.querySelector(".overlay-title .rec-dot")'), false);
    await shot(app, "session-live-capture-stopped.png");
    await goHome(app);
    assert.deepEqual(endedSessions(service), []);
    assert.notEqual(await app.exec('return localStorage.getItem("quorvelai.session_started_at")'), null);

    // The devices come back: the captures start again in the same service session.
    restoreDevices();
    await waitClick(app, ".capture-controls button", "Restart capture", { timeout: 15000 });
    await waitFor(() => liveShown(app), { what: "the live view again", timeout: 15000 });
    await waitFor(async () => (await captureLine(app)) === null, {
      what: "both sources running again",
      timeout: 15000,
    });
    assert.equal(service.requestsTo("/v1/session/start").length, 1);

    await waitClick(app, ".overlay-end-session", "End session");
    await waitFor(() => homeShown(app), { what: "the home view after the end", timeout: 20000 });
    assert.deepEqual(endedSessions(service), ["sess-1"]);
  } finally {
    restoreDevicesIfAny();
    await app.close();
    await standIns.close();
    rmSync(sounds.dir, { recursive: true, force: true });
  }
});

// The speech stand-in closes a link that gets no audio for this long, as the real service does; the app's own span
// of silence before it lets a link go is longer, so on a link that reconnected regardless, the stand-in's closes
// would follow each other.
const SILENT_CLOSE_MS = 3000;

test("while the capture is stopped the link lets go and does not reconnect; Restart capture transcribes in the same service session, and the end recaps what was captured", async () => {
  const standIns = await startStandIns({ speech: { closeSilentAfterMs: SILENT_CLOSE_MS } });
  const { service, speech } = standIns;
  const sounds = makeSounds(SCRIPT);
  const app = await launch({ env: standIns.env, profile: profileFor(service) });
  let playing = null;
  const linkStates = async () => (await eventsNamed(app, "deepgram-state")).map((e) => e.payload.state);
  try {
    await installRecorder(app);
    await deviceRegistered(service);
    await startFromHome(app);
    playing = play(sounds.mic, "micfeed");
    const before = await finalsAfter(app, 2, "two finals before the capture stops");
    await playing.stop();
    playing = null;

    unloadModule("source_name=virtual_mic");
    unloadModule("sink_name=micfeed");
    unloadModule("sink_name=speakers");
    await waitFor(async () => (await homeShown(app)) && (await pill(app)) === "Capture stopped", {
      what: "the card's Capture stopped",
      timeout: 15000,
    });
    const stoppedAt = (await linkStates()).length;
    // Nothing feeds the link now: it lets its connection go and rests ("idle") with the session's token.
    await waitFor(async () => (await linkStates()).slice(stoppedAt).includes("idle") && speech.openSessions() === 0, {
      what: "the link to rest while the capture is stopped",
      timeout: 20000,
    }).catch(async (e) => {
      throw new Error(`${e.message}; ${speech.state.upgrades} connections, link: ${(await linkStates()).join(", ")}`);
    });
    // Nothing may connect from here on. The span covers a back-off pause and a stand-in's close several times over;
    // a loaded machine can only make a link that reconnects look better, never a resting one worse.
    const connections = speech.state.upgrades;
    await sleep(3 * (SILENT_CLOSE_MS + 1000));
    assert.equal(speech.state.upgrades, connections, `the link connected again: ${(await linkStates()).join(", ")}`);
    assert.equal(speech.openSessions(), 0);
    assert.equal(await pill(app), "Capture stopped");
    assert.deepEqual(endedSessions(service), []);

    // The captures start again: the link connects with the same service session's token and transcribes.
    restoreDevices();
    await waitClick(app, ".capture-controls button", "Restart capture", { timeout: 15000 });
    await waitFor(() => liveShown(app), { what: "the live view again", timeout: 15000 });
    playing = play(sounds.mic, "micfeed");
    const all = await finalsAfter(app, before.length + 2, "two finals after Restart capture");
    await playing.stop();
    playing = null;
    assert.equal(service.requestsTo("/v1/session/start").length, 1);
    assert.ok(speech.state.upgrades > connections);
    assert.equal(speech.state.refused, 0, "a connection with a token not the session's");

    // The end: one recap, of the turns before and after the stop, and the service session ended once.
    await waitClick(app, ".overlay-end-session", "End session");
    await waitFor(() => homeShown(app), { what: "the home view after the end", timeout: 20000 });
    assert.deepEqual(endedSessions(service), ["sess-1"]);
    const recaps = service.chats("recap");
    assert.equal(recaps.length, 1);
    const asked = JSON.stringify(recaps[0].json);
    for (const f of [all[0], all[all.length - 1]])
      assert.ok(asked.includes(f.text), `the recap is asked of "${f.text}"`);
  } finally {
    await playing?.stop().catch(() => {});
    restoreDevicesIfAny();
    await app.close();
    await standIns.close();
    rmSync(sounds.dir, { recursive: true, force: true });
  }
});
