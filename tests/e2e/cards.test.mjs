// The home cards in the real window: a first Start through both dialogs against a local stand-in of the service,
// the capture card showing that running session on a return to the home view, then a saved session under Saved
// sessions and its Markdown export written where the save dialog was told.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clipboardText, launch, makeProfile, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";
import { startService } from "../standins/service.mjs";
import { answerSaveDialog, deviceRegistered, play, waitClick } from "./lib/road.mjs";

// The driver's screenshot can lag a fresh paint; give the page a moment first.
async function shot(app, file) {
  await sleep(400);
  await app.screenshot(file);
}

// A profile whose keys.json points the core at the stand-in.
function profileFor(standIn) {
  const profile = makeProfile();
  const dataDir = join(profile.data, "ai.quorvel.app");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "keys.json"), JSON.stringify({ backend_url: standIn.url }));
  return profile;
}

test("the first Start asks for consent, then the meeting type, then starts the session and both sources", async () => {
  const standIn = await startService();
  const asked = (path) => standIn.requestsTo(path).length > 0;
  const app = await launch({ profile: profileFor(standIn) });
  try {
    await deviceRegistered(standIn);
    await app.execAsync(`
      window.__e2eRecording = [];
      await window.__shell.listen('recording-state', (e) => window.__e2eRecording.push(e.payload));`);
    await waitFor(
      () => app.exec(`return !!document.querySelector('.capture-controls button.primary:not([disabled])')`),
      {
        what: "an input device to start with",
      },
    );
    await app.exec(`document.querySelector('.capture-controls').scrollIntoView({ block: 'center' })`);
    await shot(app, join(SCREENSHOTS, "cards-capture.png"));

    await waitClick(app, ".capture-controls button:not([disabled])", "Start session");
    await waitFor(() => app.exec(`return !!document.querySelector('.modal-backdrop .modal')`), {
      what: "the consent dialog",
    });
    assert.equal(await app.exec(`return document.querySelector('.modal h2').textContent`), "Before you record");
    await shot(app, join(SCREENSHOTS, "cards-consent.png"));

    await waitClick(app, ".modal button", "I understand — I have the consent I need");
    await waitFor(
      () => app.exec(`return document.querySelector('.modal h2')?.textContent === 'What kind of meeting is this?'`),
      { what: "the meeting-type dialog" },
    );
    await shot(app, join(SCREENSHOTS, "cards-meeting-type.png"));
    assert.equal(asked("/v1/session/start"), false);

    await waitClick(app, ".modal-choice .modal-choice-label", "Team meeting");
    await waitFor(() => asked("/v1/session/start"), { what: "/v1/session/start at the stand-in" });
    await waitFor(
      async () => {
        const events = await app.exec("return window.__e2eRecording");
        const on = new Set(events.filter((e) => e.state === "on").map((e) => e.source));
        return on.has("mic") && on.has("system");
      },
      { what: "both sources on", timeout: 15000 },
    );
    assert.equal(await app.exec(`return localStorage.getItem('quorvelai.meeting_type')`), "team");
    assert.equal(await app.exec(`return localStorage.getItem('quorvelai.consent_ack')`), "v1");
    assert.match(await app.exec(`return localStorage.getItem('quorvelai.session_started_at')`), /^\d+$/);
    await shot(app, join(SCREENSHOTS, "cards-started.png"));
  } finally {
    await app.close();
    await standIn.close();
  }
});

