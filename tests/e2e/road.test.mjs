// One whole session in the real executable and window, against the local stand-ins of both services, with real
// sound, a real keyring and a real screenshot: first start, Start, speech, nudges, a screen analysis, End session,
// the saved session and its exports, Quit, and what a restart brings back. Every reply, event, console line, log
// line and file of the run is then searched for the two tokens the stand-ins issued.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launch, SCREENSHOTS, sleep, waitFor } from "./lib/app.mjs";
import {
  allHeard,
  answerSaveDialog,
  eventsNamed,
  filesBelow,
  finalsSeen,
  installRecorder,
  keyringItemsHolding,
  keyringToken,
  leaks,
  makeSounds,
  play,
  profileFor,
  recorded,
  speakerLabel,
  sql,
  startFromHome,
  startStandIns,
  waitClick,
  assertTranscriptShows,
} from "./lib/road.mjs";
import { NUDGES, RECAP } from "../standins/service.mjs";
import { SCRIPT } from "../standins/speech.mjs";

const mmss = (t) => `${String(Math.floor(t / 60)).padStart(2, "0")}:${String(Math.floor(t % 60)).padStart(2, "0")}`;

async function shot(app, name) {
  await sleep(400); // the driver's screenshot can lag a fresh paint
  await app.screenshot(join(SCREENSHOTS, name));
}

// The page's share of the traces. The reply of backend_session_start is the one place the page is handed the
// speech token (it carries the whole speech credential record); it is set aside, and every other trace is searched.
function pageTraces(run, rec) {
  const replies = rec.replies.filter((r) => r.cmd !== "backend_session_start");
  assert.equal(rec.replies.length - replies.length, run === "run 1" ? 1 : 0, `${run}: session-start replies`);
  // The home view registers at every mount: in the first run again when the session has ended.
  if (run === "run 1")
    assert.ok(
      replies.some((r) => r.cmd === "backend_register"),
      "the registration reply was recorded",
    );
  return [
    [`${run} replies`, replies.map((r) => `${r.cmd} ${r.value}`).join("\n")],
    [`${run} messages to the core`, rec.posted.join("\n")],
    [`${run} events`, JSON.stringify(rec.events)],
    [`${run} page console`, rec.console.map((c) => c.join(" ")).join("\n")],
  ];
}

const homeShown = (app) => app.exec('return !!document.querySelector(".container .capture-controls")');

