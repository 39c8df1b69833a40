// A control's tip goes with the control. WebKit draws a title attribute's tooltip in a window of the toolkit's that
// stays over the next view until the pointer moves, so no element of either view carries one: the page draws each
// tip itself (data-tip, see styles.css).
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { App } from "./App";
import { loadTheRest } from "./later";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { clearTranscript } from "./store/transcript";
import { scriptHomeShell } from "./test/homeShell";

// The views loaded after the first frame are there before any test renders, as they are in the page soon after.
beforeAll(() => loadTheRest());

vi.setConfig({ testTimeout: 30_000 });

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell({ windowLabel: "overlay" });
  scriptHomeShell(shell);
  clearTranscript();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.restoreAllMocks();
});

const emit = (event: string, payload: unknown) => act(async () => shell.emit(event, payload));
const titled = () => [...document.querySelectorAll("[title]")].map((e) => `${e.tagName}: ${e.getAttribute("title")}`);
const tips = () => [...document.querySelectorAll<HTMLElement>("[data-tip]")].map((e) => e.dataset.tip);

it.each([
  ["protection available", { overlay: true, main: false, demo: false }],
  ["protection unavailable", { overlay: false, main: false, demo: false, unavailable: true }],
])("no view shows a tooltip of the toolkit's, with %s", async (_case, protection) => {
  shell.reply("screen_protection_status", protection);
  render(<App />);
  await act(async () => {});
  expect(titled()).toEqual([]);
  expect(tips().length).toBeGreaterThan(0);

  await emit("recording-state", { source: "mic", state: "on" });
  await emit("nudges-updated", { ask: ["A"], clarify: [], next_steps: [], answers: [] });
  await emit("screen-analysis-error", { message: "no display" });
  expect(document.querySelector(".overlay")).not.toBeNull();
  expect(titled()).toEqual([]);
  expect(tips()).toEqual(expect.arrayContaining(["Recording", "Stop recording and end the session", "Dismiss"]));

  // Home while recording: its own tips, none of the live view's.
  fireEvent.click(screen.getByLabelText("Settings"));
  await act(async () => {});
  expect(document.querySelector(".overlay")).toBeNull();
  expect(titled()).toEqual([]);
  expect(tips()).toContain("Recording");
  expect(tips()).not.toContain("Stop recording and end the session");
});
