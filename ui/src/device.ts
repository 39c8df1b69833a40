// This installation's identity towards the service. The identifier is made once
// and then kept for good; the token the service gives back stays in the core.

import { invoke } from "./shell/core";

export const DEVICE_ID_KEY = "quorvelai.device_id";

export function getDeviceId(): string {
  const stored = localStorage.getItem(DEVICE_ID_KEY);
  if (stored) return stored;
  const id = crypto.randomUUID();
  localStorage.setItem(DEVICE_ID_KEY, id);
  return id;
}

/** The reply of `backend_register`, or null when it failed; never retried here. */
export async function registerDevice(): Promise<unknown> {
  const deviceId = getDeviceId();
  try {
    return await invoke("backend_register", { deviceId });
  } catch (error) {
    console.warn("[backend] register failed (is the backend running?):", error);
    return null;
  }
}