test("the road of one session, and what the next start brings back", async (t) => {
  const standIns = await startStandIns();
  const { service, speech } = standIns;
  const profile = profileFor(service);
  const sounds = makeSounds(SCRIPT.slice(0, 4));
  const exportsDir = join(profile.home, "exports");
  mkdirSync(exportsDir, { recursive: true });
  const traces = []; // [label, text] of everything the run showed, searched for the tokens at the end
  let app = await launch({ env: standIns.env, profile });
  try {
    await installRecorder(app);

    await t.test("first start: the home view, the device registered, its token only in the keyring", async () => {
      await waitFor(() => homeShown(app), { what: "the home view" });
      const [register] = await waitFor(
        () => service.requestsTo("/v1/register").length && service.requestsTo("/v1/register"),
        {
          what: "the registration",
        },
      );
      assert.equal(register.headers.authorization, undefined);
      assert.match(register.json.deviceId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(await app.exec('return localStorage.getItem("quorvelai.device_id")'), register.json.deviceId);
      await waitFor(() => keyringToken() === service.deviceToken, { what: "the token in the keyring" });
      const keys = readFileSync(join(profile.data, "ai.quorvel.app", "keys.json"), "utf8");
      assert.equal(keys, `{\n  "backend_url": ${JSON.stringify(service.url)},\n  "device_token": ""\n}`);
      assert.equal(await app.exec('return !!document.querySelector(".tutorial-card")'), true);
      await shot(app, "road-home-first-start.png");
      await waitClick(app, ".tutorial-card button", "Got it");
      assert.equal(await app.exec('return localStorage.getItem("quorvelai.tutorial_dismissed")'), "true");
      // History on before the session, so its turns are written as they arrive.
      await waitClick(app, "button.more-toggle", "▸ Settings & history");
      await app.exec('document.querySelector(".toggle input[type=checkbox]").click()');
      assert.equal(await app.exec('return localStorage.getItem("quorvelai.save_transcripts")'), "true");
    });

    await t.test("Start asks for consent and the meeting type, then the live view is 560 x 760 on top", async () => {
      await startFromHome(app);
      const [start] = service.requestsTo("/v1/session/start");
      assert.equal(start.headers.authorization, `Bearer ${service.deviceToken}`);
      await waitFor(
        async () => {
          const r = await app.rect();
          return r.width === 560 && r.height === 760;
        },
        { what: "the live size" },
      );
      assert.deepEqual(await app.invoke("plugin:window|is_always_on_top", { label: "overlay" }), {
        ok: true,
        value: true,
      });
      const on = (await eventsNamed(app, "recording-state"))
        .filter((e) => e.payload.state === "on")
        .map((e) => e.payload.source);
      assert.deepEqual(on.sort(), ["mic", "system"]);
      await waitFor(() => speech.state.upgrades === 1, { what: "the listen session" });
      await shot(app, "road-live-listening.png");
    });

    await t.test(
      "speech into the microphone and the speakers gives levels, finals and, on schedule, nudges",
      async () => {
        // The levels come to the page as events, by a way of their own, once it asks for them: both sources in one.
        assert.deepEqual(await app.invoke("set_levels_wanted", { wanted: true }), { ok: true, value: null });
        await Promise.all([play(sounds.mic, "micfeed"), play(sounds.system, "speakers")]);
        await allHeard(speech, sounds);
        let levels = [];
        const loudest = (source) => Math.max(0, ...levels.filter((l) => l.source === source).map((l) => l.rms));
        await waitFor(
          async () => {
            levels = (await eventsNamed(app, "audio-level")).flatMap((e) => e.payload.levels);
            return loudest("mic") > 0.01 && loudest("system") > 0.01;
          },
          { what: "loud levels of both sources" },
        ).catch(() => {});
        assert.ok(loudest("mic") > 0.01, `microphone levels: ${levels.filter((l) => l.source === "mic").length}`);
        assert.ok(loudest("system") > 0.01, `system levels: ${levels.filter((l) => l.source === "system").length}`);

        const finals = await waitFor(
          async () => {
            const f = await finalsSeen(app);
            return f.length >= 3 && f.length === speech.state.sentFinals.length ? f : null;
          },
          { what: "the finals", timeout: 15000 },
        );
        assert.deepEqual(
          finals.map((f) => [f.speaker, f.text]),
          speech.state.sentFinals.map((f) => [f.speaker, f.text]),
        );

        // The engine's first tick fires 900 ms after the first final; the rest is allowance for a loaded machine. A
        // first tick that waited the spacing of later ticks instead would come 5.5 s after the first final at the
        // soonest: 3.5 s after the second, a question, which comes two seconds of speech after the first.
        const [first] = await waitFor(() => service.chats("nudges").length && service.chats("nudges"), {
          what: "a nudge request",
        });
        const after = first.at - finals[0].at;
        assert.ok(after >= 800 && after <= 5000, `first nudge request ${after} ms after the first final`);
        assert.match(first.json.messages[1].content, new RegExp(`S1: ${finals[0].text.replace(/[.?]/g, "\\$&")}`));
        await waitFor(
          () => app.exec('return document.querySelectorAll(".overlay-section[data-section] li").length === 3'),
          {
            what: "the nudges in the live view",
          },
        );
        const shown =
          await app.exec(`return Object.fromEntries([...document.querySelectorAll('.overlay-section[data-section]')]
        .map((s) => [s.dataset.section, [...s.querySelectorAll('.bullet-text')].map((b) => b.textContent)]))`);
        assert.deepEqual(shown, { ask: NUDGES.ask, clarify: NUDGES.clarify, next_steps: NUDGES.next_steps });
        await shot(app, "road-live-nudges.png");
      },
    );

    await t.test("F13 analyses a real screenshot and the Screen section shows it", async () => {
      const screen = execFileSync("xdpyinfo", { encoding: "utf8" }).match(/dimensions:\s+(\d+)x(\d+) pixels/);
      const f13 = (await app.invoke("plugin:global-shortcut|is_registered", { shortcut: "F13" })).value === true;
      if (!f13) t.diagnostic("F13 is not available on this display; pressing Alt+X, the same action");
      execFileSync("xdotool", ["key", "--clearmodifiers", f13 ? "F13" : "alt+x"]);
      await waitFor(() => app.exec('return !!document.querySelector(".overlay-screen .screen-subject")'), {
        what: "the screen analysis",
        timeout: 20000,
      });
      assert.equal(await app.exec('return document.querySelector(".screen-subject").textContent'), "A screenshot");
      assert.equal(
        await app.exec('return document.querySelector(".screen-answer").textContent'),
        `The screen is ${screen[1]}×${screen[2]} pixels.`,
      );
      const [vision] = service.requestsTo("/v1/vision");
      assert.equal(vision.json.sessionId, "sess-1");
      assert.equal(vision.status, 200);
      await shot(app, "road-live-screen.png");
    });

    let finals;
    await t.test("End session: the home view with the recap and the transcript of the finals", async () => {
      finals = await finalsSeen(app);
      await waitClick(app, ".overlay-end-session", "End session");
      await waitFor(() => homeShown(app), { what: "the home view" });
      await waitFor(() => app.exec('return !!document.querySelector(".recap")'), { what: "the recap", timeout: 20000 });
      const [recapRequest] = service.chats("recap");
      assert.equal(
        recapRequest.json.messages[1].content,
        finals.map((f) => `${speakerLabel(f.speaker)}: ${f.text}`).join("\n"),
      );
      const sections = await app.exec(`return [...document.querySelectorAll('.recap-section')].map((s) =>
        [s.querySelector('h3').textContent, [...s.querySelectorAll('li, .followup-draft')].map((e) => e.textContent)])`);
      assert.deepEqual(sections, [
        ["Decisions", RECAP.decisions],
        ["Open questions", RECAP.open_questions],
        ["Action items", ["Send the summary to the team · S1 · Friday"]],
        ["Follow-up draft", [RECAP.followup_draft]],
      ]);
      await assertTranscriptShows(app, finals);
      await waitFor(() => service.requestsTo("/v1/session/end").length === 1, { what: "the session end" });
      await waitFor(() => speech.state.closeStream === 1, { what: "CloseStream on the link" });
      await app.exec(`document.querySelector('.recap').scrollIntoView()`);
      await shot(app, "road-home-recap.png");
    });

    await t.test("the session is under Saved sessions and exports as .txt, .json and .md", async () => {
      await waitClick(app, "button.more-toggle", "▸ Settings & history");
      await waitFor(() => app.exec('return document.querySelectorAll(".sessions-list li").length === 1'), {
        what: "the saved session",
      });
      const [row] = await sql(app, "SELECT id, title, started_at, ended_at FROM sessions");
      const session = { id: row.id, title: row.title, started_at: row.started_at, ended_at: row.ended_at };
      const rows = (await sql(app, "SELECT t_start, t_end, source, speaker, text FROM turns ORDER BY t_start")).map(
        ({ t_start, t_end, source, speaker, text }) => ({ t_start, t_end, source, speaker, text }),
      );
      assert.deepEqual(
        rows.map((r) => [r.speaker, r.text]),
        finals.map((f) => [f.speaker, f.text]),
      );
      assert.ok(session.ended_at >= session.started_at);
      await app.exec('document.querySelector(".sessions-list li").click()');
      await waitFor(
        () =>
          app.exec(
            `return document.querySelectorAll('.session-detail .transcript-turn').length === arguments[0]`,
            finals.length,
          ),
        {
          what: "the session detail",
        },
      );
      await app.exec(`document.querySelector('.session-detail').scrollIntoView()`);
      await shot(app, "road-saved-session.png");

      const localStart = await app.exec("return new Date(arguments[0]).toLocaleString()", session.started_at);
      const expected = {
        txt:
          `# ${session.title}\n# started ${new Date(session.started_at).toISOString()}\n\n` +
          rows.map((r) => `[${mmss(r.t_start)}] ${speakerLabel(r.speaker)}: ${r.text}`).join("\n") +
          "\n",
        json: JSON.stringify({ session, turns: rows, recap: RECAP }, null, 2) + "\n",
        md:
          `# ${session.title}\n\n_${localStart}_\n\n` +
          `## Decisions\n- ${RECAP.decisions[0]}\n\n## Open questions\n- ${RECAP.open_questions[0]}\n\n` +
          "## Action items\n- Send the summary to the team _(owner: S1)_ _(due: Friday)_\n\n" +
          `## Follow-up draft\n\n${RECAP.followup_draft}\n`,
      };
      for (const format of ["txt", "json", "md"]) {
        const target = join(exportsDir, `road.${format}`);
        await waitClick(app, ".session-detail .copy-btn", `.${format}`);
        await answerSaveDialog(`Export as .${format}`, target);
        await waitFor(() => existsSync(target) && readFileSync(target, "utf8").length > 0, {
          what: `the .${format} export`,
        });
        await sleep(200);
        assert.equal(readFileSync(target, "utf8"), expected[format], `.${format}`);
      }
    });

    await t.test('demo mode on, the window moved, then "Quit Quorvel" ends with status 0', async () => {
      // This desktop cannot hide the window, so the chip offers no switch; demo mode is set through the core.
      await waitFor(
        () =>
          app.exec(
            'return document.querySelector(".visibility-chip.warn")?.textContent.trim() === "Visible in recordings"',
          ),
        {
          what: "the chip at visible",
        },
      );
      assert.deepEqual(await app.invoke("set_demo_visibility", { visible: true }), { ok: true, value: null });
      assert.equal((await app.invoke("screen_protection_status")).value.demo, true);
      await app.moveTo(150, 90);
      const rec = await recorded(app);
      // The recorder heard the replies it should have: the nudges and the screen analysis among them.
      assert.ok(
        rec.replies.some((r) => r.cmd === "request_nudges" && r.value.includes(NUDGES.ask[0])),
        "a nudge reply was recorded",
      );
      assert.ok(
        rec.replies.some((r) => r.cmd === "capture_and_analyze_screen" && r.ok),
        "the screen analysis reply was recorded",
      );
      traces.push(...pageTraces("run 1", rec), [
        "run 1 localStorage",
        await app.exec("return JSON.stringify({ ...localStorage })"),
      ]);
      // The click ends the process, so its own answer may never come.
      app
        .exec(
          `[...document.querySelectorAll('button.more-toggle')].find((b) => b.textContent.trim() === 'Quit Quorvel').click()`,
        )
        .catch(() => {});
      assert.equal(await app.waitExit(), 0);
      traces.push(["run 1 stdout", app.stdout()], ["run 1 stderr", app.stderr()]);
      assert.match(app.stdout(), /\[session\] started: sess-1/);
    });
  } finally {
    await app.close();
  }

  app = await launch({ env: standIns.env, profile });
  try {
    await installRecorder(app);
    await t.test("the next start: position restored, tutorial still dismissed, demo mode off", async () => {
      await waitFor(() => homeShown(app), { what: "the home view" });
      const rect = await app.rect();
      assert.deepEqual([rect.x, rect.y, rect.width, rect.height], [150, 90, 640, 760]);
      assert.equal(await app.exec('return !!document.querySelector(".tutorial-card")'), false);
      assert.equal((await app.invoke("screen_protection_status")).value.demo, false);
      await waitFor(
        () =>
          app.exec(
            'return document.querySelector(".visibility-chip.warn")?.textContent.trim() === "Visible in recordings"',
          ),
        {
          what: "the chip at visible",
        },
      );
      await waitClick(app, "button.more-toggle", "▸ Settings & history");
      await waitFor(() => app.exec('return document.querySelectorAll(".sessions-list li").length === 1'), {
        what: "the saved session after the restart",
      });
      await waitFor(() => service.requestsTo("/v1/register").length === 3, { what: "the registration at the restart" });
      await shot(app, "road-home-restarted.png");
      traces.push(...pageTraces("run 2", await recorded(app)), [
        "run 2 localStorage",
        await app.exec("return JSON.stringify({ ...localStorage })"),
      ]);
    });
  } finally {
    await app.close();
  }
  traces.push(["run 2 stdout", app.stdout()], ["run 2 stderr", app.stderr()]);

  await t.test("neither token appears in any reply, event, console or log line, or file of the run", () => {
    const secrets = [service.deviceToken, service.sttToken];
    const files = filesBelow(profile.root).map(([path, bytes]) => [path.slice(profile.root.length), bytes]);
    assert.ok(
      files.some(([p]) => p.endsWith("copilot.db")),
      "the history database is among the searched files",
    );
    assert.ok(
      files.some(([p]) => p.endsWith("road.json")),
      "the exports are among the searched files",
    );
    assert.deepEqual(leaks([...traces, ...files], secrets), []);
    assert.equal(keyringToken(), service.deviceToken);
    assert.equal(keyringItemsHolding(service.deviceToken).length, 1);
  });

  await standIns.close();
  rmSync(sounds.dir, { recursive: true, force: true });
});
