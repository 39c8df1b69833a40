// The update prompt at start: one question per start, nothing shown on failure.

import { ask } from "./shell/dialog";
import { relaunch } from "./shell/process";
import { check } from "./shell/updater";

export async function checkForUpdate(): Promise<void> {
  try {
    const update = await check();
    if (!update) return;
    const yes = await ask(
      `Quorvel ${update.version} is available (you have ${update.currentVersion}). Install and restart now?`,
      { title: "Update available", kind: "info" },
    );
    if (!yes) return;
    await update.downloadAndInstall();
    await relaunch();
  } catch (error) {
    console.error("[updater] check failed:", error);
  }
}
