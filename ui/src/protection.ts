// The window's screen-capture protection as the core reports it, and the demo
// mode that switches it off. Every view that tells the user whether the window
// shows in screen shares reads it from here.

import { useEffect, useState } from "react";
import type { ProtectionStatus } from "./shell/commands";
import { invoke } from "./shell/core";
import { useShellEvent } from "./hooks/useShellEvent";

export interface Protection {
  /** Null until the core has answered. */
  overlay: boolean | null;
  demo: boolean;
  unavailable: boolean;
}

/** The protection as last reported: asked at mount, then followed through "screen-protection". */
export function useProtection(): Protection {
  const [state, setState] = useState<Protection>({ overlay: null, demo: false, unavailable: false });
  const take = (s: ProtectionStatus) =>
    setState({ overlay: s.overlay, demo: s.demo, unavailable: s.unavailable === true });
  useEffect(() => {
    invoke("screen_protection_status").then(take, () => {});
  }, []);
  useShellEvent("screen-protection", take);
  return state;
}

/** The view changes with the core's "screen-protection" event, not here. */
export async function setDemoVisibility(visible: boolean): Promise<void> {
  try {
    await invoke("set_demo_visibility", { visible });
  } catch (error) {
    console.error("set_demo_visibility failed:", error);
  }
}
