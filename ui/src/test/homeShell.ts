// Scripts the replies that the shell and the home view need at every mount.

import type { FakeShell } from "../shell/fake";

export const APP_VERSION = "0.3.0";
export const SHELL_IDENTITY = { name: "quorvel-shell", version: "1.2.3" };

export function scriptHomeShell(shell: FakeShell, protection = { overlay: true, main: false, demo: false }): void {
  shell.reply("plugin:app|version", APP_VERSION);
  shell.reply("plugin:app|shell_version", SHELL_IDENTITY);
  shell.reply("plugin:window|set_size", null);
  shell.reply("plugin:window|set_always_on_top", null);
  shell.reply("plugin:window|is_always_on_top", true);
  shell.reply("plugin:window|start_dragging", null);
  shell.reply("plugin:updater|check", null);
  shell.reply("backend_register", null);
  shell.reply("screen_protection_status", protection);
  shell.reply("enumerate_audio_devices", []);
  shell.reply("plugin:global-shortcut|is_registered", true);
}

/** The window size and level calls, as [operation, value]. */
export function windowCalls(shell: FakeShell): [string, unknown][] {
  return shell.calls
    .filter((c) => c.cmd === "plugin:window|set_size" || c.cmd === "plugin:window|set_always_on_top")
    .map((c) => [c.cmd.slice("plugin:window|".length), (c.args as { value: unknown }).value]);
}
