// File access within the capability's file scope (plus paths picked in dialogs).
// Paths are absolute.

import { invoke } from "./core";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface MkdirOptions {
  /** Also creates missing parents, and succeeds when the directory exists. */
  recursive?: boolean;
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>("plugin:fs|exists", { path });
}

export async function mkdir(path: string, options: MkdirOptions = {}): Promise<void> {
  await invoke("plugin:fs|mkdir", { path, options: { recursive: options.recursive ?? false } });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

export async function readFile(path: string): Promise<Uint8Array> {
  const bytes = await invoke<number[]>("plugin:fs|read_file", { path });
  return Uint8Array.from(bytes);
}

export function readTextFile(path: string): Promise<string> {
  return invoke<string>("plugin:fs|read_text_file", { path });
}

/** The file's lines without their line ends. */
export async function readTextFileLines(path: string): Promise<AsyncIterableIterator<string>> {
  const lines = await invoke<string[]>("plugin:fs|read_text_file_lines", { path });
  async function* iterate() {
    yield* lines;
  }
  return iterate();
}

/** Writes `data` as UTF-8, replacing the file; the old content stays whole when the write fails. */
export async function writeTextFile(path: string, data: string): Promise<void> {
  await invoke("plugin:fs|write_text_file", { path, data });
}
