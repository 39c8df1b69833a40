// The application's identity and the shell's own.

import { invoke } from "./core";

export function getName(): Promise<string> {
  return invoke<string>("plugin:app|name");
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function getIdentifier(): Promise<string> {
  return invoke<string>("plugin:app|identifier");
}

interface ShellIdentity {
  name: string;
  version: string;
}

export async function getShellName(): Promise<string> {
  return (await invoke<ShellIdentity>("plugin:app|shell_version")).name;
}

export async function getShellVersion(): Promise<string> {
  return (await invoke<ShellIdentity>("plugin:app|shell_version")).version;
}

export function getBundleType(): Promise<string> {
  return invoke<string>("plugin:app|bundle_type");
}
