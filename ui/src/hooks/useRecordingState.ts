// Mirrors the last "recording-state" event of each capture source.

import { useState } from "react";
import { useShellEvent } from "./useShellEvent";

export interface RecordingFlags {
  mic: boolean;
  system: boolean;
  anyOn: boolean;
}

export function useRecordingState(): RecordingFlags {
  const [mic, setMic] = useState(false);
  const [system, setSystem] = useState(false);
  useShellEvent("recording-state", ({ source, state }) => {
    const on = state === "on";
    if (source === "mic") setMic(on);
    else if (source === "system") setSystem(on);
  });
  return { mic, system, anyOn: mic || system };
}
