// Handing URLs and files to the desktop, within the capability's URL scope.

import { invoke } from "./core";

/** Opens the URL with the desktop's default handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/** Shows the folder that holds `path` in the file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}
