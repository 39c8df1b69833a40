import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { App } from "./App";
import { loadTheRest } from "./later";
import { installFakeShell, type FakeShell } from "./shell/fake";
import { scriptHomeShell } from "./test/homeShell";

// The views loaded after the first frame are there before any test renders, as they are in the page soon after.
beforeAll(() => loadTheRest());

const crash = vi.hoisted(() => ({ on: false }));

// A home view that fails to draw while `crash.on` is set; otherwise it draws "home" and the real capture card.
vi.mock("./views/HomeView", async () => {
  const { CaptureCard } = await import("./cards/CaptureCard");
  return {
    HomeView: () => {
      if (crash.on) throw new Error("cannot read properties of undefined");
      return (
        <>
          <p>home</p>
          <CaptureCard />
        </>
      );
    },
  };
});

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

it("a page error during a session leaves the session as it is: after Dismiss the card shows it running, and no Start", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.setItem("quorvelai.consent_ack", "v1");
  localStorage.setItem("quorvelai.meeting_type", "team");
  shell.reply("enumerate_audio_devices", [{ id: "builtin", name: "builtin", is_default: true, description: "Mic" }]);
  for (const cmd of ["request_permissions", "show_overlay", "start_mic", "start_system_audio"]) shell.reply(cmd, null);
  shell.reply("backend_session_start", {
    sessionId: "sess-1",
    stt: { provider: "deepgram", token: "t", expiresIn: 60 },
  });
  render(<App />);
  await act(async () => {});
  fireEvent.click(screen.getByRole("button", { name: "Start session" }));
  await act(async () => {});
  await act(async () => shell.emit("recording-state", { source: "mic", state: "on" }));
  await act(async () => shell.emit("recording-state", { source: "system", state: "on" }));

  // The home view fails to draw while the captures run.
  crash.on = true;
  fireEvent.click(screen.getByLabelText("Settings"));
  await act(async () => {});
  expect(screen.getByText("Something went wrong")).toBeTruthy();
  crash.on = false;
  fireEvent.click(screen.getByText("Dismiss"));
  await act(async () => {});

  expect(screen.getByText("home")).toBeTruthy();
  expect(document.querySelector(".pill")?.textContent).toBe("Recording");
  expect(screen.queryByRole("button", { name: "Start session" })).toBeNull();
  expect(screen.getByRole("button", { name: "Stop session" })).toBeTruthy();
  expect(shell.callsTo("backend_session_start")).toHaveLength(1);
  expect(shell.callsTo("backend_session_end")).toHaveLength(0);
});
