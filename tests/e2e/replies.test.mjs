// A reply belongs to the document whose call it answers. Each document's bridge numbers its calls from 1, so when
// the page is reloaded while a call of the old document is still out (here a nudge request the service holds), the
// new document soon has a call of the same number; the old call's answer, when it comes, must not settle that one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launch, waitFor } from "./lib/app.mjs";
import { deviceRegistered, profileFor, startStandIns } from "./lib/road.mjs";
import { NUDGES } from "../standins/service.mjs";

const reply = (ask) => ({
  kind: "nudges",
  status: 200,
  body: JSON.stringify({ content: JSON.stringify({ ...NUDGES, ask }) }),
});

// Records the number of every call the bridge posts (in `window.__sentIds`), then makes the calls that fill the
// numbers before `number` and one nudge request with that number, all in one turn of the page, so none of the
// page's own calls comes between. Answers the number of the nudge request; its outcome lands in `window.__held`.
const HELD_CALL = `
  const [number] = arguments;
  const handler = window.webkit.messageHandlers.shell;
  if (!window.__sentIds) {
    window.__sentIds = [];
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      const msg = JSON.parse(text);
      if (msg.t === 'invoke') window.__sentIds.push(msg.id);
      return post(text);
    };
  }
  const last = () => window.__sentIds[window.__sentIds.length - 1] ?? 0;
  while (last() < number - 1) window.__shell.invoke('get_settings');
  window.__held = { settled: false };
  window.__shell.invoke('request_nudges', { window: 'S1: where do we stand?' }).then(
    (value) => { window.__held = { settled: true, ok: true, value }; },
    (error) => { window.__held = { settled: true, ok: false, error: String(error) }; });
  return last();`;

test("an answer to a call of a replaced document does not settle the next document's call of the same number", async () => {
  const standIns = await startStandIns();
  const { service } = standIns;
  service.script("/v1/llm/chat", { ...reply(["OLD"]), hold: "old" }, { ...reply(["NEW"]), hold: "new" });
  const app = await launch({ env: standIns.env, profile: profileFor(service) });
  const held = () => service.chats("nudges").length;
  const answered = () =>
    app
      .stderr()
      .split("\n")
      .filter((l) => l.includes("[nudges] response in")).length;
  try {
    // Well past the calls the next document makes on its own before the test gets to it.
    const number = 400;
    // Nudges are asked for within a service session.
    await deviceRegistered(service);
    assert.equal((await app.invoke("backend_session_start")).ok, true);
    assert.equal(await app.exec(HELD_CALL, number), number);
    await waitFor(() => held() === 1, { what: "the first nudge request held by the service" });

    await app.request("POST", "/refresh", {});
    await waitFor(() => app.exec('return document.readyState === "complete" && !!window.__shell && !window.__held'), {
      what: "the next document",
      timeout: 20000,
    });
    assert.equal(await app.exec(HELD_CALL, number), number, "the next document has a call of the same number");
    await waitFor(() => held() === 2, { what: "the second nudge request held by the service" });

    // The old document's call is answered now; a call made after its answer was sent is settled after it.
    service.release("old");
    await waitFor(() => answered() === 1, { what: "the core to answer the old call" });
    assert.equal((await app.invoke("get_settings")).ok, true);
    assert.deepEqual(
      await app.exec("return window.__held"),
      { settled: false },
      "the old call's answer settled the new call",
    );

    // The new call settles with its own answer.
    service.release("new");
    const settled = await waitFor(
      async () => {
        const h = await app.exec("return window.__held");
        return h.settled ? h : null;
      },
      { what: "the new call to settle" },
    );
    assert.equal(settled.ok, true, settled.error);
    assert.deepEqual(settled.value.ask, ["NEW"]);
  } finally {
    await app.close();
    await standIns.close();
  }
});
