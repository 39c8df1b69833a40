// A control's tip goes with the view it belongs to. The page draws its tips itself; a tooltip of the toolkit's
// (what WebKit shows for a title attribute) stays over the next view until the pointer moves.
// Pictures for review: <build>/screenshots/tips-*.png.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { launch, pointerAway, SCREENSHOTS, sleep, tooltipWindows, waitFor } from "./lib/app.mjs";

const END = ".overlay-end-session";
const END_TIP = "Stop recording and end the session";

// The texts of the tips the page shows now, wherever their elements are.
const shownTips = (app) =>
  app.exec(
    `return [...document.querySelectorAll('[data-tip]')]
       .filter((e) => { const s = getComputedStyle(e, '::after'); return s.visibility === 'visible' && s.opacity === '1'; })
       .map((e) => e.dataset.tip);`,
  );

test("the end button's tip shows on hover and goes with the live view", async () => {
  const app = await launch();
  try {
    await waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });
    await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'on' });`);
    await waitFor(() => app.exec(`return !!document.querySelector('${END}')`), { what: "the live view" });

    const win = await app.rect();
    const [x, y] = await app.exec(
      `const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];`,
      END,
    );
    execFileSync("xdotool", ["mousemove", String(Math.round(win.x + x)), String(Math.round(win.y + y))]);
    await sleep(1500); // past the toolkit's tooltip delay: none of its tooltips comes up
    assert.deepEqual(tooltipWindows(), [], "a tooltip window of the toolkit's");
    await waitFor(async () => (await shownTips(app)).includes(END_TIP), { what: "the page's tip" });
    app.windowPicture(join(SCREENSHOTS, "tips-end-hovered.png"));

    // The session ends under the still pointer: the home view replaces the live one, and nothing of its tip stays.
    await app.execAsync(`await window.__shell.emit('recording-state', { source: 'mic', state: 'off' });`);
    await waitFor(() => app.exec('return !!document.querySelector(".container .card")'), { what: "the home view" });
    await sleep(1500); // past the page's tip delay: a tip under the still pointer would be up by now
    assert.ok(!(await shownTips(app)).includes(END_TIP), "the end button's tip over the home view");
    assert.equal(await app.exec("return document.body.innerText.includes(arguments[0])", END_TIP), false);
    assert.deepEqual(tooltipWindows(), [], "a tooltip window of the toolkit's");
    app.windowPicture(join(SCREENSHOTS, "tips-after-live.png"));
  } finally {
    pointerAway();
    await app.close();
  }
});
