// Well-known directories and path arithmetic, computed by the shell.

import { invoke } from "./core";

export type BaseDirectory = "AppConfig" | "AppData" | "Home" | "Desktop" | "Document" | "Download" | "Temp";

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory });
}

export const appConfigDir = () => resolveDirectory("AppConfig");
export const appDataDir = () => resolveDirectory("AppData");
export const homeDir = () => resolveDirectory("Home");
export const desktopDir = () => resolveDirectory("Desktop");
export const documentDir = () => resolveDirectory("Document");
export const downloadDir = () => resolveDirectory("Download");
export const tempDir = () => resolveDirectory("Temp");

export function join(...paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|join", { paths });
}

export function normalize(path: string): Promise<string> {
  return invoke<string>("plugin:path|normalize", { path });
}

/** An absolute path: the parts joined onto the working directory. */
export function resolve(...paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|resolve", { paths });
}

export function basename(path: string, ext?: string): Promise<string> {
  return invoke<string>("plugin:path|basename", { path, ext });
}

export function dirname(path: string): Promise<string> {
  return invoke<string>("plugin:path|dirname", { path });
}

export function extname(path: string): Promise<string> {
  return invoke<string>("plugin:path|extname", { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invoke<boolean>("plugin:path|is_absolute", { path });
}
