// One whole session in the real window while things go wrong: the service answers one nudge request with a 500,
// one with a body that is not JSON and stalls one past the client's 30 seconds, and the speech link is cut once.
// The session carries on, each failure shows where the app shows it, and no final turn that reached the page is
// missing from the transcript card, the recap request or the history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launch, SCREENSHOTS, waitFor } from "./lib/app.mjs";
import {
  allHeard,
  consoleLines,
  eventsNamed,
  finalsSeen,
  installRecorder,
  makeSounds,
  play,
  profileFor,
  speakerLabel,
  sql,
  startFromHome,
  startStandIns,
  waitClick,
  assertTranscriptShows,
} from "./lib/road.mjs";
import { NUDGES } from "../standins/service.mjs";
import { SCRIPT } from "../standins/speech.mjs";

const FAILED = "[nudges] fetch failed:";
const STALL_MS = 31000;

test("a session rides out a 500, a body that is not JSON, a stall past 30 s and a cut speech link", async (t) => {
  const standIns = await startStandIns();
  const { service, speech } = standIns;
  service.script(
    "/v1/llm/chat",
    { kind: "nudges", status: 500, body: '{"error":"model overloaded"}' },
    { kind: "nudges", status: 200, body: '{"content": "{\\"ask\\": [\\"Who' },
    { kind: "nudges", stallMs: STALL_MS, status: 200, body: JSON.stringify({ content: JSON.stringify(NUDGES) }) },
  );
  const profile = profileFor(service);
  // Speech into the microphone and a steady tone as the meeting's audio, long enough to outlast the stall.
  const sounds = makeSounds(SCRIPT, { systemSeconds: 60 });
  const app = await launch({ env: standIns.env, profile });
  const playing = [];
  try {
    await installRecorder(app);
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await startFromHome(app);
    playing.push(play(sounds.system, "speakers"), play(sounds.mic, "micfeed"));
    const failures = (n) =>
      waitFor(
        async () => {
          const lines = await consoleLines(app, FAILED);
          return lines.length >= n ? lines : null;
        },
        { what: `${n} failed nudge requests`, timeout: 45000 },
      );
    const force = () => app.execAsync(`await window.__shell.emit('force-nudge-now', {});`);

    // The first tick after the first final meets the 500.
    let lines = await failures(1);
    assert.equal(lines[0], `${FAILED} llm/chat 500 Internal Server Error: {"error":"model overloaded"}`);
    await force();
    lines = await failures(2);
    assert.ok(!lines[1].includes("500") && lines[1].length > FAILED.length + 1, lines[1]);

    // The third request stalls; the speech link is cut while it hangs.
    await force();
    const stalled = await waitFor(() => service.chats("nudges").find((r) => r.scripted?.stallMs), {
      what: "the stalled request",
    });
    const finalsBeforeCut = (
      await waitFor(
        async () => {
          const f = await finalsSeen(app);
          return f.length >= 3 ? f : null;
        },
        { what: "three finals before the cut" },
      )
    ).length;
    speech.dropOnce();
    await waitFor(() => speech.state.upgrades === 2, { what: "the link to reconnect", timeout: 15000 });
    await waitFor(() => speech.state.sentFinals.some((f) => f.conn === 2), {
      what: "finals after the reconnect",
      timeout: 15000,
    });
    await app.screenshot(join(SCREENSHOTS, "road-faults-during-stall.png"));

    lines = await failures(3);
    const gaveUpAfter = Date.now() - stalled.at;
    assert.ok(gaveUpAfter >= 29000, `the stalled request failed ${gaveUpAfter} ms after it was sent`);
    assert.ok(!lines[2].includes(NUDGES.ask[0]), lines[2]);
    for (const line of lines) t.diagnostic(line);

    // The next request after the stall is answered, and its nudges show.
    await waitFor(
      () => app.exec('return document.querySelectorAll(".overlay-section[data-section] li").length === 3'),
      {
        what: "nudges after the faults",
        timeout: 20000,
      },
    );
    await app.screenshot(join(SCREENSHOTS, "road-faults-recovered.png"));
    await Promise.all(playing.map((p) => p.stop()));
    await allHeard(speech, sounds);

    const states = (await eventsNamed(app, "deepgram-state")).map((e) => e.payload.state);
    const cut = states.lastIndexOf("reconnecting");
    assert.ok(cut > 0 && states.slice(cut).includes("open"), `link states: ${states.join(", ")}`);
    t.diagnostic(`link states: ${states.join(", ")}`);
    assert.equal(speech.state.dropped, 1);

    const finals = await waitFor(
      async () => {
        const f = await finalsSeen(app);
        return f.length === speech.state.sentFinals.length ? f : null;
      },
      { what: "every final the link was sent" },
    );
    assert.ok(finals.length > finalsBeforeCut + 2, `${finalsBeforeCut} then ${finals.length} finals`);
    assert.deepEqual(
      finals.map((f) => f.text),
      speech.state.sentFinals.map((f) => f.text),
    );

    await waitClick(app, ".overlay-end-session", "End session");
    await waitFor(() => app.exec('return !!document.querySelector(".recap")'), { what: "the recap", timeout: 20000 });
    await assertTranscriptShows(app, finals);
    const [recapRequest] = service.chats("recap");
    assert.equal(
      recapRequest.json.messages[1].content,
      finals.map((f) => `${speakerLabel(f.speaker)}: ${f.text}`).join("\n"),
    );
    // The history orders turns by stream time, which restarted with the new link; every final is there once.
    const rows = await sql(app, "SELECT speaker, text FROM turns");
    assert.deepEqual(
      rows.map((r) => `${speakerLabel(r.speaker)}: ${r.text}`).sort(),
      finals.map((f) => `${speakerLabel(f.speaker)}: ${f.text}`).sort(),
    );
    assert.equal((await sql(app, "SELECT COUNT(*) AS n FROM sessions"))[0].n, 1);
    assert.equal((await sql(app, "SELECT COUNT(*) AS n FROM recaps"))[0].n, 1);
  } finally {
    await Promise.all(playing.map((p) => p.stop().catch(() => {})));
    await app.close();
    await standIns.close();
    rmSync(sounds.dir, { recursive: true, force: true });
  }
});
