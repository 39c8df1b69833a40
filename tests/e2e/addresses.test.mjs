// The driven executable reaches no address built into the app: its update feed, and the service when keys.json
// names none or cannot be read, are closed ports on this computer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { launch, makeProfile, waitFor } from "./lib/app.mjs";

const CLOSED = /^Failed to connect to 127\.0\.0\.1 port 9 /;

test("with keys.json malformed or naming no service, the service and the update feed asked are closed ports here", async (t) => {
  for (const [what, keys] of [
    ["malformed", "{ not json"],
    ["naming no service", '{"backend_url": "", "device_token": ""}'],
  ]) {
    await t.test(what, async () => {
      const profile = makeProfile();
      const dir = join(profile.data, "ai.quorvel.app");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "keys.json"), keys);
      const app = await launch({ profile, pageConsole: true });
      try {
        const r = await app.invoke("backend_register", { deviceId: "d-1" });
        assert.equal(r.ok, false);
        assert.match(r.error, CLOSED);
        // The page's own check at start, as its console reports it (on standard error).
        const line = await waitFor(() => app.stderr().match(/\[updater\] check failed: (.*)/)?.[1], {
          what: "the update check's failure",
        });
        assert.match(
          line,
          /^could not fetch http:\/\/127\.0\.0\.1:9\/latest\.json: Failed to connect to 127\.0\.0\.1 port 9 /,
        );
      } finally {
        await app.close();
      }
    });
  }
});

// scripts/with-services fails a run that looks up a host name, whatever the run's own status; address literals
// and localhost pass. Each case is a run of its own, outside this run's guard.
test("a run under scripts/with-services that looks up a host name fails, naming it", () => {
  const withServices = new URL("../../scripts/with-services", import.meta.url).pathname;
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  delete env.QUORVEL_NAME_LOG;
  const run = (...command) => spawnSync(withServices, command, { env, encoding: "utf8" });
  for (const [command, status] of [
    [["getent", "ahosts", "example.com"], 1],
    [["sh", "-c", "getent ahosts example.org; exit 0"], 1],
    [["getent", "ahosts", "localhost"], 0],
    [["getent", "ahosts", "127.0.0.1"], 0],
  ]) {
    const r = run(...command);
    assert.equal(r.status, status, `${command.join(" ")}: ${r.stderr}`);
    if (status)
      assert.match(
        r.stderr,
        /with-services: the run looked up host names, which no test may do:\n {2}example\.(com|org)\n/,
      );
  }
});
