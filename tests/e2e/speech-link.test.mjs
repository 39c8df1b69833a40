// The speech link going down during a session in the real window: the live view says that transcription is
// interrupted and why, and stops saying so once the link is open again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch, SCREENSHOTS, waitFor } from "./lib/app.mjs";
import { eventsNamed, installRecorder, profileFor, startFromHome, startStandIns, waitClick } from "./lib/road.mjs";

const LINE = ".overlay-link-down";
const REFUSED = "Transcription interrupted — refused (401 Unauthorized), retrying…";
const lineText = (app) => app.exec(`return document.querySelector(${JSON.stringify(LINE)})?.textContent ?? null`);

test("a link refused on every reconnect shows one line with the status until it opens again", async () => {
  const standIns = await startStandIns();
  const { service, speech } = standIns;
  const app = await launch({ env: standIns.env, profile: profileFor(service) });
  try {
    await installRecorder(app);
    await startFromHome(app);
    const opens = async () =>
      (await eventsNamed(app, "deepgram-state")).filter((e) => e.payload.state === "open").length;
    await waitFor(async () => (await opens()) === 1, { what: "the link to open", timeout: 15000 });
    assert.equal(await lineText(app), null);

    speech.refuse(true);
    speech.dropAll();
    await waitFor(async () => (await lineText(app)) === REFUSED, { what: "the interruption line", timeout: 20000 });
    assert.ok(speech.state.refused >= 1);
    assert.equal(await app.exec(`return document.querySelectorAll(${JSON.stringify(LINE)}).length`), 1);
    await app.screenshot(join(SCREENSHOTS, "live-link-refused.png"));

    speech.refuse(false);
    await waitFor(async () => (await opens()) === 2, { what: "the link to open again", timeout: 40000 });
    await waitFor(async () => (await lineText(app)) === null, { what: "the line to go" });
    assert.equal(speech.state.upgrades, 2);

    await waitClick(app, ".overlay-end-session", "End session");
    const states = (await eventsNamed(app, "deepgram-state")).map((e) => e.payload.state);
    assert.ok(states.includes("error"), `link states: ${states.join(", ")}`);
  } finally {
    await app.close();
    await standIns.close();
  }
});
