// The real window on a Wayland desktop: sway with its portals and PipeWire as the sound server, as
// scripts/with-wayland --pipewire starts them. The window is a native Wayland client there; a whole session runs on
// PipeWire as on PulseAudio; the screen analysis gets its screenshot from the desktop's portal; and the live view
// says that the desktop does not keep it above the other windows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { launch, SCREENSHOTS, waitFor } from "../e2e/lib/app.mjs";
import {
  allHeard,
  eventsNamed,
  finalsSeen,
  installRecorder,
  makeSounds,
  play,
  profileFor,
  startFromHome,
  startStandIns,
  waitClick,
} from "../e2e/lib/road.mjs";
import { SCRIPT } from "../standins/speech.mjs";

if (!process.env.WAYLAND_DISPLAY || !process.env.SWAYSOCK)
  throw new Error("run under scripts/with-services scripts/with-wayland --pipewire");

// The compositor's windows: every node of its tree that shows a client.
function compositorWindows() {
  const windows = [];
  const walk = (node) => {
    if (node.pid) windows.push(node);
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
  };
  walk(JSON.parse(execFileSync("swaymsg", ["-r", "-t", "get_tree"], { encoding: "utf8" })));
  return windows;
}

// The compositor's own picture of its output, for looking at.
function desktopPicture(name) {
  const file = join(SCREENSHOTS, name);
  execFileSync("mkdir", ["-p", SCREENSHOTS]);
  execFileSync("grim", [file]);
  return file;
}

const outputSize = () => {
  const [output] = JSON.parse(execFileSync("swaymsg", ["-r", "-t", "get_outputs"], { encoding: "utf8" }));
  return `${output.current_mode.width}×${output.current_mode.height}`;
};

test("the window opens as a native Wayland client of the compositor", async (t) => {
  const app = await launch();
  t.after(() => app.close());
  const ours = await waitFor(() => compositorWindows().find((w) => w.name === "Quorvel AI"), {
    what: "the window in the compositor's tree",
  });
  assert.equal(ours.shell, "xdg_shell", `the window came as ${ours.shell}`);
  // Nothing of it on the compositor's X server.
  assert.throws(() => execFileSync("xdotool", ["search", "--name", "^Quorvel AI$"], { stdio: "ignore" }));
  desktopPicture("wayland-home.png");
});

test("as an Xwayland client the window's screen analysis also asks the portal", async (t) => {
  // The compositor's X server shows no screen in its root window: its X11 capture gives nothing to send.
  const app = await launch({ env: { GDK_BACKEND: "x11" } });
  t.after(() => app.close());
  await waitFor(() => app.xid(), { what: "the window on the compositor's X server" });
  const before = app.stderr().length;
  // Without a service session the call fails, after the screenshot has been taken.
  assert.deepEqual(await app.invoke("capture_and_analyze_screen", { profile: null, hint: null }), {
    ok: false,
    error: "no_active_session",
  });
  assert.match(app.stderr().slice(before), /\[screen\] capturing the screen through the desktop's screenshot portal\n/);
});

test("a session on PipeWire through the stand-ins, with the screen from the portal", async (t) => {
  assert.match(execFileSync("pactl", ["info"], { encoding: "utf8" }), /Server Name: .*on PipeWire/);
  const standIns = await startStandIns();
  t.after(() => standIns.close());
  const { service, speech } = standIns;
  const app = await launch({ env: standIns.env, profile: profileFor(service) });
  t.after(() => app.close());
  await installRecorder(app);
  const sounds = makeSounds(SCRIPT.slice(0, 3));

  await t.test("both captures start and the live view says the window is not kept above others", async () => {
    await startFromHome(app);
    await waitFor(
      async () => {
        const on = (await eventsNamed(app, "recording-state")).filter((e) => e.payload.state === "on");
        return on.length === 2;
      },
      { what: "both sources on" },
    );
    await waitFor(() => speech.state.upgrades === 1, { what: "the listen session" });
    // sway keeps no window above the others at a client's request, and says so in no window state.
    assert.deepEqual(await app.invoke("plugin:window|is_always_on_top", { label: "overlay" }), {
      ok: true,
      value: false,
    });
    await waitFor(() => app.exec('return document.querySelector(".overlay-not-on-top")?.textContent ?? null'), {
      what: "the line on the window's level",
    }).then((line) =>
      assert.equal(line, "This desktop does not keep the window above others: another window can cover it."),
    );
    desktopPicture("wayland-live.png");
  });

  await t.test("speech into the microphone and the speakers reaches the speech stand-in and comes back", async () => {
    await Promise.all([play(sounds.mic, "micfeed"), play(sounds.system, "speakers")]);
    await allHeard(speech, sounds);
    const finals = await waitFor(
      async () => {
        const f = await finalsSeen(app);
        return f.length >= 2 && f.length === speech.state.sentFinals.length ? f : null;
      },
      { what: "the finals", timeout: 15000 },
    );
    assert.deepEqual(
      finals.map((f) => f.text),
      speech.state.sentFinals.map((f) => f.text),
    );
    assert.deepEqual(await eventsNamed(app, "audio-error"), []);
  });

  await t.test("the screen analysis sends the screenshot the portal took of the compositor's output", async () => {
    const before = app.stderr().length;
    await app.click(".overlay-capture-btn");
    const shown = await waitFor(
      () =>
        app.exec(`const done = document.querySelector(".screen-answer"), failed = document.querySelector(".overlay-error");
                  return done ? { answer: done.textContent } : failed ? { failure: failed.textContent } : null`),
      { what: "the screen analysis", timeout: 30000 },
    );
    const err = app.stderr().slice(before);
    const { answer } = shown;
    assert.ok(answer !== undefined, `the analysis failed: ${shown.failure}`);
    assert.match(err, /\[screen\] capturing the screen through the desktop's screenshot portal\n/);
    // The stand-in answers with the size of the PNG it was sent: the compositor's output, not Xvfb's screen.
    assert.equal(answer, `The screen is ${outputSize()} pixels.`, err);
    desktopPicture("wayland-live-screen.png");
  });

  await t.test("End session returns to the home view with both sources off", async () => {
    await waitClick(app, "button.overlay-end-session", "End session");
    await waitFor(() => app.exec('return !!document.querySelector(".container .capture-controls")'), {
      what: "the home view",
    });
    await waitFor(() => service.requestsTo("/v1/session/end").length === 1, { what: "the service session's end" });
  });
});
