// Ending or restarting the application process.

import { invoke } from "./core";

export async function exit(code = 0): Promise<void> {
  await invoke("plugin:process|exit", { code });
}

/** Starts the application anew and ends this process. */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
