import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { App } from "./App";
import { loadTheRest } from "./later";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { scriptHomeShell } from "./test/homeShell";

// The views loaded after the first frame are there before any test renders, as they are in the page soon after.
beforeAll(() => loadTheRest());

const crash = vi.hoisted(() => ({ on: false }));

// A home view that fails to draw while `crash.on` is set.
vi.mock("./views/HomeView", () => ({
  HomeView: () => {
    if (crash.on) throw new Error("cannot read properties of undefined");
    return <p>home</p>;
  },
}));

// Each case mounts whole views; on a loaded machine that takes longer than the default allows.
vi.setConfig({ testTimeout: 30_000 });

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  scriptHomeShell(shell);
  crash.on = false;
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.restoreAllMocks();
});

it("a view that fails to draw shows the fallback, and Dismiss mounts the shell afresh", async () => {
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  crash.on = true;
  render(<App />);
  await act(async () => {});
  expect(screen.getByText("Something went wrong")).toBeTruthy();
  expect(error).toHaveBeenCalledWith("Quorvel UI crashed:", expect.any(Error), expect.stringContaining("HomeView"));

  await act(async () => shell.emit("recording-state", { source: "mic", state: "on" }));
  const checksBefore = shell.callsTo("plugin:updater|check").length;
  crash.on = false;
  fireEvent.click(screen.getByText("Dismiss"));
  await act(async () => {});
  // Fresh shell: home view, recording flags false again, start actions run once more.
  expect(screen.getByText("home")).toBeTruthy();
  expect(shell.callsTo("plugin:updater|check").length).toBe(checksBefore + 1);
  expect(shell.calls.filter((c) => c.cmd === "plugin:window|set_size").at(-1)?.args).toMatchObject({
    value: { width: 640, height: 760 },
  });
});
