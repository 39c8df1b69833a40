// The application's windows and web views. Sizes and positions in replies are
// physical pixels; `setSize` takes logical pixels.

import { invoke } from "./core";

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  scaleFactor: number;
}

export type Theme = "light" | "dark";

export interface WebviewInfo {
  label: string;
  windowLabel: string;
}

export class ShellWindow {
  constructor(readonly label: string) {}

  private call<T>(op: string, extra?: Record<string, unknown>): Promise<T> {
    return invoke<T>(`plugin:window|${op}`, { label: this.label, ...extra });
  }

  isVisible(): Promise<boolean> {
    return this.call("is_visible");
  }
  isFocused(): Promise<boolean> {
    return this.call("is_focused");
  }
  isMaximized(): Promise<boolean> {
    return this.call("is_maximized");
  }
  isMinimized(): Promise<boolean> {
    return this.call("is_minimized");
  }
  isFullscreen(): Promise<boolean> {
    return this.call("is_fullscreen");
  }
  isDecorated(): Promise<boolean> {
    return this.call("is_decorated");
  }
  isAlwaysOnTop(): Promise<boolean> {
    return this.call("is_always_on_top");
  }
  title(): Promise<string> {
    return this.call("title");
  }
  theme(): Promise<Theme | null> {
    return this.call("theme");
  }
  scaleFactor(): Promise<number> {
    return this.call("scale_factor");
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call("inner_size");
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call("outer_size");
  }
  innerPosition(): Promise<PhysicalPosition> {
    return this.call("inner_position");
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call("outer_position");
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call("current_monitor");
  }

  show(): Promise<void> {
    return this.call("show");
  }
  hide(): Promise<void> {
    return this.call("hide");
  }
  setFocus(): Promise<void> {
    return this.call("set_focus");
  }
  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return this.call("set_always_on_top", { value: alwaysOnTop });
  }
  /** Width and height in logical pixels. */
  setSize(width: number, height: number): Promise<void> {
    return this.call("set_size", { value: { width, height } });
  }
  /** Moves the window with the pointer while the primary button stays down. */
  startDragging(): Promise<void> {
    return this.call("start_dragging");
  }
}

/** The window this page runs in; the shell names it before any page script runs. */
export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(window.__shellWindowLabel ?? "main");
}

export async function getAllWindows(): Promise<ShellWindow[]> {
  const labels = await invoke<string[]>("plugin:window|get_all_windows");
  return labels.map((label) => new ShellWindow(label));
}

export function getAllWebviews(): Promise<WebviewInfo[]> {
  return invoke<WebviewInfo[]>("plugin:webview|get_all_webviews");
}

export function primaryMonitor(): Promise<Monitor | null> {
  return invoke<Monitor | null>("plugin:window|primary_monitor");
}

export function availableMonitors(): Promise<Monitor[]> {
  return invoke<Monitor[]>("plugin:window|available_monitors");
}

export function cursorPosition(): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>("plugin:window|cursor_position");
}
