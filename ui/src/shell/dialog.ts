// Native dialogs over the application window.

import { invoke } from "./core";

export type MessageKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

export interface DialogFilter {
  name: string;
  /** Without the dot, e.g. "txt". */
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveOptions {
  title?: string;
  /** A folder, a file name, or a full path with its name. */
  defaultPath?: string;
  filters?: DialogFilter[];
}

type Buttons = "Ok" | "OkCancel" | "YesNo";

function showMessage(
  message: string,
  options: string | MessageOptions | undefined,
  buttons: Buttons,
): Promise<boolean> {
  const opts = typeof options === "string" ? { title: options } : (options ?? {});
  return invoke<boolean>("plugin:dialog|message", { message, title: opts.title, kind: opts.kind, buttons });
}

/** Shows a message with an OK button; resolves when it is dismissed. */
export async function message(text: string, options?: string | MessageOptions): Promise<void> {
  await showMessage(text, options, "Ok");
}

/** A Yes/No question: true for Yes. */
export function ask(text: string, options?: string | MessageOptions): Promise<boolean> {
  return showMessage(text, options, "YesNo");
}

/** An OK/Cancel question: true for OK. */
export function confirm(text: string, options?: string | MessageOptions): Promise<boolean> {
  return showMessage(text, options, "OkCancel");
}

/** The chosen path (or paths with `multiple`), or null when cancelled. Picked paths join the file scope. */
export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

/** The chosen path, or null when cancelled. The path joins the file scope. */
export function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}