test("back on the home view during a session the capture card shows that session, its meters move, and Start is not offered", async () => {
  const standIn = await startService();
  const app = await launch({ profile: profileFor(standIn) });
  const tone = join(mkdtempSync(join(tmpdir(), "quorvel-tone-")), "tone.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "2", tone, "synth", "30", "sine", "440", "vol", "0.5"]);
  const sounds = [];
  // The app's capture streams, beside the sound server's own (the virtual microphone reads its feed through one).
  const captures = () =>
    execFileSync("pactl", ["list", "short", "source-outputs"], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  const before = captures().length;
  try {
    await deviceRegistered(standIn);
    await app.exec(`localStorage.setItem('quorvelai.consent_ack', 'v1')`);
    await waitClick(app, ".capture-controls button:not([disabled])", "Start session");
    await waitClick(app, ".modal-choice .modal-choice-label", "Team meeting");
    await waitFor(() => app.exec(`return !!document.querySelector('.overlay')`), {
      what: "the live view",
      timeout: 15000,
    });

    await app.exec(`document.querySelector('button[data-tip="Settings & sessions"]').click()`);
    const card = () =>
      app.exec(`const card = document.querySelector('.device-select').closest('.card');
        const meter = (name) => Number(card.querySelector('[aria-label="' + name + '"]').getAttribute('aria-valuenow'));
        return {
          status: card.querySelector('.pill').textContent,
          buttons: [...card.querySelectorAll('.capture-controls button')].map((b) => b.textContent + (b.disabled ? ' (disabled)' : '')),
          picker: card.querySelector('.device-select').disabled ? 'locked' : 'open',
          on: [...card.querySelectorAll('.row-label .dim')].length,
          mic: meter('Microphone level'),
          system: meter('System audio level'),
        };`);
    await waitFor(async () => (await card()).status === "Recording", { what: "the Recording status on the home view" });
    assert.deepEqual(
      { ...(await card()), mic: 0, system: 0 },
      { status: "Recording", buttons: ["Stop session"], picker: "locked", on: 2, mic: 0, system: 0 },
    );

    sounds.push(play(tone, "micfeed"), play(tone, "speakers"));
    await waitFor(
      async () => {
        const { mic, system } = await card();
        return mic > 0 && system > 0;
      },
      { what: "both meters moving with the sound played", timeout: 15000 },
    );
    await app.exec(`document.querySelector('.device-select').closest('.card').scrollIntoView({ block: 'center' })`);
    await shot(app, join(SCREENSHOTS, "cards-capture-running.png"));
    assert.equal(standIn.requestsTo("/v1/session/start").length, 1);
    assert.equal(captures().length, before + 2);

    await waitClick(app, ".capture-controls button:not([disabled])", "Stop session");
    await waitFor(async () => (await card()).status === "Idle", { what: "Idle after Stop", timeout: 15000 });
    await waitFor(() => captures().length === before, { what: "no capture stream of the app left", timeout: 15000 });
    assert.deepEqual((await card()).buttons, ["Start session"]);
  } finally {
    await Promise.all(sounds.map((s) => s.stop()));
    await app.close();
    await standIn.close();
  }
});

test("a saved session shows under Saved sessions and its .md export matches byte for byte", async () => {
  const standIn = await startService();
  const profile = profileFor(standIn);
  const app = await launch({ profile });
  try {
    await deviceRegistered(standIn);
    // A service session, so that the recap has one to ask within.
    const started = await app.invoke("backend_session_start");
    assert.equal(started.ok, true, JSON.stringify(started));

    // Finals as the transcription link would emit them, through the core's event bus.
    await app.execAsync(`
      const finals = [[0, 1.2, 'Shall we ship <b>Friday</b>?'], [1, 65.9, 'Yes, Friday.'], [null, 70, 'Who reviews?']];
      for (const [speaker, t, text] of finals) {
        await window.__shell.emit('transcript-event',
          { kind: 'final', speaker, t_start: t, t_end: t + 1, text, latency_ms: 120, confidence: 0.93 });
      }`);
    await waitFor(() => app.exec(`return document.querySelectorAll('.transcript-turn').length === 3`), {
      what: "the transcript card",
    });
    assert.equal(
      await app.exec(`return document.querySelector('.transcript-turn .transcript-text').textContent`),
      "Shall we ship <b>Friday</b>?",
    );
    assert.equal(await app.exec(`return document.querySelector('.transcript-scroll b')`), null);

    await waitClick(app, ".capture-controls button:not([disabled])", "Summarize");
    await waitFor(() => app.exec(`return !!document.querySelector('.recap')`), { what: "the recap", timeout: 15000 });
    // A section's copy button writes the section to the desktop's clipboard on a click.
    await app.click(".recap .recap-section .copy-btn");
    await waitFor(() => clipboardText() === "- Ship the beta on Friday.", { what: "the decisions on the clipboard" });
    await waitClick(app, ".capture-controls button", "Save this session");
    const outcome = await waitFor(
      () =>
        app.exec(`const card = document.querySelectorAll('.card')[document.querySelectorAll('.card').length - 1];
          if (card.querySelector('p.error')) return 'error: ' + card.querySelector('p.error').textContent;
          return [...card.querySelectorAll('.note')].find((n) => n.textContent.startsWith('Saved to sessions.'))?.textContent;`),
      { what: "the saved note" },
    );
    assert.equal(outcome, "Saved to sessions. This live view still clears when a new call starts.");
    await app.exec(`document.querySelector('.recap').scrollIntoView()`);
    await shot(app, join(SCREENSHOTS, "cards-recap-transcript.png"));

    await waitClick(app, "button.more-toggle", "▸ Settings & history");
    await app.exec(`document.querySelector('.toggle input[type=checkbox]').click()`);
    assert.equal(await app.exec(`return localStorage.getItem('quorvelai.save_transcripts')`), "true");
    await waitFor(() => app.exec(`return document.querySelectorAll('.sessions-list li').length === 1`), {
      what: "the saved session",
    });
    const title = await app.exec(`return document.querySelector('.sessions-list .session-title').textContent`);
    assert.match(title, /^Session /);
    await app.exec(`document.querySelector('.sessions-list li').click()`);
    await waitFor(() => app.exec(`return document.querySelectorAll('.session-detail .transcript-turn').length === 3`), {
      what: "the session detail",
    });
    await app.exec(`document.querySelector('.session-detail').scrollIntoView()`);
    await shot(app, join(SCREENSHOTS, "cards-saved-sessions.png"));

    const target = join(profile.home, "exports", "session.md");
    mkdirSync(join(profile.home, "exports"), { recursive: true });
    await waitClick(app, ".session-detail .copy-btn", ".md");
    await answerSaveDialog("Export as .md", target);
    await waitFor(() => existsSync(target), { what: "the exported file" });

    const expected =
      `# ${title}\n\n_${title.slice("Session ".length)}_\n\n` +
      "## Decisions\n- Ship the beta on Friday.\n\n" +
      "## Open questions\n- Who reviews the release notes?\n\n" +
      "## Action items\n- Send the summary to the team _(owner: S1)_ _(due: Friday)_\n\n" +
      "## Follow-up draft\n\nThanks all — we ship the beta on Friday; I will send the summary.\n";
    assert.equal(readFileSync(target, "utf8"), expected);
  } finally {
    await app.close();
    await standIn.close();
  }
});

test("a transcript of 3,000 turns is drawn as the turns in sight: it follows the end and scrolls to the start", async () => {
  const app = await launch();
  try {
    await waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });
    const count = 3000;
    await app.execAsync(
      `const sent = [];
       for (let i = 0; i < args[0]; i++)
         sent.push(window.__shell.emit('transcript-event',
           { kind: 'final', speaker: i % 2, t_start: i, t_end: i + 0.5, text: 'turn ' + i, latency_ms: 5, confidence: 0.9 }));
       await Promise.all(sent);`,
      count,
    );
    const box = () =>
      app.exec(`const box = document.querySelector('.transcript-scroll');
        const rows = [...box.querySelectorAll('.transcript-turn')];
        const inSight = rows.filter((r) => {
          const [b, t] = [box.getBoundingClientRect(), r.getBoundingClientRect()];
          return t.bottom > b.top && t.top < b.bottom;
        });
        return { drawn: rows.length, inSight: inSight.map((r) => r.querySelector('.transcript-text').textContent),
          top: box.scrollTop, end: box.scrollHeight - box.clientHeight };`);
    await waitFor(async () => (await box()).inSight.includes(`turn ${count - 1}`), { what: "the last turn in sight" });
    let shown = await box();
    assert.ok(shown.drawn < 60, `${shown.drawn} turns drawn`);
    assert.ok(Math.abs(shown.top - shown.end) <= 1, `scrolled to ${shown.top} of ${shown.end}`);

    await app.exec("document.querySelector('.transcript-scroll').scrollTop = 0");
    await waitFor(async () => (await box()).inSight[0] === "turn 0", { what: "the first turn in sight" });
    shown = await box();
    assert.ok(shown.drawn < 60, `${shown.drawn} turns drawn`);
    assert.deepEqual(
      shown.inSight,
      shown.inSight.map((_, k) => `turn ${k}`),
    );
  } finally {
    await app.close();
  }
});
