// Screen analysis on a desktop of two monitors side by side, drawn at twice the pixel scale: the display captured
// is the one the window stands on. Runs on an X server of its own, whose one screen is split into two monitors.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { launch, waitFor } from "./lib/app.mjs";

const MONITOR = { width: 1280, height: 800 };

// Starts Xvfb on a free display, one screen two monitors wide, and splits it into LEFT and RIGHT. The server takes
// the display number itself and names it on fd 3 once it listens: a number chosen here from the files in /tmp would
// race with another run choosing at the same moment, and the loser would go on with the winner's server.
async function twoMonitorDesktop() {
  const server = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${2 * MONITOR.width}x${MONITOR.height}x24`, "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  let named = "";
  server.stdio[3].on("data", (chunk) => {
    named += chunk;
  });
  await waitFor(() => named.includes("\n") || server.exitCode !== null, {
    what: "the two-monitor X server to name its display",
    interval: 100,
  });
  assert.ok(named.includes("\n"), `Xvfb ended with status ${server.exitCode} before naming a display`);
  const display = `:${named.trim()}`;
  const env = { ...process.env, DISPLAY: display };
  const run = (cmd, args) => execFileSync(cmd, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  await waitFor(
    () => {
      try {
        run("xdpyinfo", []);
        return true;
      } catch {
        return false;
      }
    },
    { what: "the two-monitor X server", interval: 100 },
  );
  const { width, height } = MONITOR;
  run("xrandr", ["--setmonitor", "LEFT", `${width}/340x${height}/210+0+0`, "screen"]);
  run("xrandr", ["--setmonitor", "RIGHT", `${width}/340x${height}/210+${width}+0`, "none"]);
  assert.match(run("xrandr", ["--listmonitors"]), /Monitors: 2/);
  return { display, env, run, stop: () => server.kill("SIGTERM") };
}

test("at a scale of 2 the analysis captures the monitor under the window", async (t) => {
  const desktop = await twoMonitorDesktop();
  t.after(() => desktop.stop());
  const app = await launch({ env: { DISPLAY: desktop.display, GDK_SCALE: "2" } });
  t.after(() => app.close());
  assert.deepEqual(await app.invoke("plugin:window|scale_factor", { label: "overlay" }), { ok: true, value: 2 });
  const xid = desktop.run("xdotool", ["search", "--name", "^Quorvel AI$"]).trim().split("\n")[0];

  // Positions in the X server's pixels, the space of the monitors; the window is 1280 of them wide at this scale.
  // The centre decides: 60 pixels either side of the boundary between the monitors, and well inside the right one.
  for (const [x, display] of [
    [2 * MONITOR.width - 1400, 2],
    [MONITOR.width - 700, 1],
    [MONITOR.width - 580, 2],
  ]) {
    await waitFor(
      async () => {
        const at = await app.invoke("plugin:window|outer_position", { label: "overlay" });
        if (at.ok && at.value.x === x && at.value.y === 0) return true;
        desktop.run("xdotool", ["windowmove", xid, String(x), "0"]);
        return false;
      },
      { what: `the window at ${x},0`, interval: 200 },
    );
    const before = app.stderr().length;
    const reply = await app.invoke("capture_and_analyze_screen", { profile: null, hint: null });
    assert.deepEqual(reply, { ok: false, error: "no_active_session" });
    const lines = app.stderr().slice(before).split("\n");
    assert.ok(
      lines.some((l) => l.startsWith(`[screen] capturing… (profile: no, hint: none, anchor: overlay@${x + 640},`)),
      lines.join("\n"),
    );
    assert.ok(lines.includes(`[screen] capturing display #${display}`), `window at ${x}: ${lines.join("\n")}`);
  }
});
