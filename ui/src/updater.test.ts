import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { checkForUpdate } from "./updater";

let shell: FakeShell;
const OFFER = { version: "0.4.0", currentVersion: "0.3.0" };

beforeEach(() => {
  shell = installFakeShell();
  for (const cmd of ["plugin:updater|download_and_install", "plugin:process|restart"]) shell.reply(cmd, null);
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

const updateCalls = () => shell.calls.map((c) => c.cmd);

it.each([
  ["no newer version: no question", null, undefined, ["plugin:updater|check"]],
  ["declined: nothing more", OFFER, false, ["plugin:updater|check", "plugin:dialog|message"]],
  [
    "accepted: install, then restart",
    OFFER,
    true,
    ["plugin:updater|check", "plugin:dialog|message", "plugin:updater|download_and_install", "plugin:process|restart"],
  ],
])("%s", async (_name, offer, answer, calls) => {
  shell.reply("plugin:updater|check", offer);
  shell.reply("plugin:dialog|message", answer);
  await checkForUpdate();
  expect(updateCalls()).toEqual(calls);
  if (offer) {
    expect(shell.callsTo("plugin:dialog|message")[0]!.args).toEqual({
      message: "Quorvel 0.4.0 is available (you have 0.3.0). Install and restart now?",
      title: "Update available",
      kind: "info",
      buttons: "YesNo",
    });
  }
});

it.each([
  "plugin:updater|check",
  "plugin:dialog|message",
  "plugin:updater|download_and_install",
  "plugin:process|restart",
])("a failure of %s is written to the console and nothing else happens", async (failing) => {
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  shell.reply("plugin:updater|check", OFFER);
  shell.reply("plugin:dialog|message", true);
  shell.fail(failing, "signature mismatch");
  await expect(checkForUpdate()).resolves.toBeUndefined();
  expect(error).toHaveBeenCalledWith("[updater] check failed:", "signature mismatch");
  expect(updateCalls().at(-1)).toBe(failing);
});
