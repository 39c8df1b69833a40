// The two level meters of the capture card: each "audio-level" the session store
// hears raises its source's peak to min(1, rms × 4), and the peaks fall by 0.5 per
// second, drawn once per display frame; the last sample rate of each source rides
// along for the meters' labels.

import { useEffect, useRef, useState } from "react";
import type { SessionStore } from "../store/session";

/** Full scale to zero in two seconds. */
const PEAK_FALL_PER_SECOND = 0.5;

/** A value for each capture source. */
export interface SourcePair<T> {
  mic: T;
  system: T;
}

export interface LevelMeters {
  /** What each meter shows, 0 to 1, in whole percent. */
  levels: SourcePair<number>;
  /** The last sample rate each source reported (Hz), or null. */
  rates: SourcePair<number | null>;
  /** Empties both meters and forgets both sample rates. */
  clear(): void;
}

export function useLevelMeters(store: SessionStore): LevelMeters {
  const [levels, setLevels] = useState<SourcePair<number>>({ mic: 0, system: 0 });
  const [rates, setRates] = useState<SourcePair<number | null>>({ mic: null, system: null });

  // Raised by level events, lowered by the frame loop; only the frame loop draws. The loop runs only while a meter
  // has a peak to lower, so a resting card asks for no frames; `wakeMeters` starts it again.
  const peaks = useRef({ mic: 0, system: 0 });
  const wakeMeters = useRef(() => {});

  useEffect(
    () =>
      store.onLevel((level) => {
        const value = Math.min(1, level.rms * 4);
        const source = level.source === "system" ? "system" : "mic";
        peaks.current[source] = Math.max(peaks.current[source], value);
        setRates((r) => (r[source] === level.sample_rate ? r : { ...r, [source]: level.sample_rate }));
        wakeMeters.current();
      }),
    [store],
  );

  useEffect(() => {
    let frame = 0;
    let previous: number | null = null;
    const draw = (now: number) => {
      const dt = previous === null ? 0 : (now - previous) / 1000;
      const p = peaks.current;
      p.mic = Math.max(0, p.mic - PEAK_FALL_PER_SECOND * dt);
      p.system = Math.max(0, p.system - PEAK_FALL_PER_SECOND * dt);
      // Kept in whole percent: an unchanged bar bails out of the re-render.
      const mic = Math.round(p.mic * 100) / 100;
      const system = Math.round(p.system * 100) / 100;
      setLevels((l) => (l.mic === mic && l.system === system ? l : { mic, system }));
      const resting = mic === 0 && system === 0;
      if (resting) peaks.current = { mic: 0, system: 0 };
      previous = resting ? null : now;
      frame = resting ? 0 : requestAnimationFrame(draw);
    };
    wakeMeters.current = () => {
      if (!frame) frame = requestAnimationFrame(draw);
    };
    return () => {
      cancelAnimationFrame(frame);
      wakeMeters.current = () => {};
    };
  }, []);

  const clear = () => {
    peaks.current = { mic: 0, system: 0 };
    setLevels({ mic: 0, system: 0 });
    setRates({ mic: null, system: null });
  };

  return { levels, rates, clear };
}
