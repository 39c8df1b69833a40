// Signed updates from the configured release feed.

import { invoke } from "./core";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body?: string;
  date?: string;
}

export interface Update extends UpdateInfo {
  /** Downloads the package and checks its signature; nothing is installed yet. */
  download(): Promise<void>;
  /** Installs the package that `download` fetched. */
  install(): Promise<void>;
  downloadAndInstall(): Promise<void>;
}

/** The newer release the feed offers, or null when there is none. */
export async function check(): Promise<Update | null> {
  const info = await invoke<UpdateInfo | null>("plugin:updater|check");
  if (!info) return null;
  const args = { version: info.version };
  return {
    ...info,
    download: async () => {
      await invoke("plugin:updater|download", args);
    },
    install: async () => {
      await invoke("plugin:updater|install", args);
    },
    downloadAndInstall: async () => {
      await invoke("plugin:updater|download_and_install", args);
    },
  };
}
