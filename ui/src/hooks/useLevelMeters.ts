// The two level meters of the capture card. Each "audio-level" raises a
// source's meter to min(1, rms × 4) when that is above what the meter shows,
// and from there the meter falls by 0.5 a second (full scale to zero in two
// seconds). The page draws nothing per frame: a level that raises a meter sets
// its fill's width once, and the style sheet's transition draws the rise
// (0.06 s) and then, with the duration of the whole fall, the fall to zero. So
// only the meter's own row renders, at most once per event, and a meter at rest
// or falling costs the page no work. The meters want levels from the core while
// they are mounted; the last sample rate of each source rides along for the
// rows' labels.

import { useEffect, useState } from "react";
import type { SessionStore, Source } from "../store/session";
import { createStore, type Store } from "../store/store";

/** Full scale to zero in two seconds. */
export const PEAK_FALL_PER_SECOND = 0.5;
/** The rise, as the style sheet's transition of the fill's width draws it. */
export const RISE_MS = 60;

/** A value for each capture source. */
export interface SourcePair<T> {
  mic: T;
  system: T;
}

/** What a meter draws: its fill heads for `width` (whole percent) over `seconds`; `value` is announced. */
export interface MeterDrawing {
  width: number;
  seconds: number;
  value: number;
}

const RESTING: MeterDrawing = { width: 0, seconds: RISE_MS / 1000, value: 0 };

/** One meter's peak and its fall, drawn as a rise and then a fall the transition animates. */
function createMeter(): { drawing: Store<MeterDrawing>; hear(level: number): void; clear(): void } {
  const drawing = createStore(RESTING);
  let peak = 0;
  // When the fall from `peak` began (ms, performance time); null while rising or at rest.
  let fallFrom: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const shown = (now: number) =>
    fallFrom === null ? peak : Math.max(0, peak - (PEAK_FALL_PER_SECOND * (now - fallFrom)) / 1000);

  const rest = () => {
    clearTimeout(timer);
    peak = 0;
    fallFrom = null;
    drawing.set(RESTING);
  };

  return {
    drawing,
    hear(level) {
      const now = performance.now();
      // Kept in whole percent, as drawn: a level the bar would not show higher changes nothing.
      if (Math.round(level * 100) <= Math.round(shown(now) * 100)) return;
      clearTimeout(timer);
      peak = level;
      fallFrom = null;
      const value = Math.round(level * 100);
      drawing.set({ width: value, seconds: RISE_MS / 1000, value });
      timer = setTimeout(() => {
        fallFrom = performance.now();
        const fallMs = (peak / PEAK_FALL_PER_SECOND) * 1000;
        drawing.set({ width: 0, seconds: fallMs / 1000, value });
        timer = setTimeout(rest, fallMs);
      }, RISE_MS);
    },
    clear: rest,
  };
}

export interface LevelMeters {
  /** What each meter draws; subscribe to redraw only the meter. */
  meters: SourcePair<Store<MeterDrawing>>;
  /** The last sample rate each source reported (Hz), or null. */
  rates: SourcePair<number | null>;
  /** Empties both meters and forgets both sample rates. */
  clear(): void;
}

export function useLevelMeters(store: SessionStore): LevelMeters {
  const [meters] = useState(() => ({ mic: createMeter(), system: createMeter() }));
  const [rates, setRates] = useState<SourcePair<number | null>>({ mic: null, system: null });

  useEffect(() => store.wantLevels(), [store]);

  useEffect(() => {
    const stop = store.onLevel((levels) => {
      for (const level of levels) {
        const source: Source = level.source === "system" ? "system" : "mic";
        meters[source].hear(Math.min(1, level.rms * 4));
        setRates((r) => (r[source] === level.sample_rate ? r : { ...r, [source]: level.sample_rate }));
      }
    });
    return () => {
      stop();
      meters.mic.clear();
      meters.system.clear();
    };
  }, [store, meters]);

  const clear = () => {
    meters.mic.clear();
    meters.system.clear();
    setRates({ mic: null, system: null });
  };

  return { meters: { mic: meters.mic.drawing, system: meters.system.drawing }, rates, clear };
}
