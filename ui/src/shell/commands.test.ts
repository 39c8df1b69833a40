// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { useShellEvent } from "../hooks/useShellEvent";
import type { AudioLevel, CommandName } from "./commands";
import { emit, invoke, listen } from "./core";

// Exactly the keys of `Commands`: the type check fails when one is missing or extra.
const PAGE_COMMANDS: Record<CommandName, true> = {
  quit_app: true,
  is_deepgram_configured: true,
  replay_wav: true,
  show_overlay: true,
  set_demo_visibility: true,
  screen_protection_status: true,
  get_settings: true,
  save_settings: true,
  request_recap: true,
  request_nudges: true,
  backend_register: true,
  backend_session_end: true,
  backend_session_start: true,
  capture_and_analyze_screen: true,
  stop_mic: true,
  start_mic: true,
  pause_mic: true,
  resume_mic: true,
  stop_system_audio: true,
  start_system_audio: true,
  request_permissions: true,
  set_levels_wanted: true,
  enumerate_audio_devices: true,
};

/** The names of the core's registry rows, in the order they are written. */
function coreCommands(): string[] {
  const source = readFileSync(fileURLToPath(new URL("../../../core/src/lib.cpp", import.meta.url)), "utf8");
  return [...source.matchAll(/Command\{\s*"([a-z_]+)"/g)].map((m) => m[1] ?? "");
}

describe("the command map", () => {
  it("names exactly the commands the core registers, each once", () => {
    const core = coreCommands();
    expect([...core].sort()).toEqual(Object.keys(PAGE_COMMANDS).sort());
    expect(new Set(core).size).toBe(core.length);
  });
});

// Never called: each line below must fail the type check, or the check fails on its unused directive.
export function useTypeChecks(): void {
  // @ts-expect-error an unknown command
  void invoke("start_microphone");
  // @ts-expect-error a command's arguments are required
  void invoke("set_demo_visibility");
  // @ts-expect-error an argument of the wrong type
  void invoke("request_recap", { transcript: 1 });
  // @ts-expect-error a command that takes no arguments
  void invoke("stop_mic", { deviceId: "x" });
  // @ts-expect-error a reply read as what it is not
  void invoke("enumerate_audio_devices").then((list): string => list);
  // @ts-expect-error an unknown event
  void listen("audio-levels", () => {});
  // @ts-expect-error a payload of the wrong shape
  void emit("screen-analysis-pending", { startedAt: "now" });
  // @ts-expect-error a handler that expects another payload
  useShellEvent("audio-error", (p: AudioLevel) => p);
}
