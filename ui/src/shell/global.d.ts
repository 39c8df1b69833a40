import type { ShellBridge } from "./core";

declare global {
  interface Window {
    __shell: ShellBridge;
    /** The label of the window this page runs in, set by the shell before any page script. */
    __shellWindowLabel?: string;
  }
}

export {};
