import type { ShellBridge } from "./core";

declare global {
  interface Window {
    __shell: ShellBridge;
  }
}

export {};
