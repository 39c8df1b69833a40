// The red dot beside the title while a capture runs. It pulses between full
// and .45 opacity, one change every 750 ms, by a class it toggles itself: a
// running CSS animation, however few its steps, has the web view draw a frame
// at the display's rate for as long as it runs, and without a GPU every frame
// is painted in software.

import { useEffect, useState } from "react";

/** Half the pulse: 1.5 s from full opacity to dim and back. */
export const PULSE_STEP_MS = 750;

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia(REDUCED_MOTION).matches;
}

/** Whether the desktop asks for reduced motion, following its changes. */
function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(reducedMotion);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const query = matchMedia(REDUCED_MOTION);
    const update = () => setReduced(query.matches);
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return reduced;
}

/** Steps the pulse while `running` and the page can be seen; stands at full opacity otherwise. */
function usePulse(running: boolean): boolean {
  const [dim, setDim] = useState(false);
  useEffect(() => {
    if (!running) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const follow = () => {
      clearInterval(timer);
      timer = undefined;
      if (document.visibilityState === "hidden") return;
      timer = setInterval(() => setDim((d) => !d), PULSE_STEP_MS);
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", follow);
      setDim(false);
    };
  }, [running]);
  return dim;
}

/**
 * `stillWhenReduced`: the live panel's dot stands still when the desktop asks for reduced motion; the home view's
 * keeps pulsing, as the one sign there that a capture is running.
 */
export function RecDot({ stillWhenReduced = false }: { stillWhenReduced?: boolean }) {
  const reduced = useReducedMotion();
  const dim = usePulse(!(stillWhenReduced && reduced));
  return (
    <span
      className={dim ? "rec-dot rec-dot-dim" : "rec-dot"}
      role="img"
      aria-label="Recording"
      data-tip="Recording"
      data-tip-side="start"
    />
  );
}
