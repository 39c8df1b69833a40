// Decides when the page asks the core for nudges and which stretch of the
// conversation it sends. One engine runs for the life of the page, in both
// views, so suggestions keep coming while the home view is shown.

import { useEffect } from "react";
import { emit, invoke, listen, type UnlistenFn } from "../shell/core";
import { appendTurn, ensureLiveSession, type LiveRow } from "../history";
import type { TranscriptEvent } from "../shell/commands";
import { getFinals, speakerLabel, subscribeTranscript } from "../store/transcript";
import { storedMeetingType, storedProfile } from "./context";
import { useSessionStore, type SessionState, type SessionStore } from "../store/session";

export interface Turn {
  speaker: number | null;
  text: string;
  is_final: boolean;
  /** Seconds of the speech-to-text stream. */
  t_start: number;
  t_end: number;
  /**
   * The end on a clock that only moves forward: the stream's times restart at
   * 0 with each connection of the speech link, so each connection's times are
   * counted on from where the previous one left off.
   */
  at: number;
}

export const MIN_DELAY_MS = 900;
export const QUESTION_SPACING_MS = 3500;
export const ORDINARY_SPACING_MS = 8000;
export const PERIODIC_TICK_MS = 30000;
export const WINDOW_SECONDS = 90;

export const NUDGES_UPDATED = "nudges-updated";
export const FORCE_NUDGE_NOW = "force-nudge-now";

const QUESTION_CUES = [
  "what",
  "why",
  "how",
  "when",
  "where",
  "who",
  "which",
  "whose",
  "can you",
  "could you",
  "would you",
  "do you",
  "did you",
  "are you",
  "is there",
  "tell me",
  "walk me",
  "explain",
];

// Questions are usually announced by their opening words; later words too
// often belong to a statement that merely mentions a question.
const CUE_SPAN = 60;

const isWordChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9_]/.test(c);

function containsWhole(piece: string, cue: string): boolean {
  for (let i = piece.indexOf(cue); i >= 0; i = piece.indexOf(cue, i + 1)) {
    if (!isWordChar(piece[i - 1]) && !isWordChar(piece[i + cue.length])) return true;
  }
  return false;
}

export function looksLikeQuestion(text: string): boolean {
  const t = text.trim().toLowerCase();
  if (t === "") return false;
  if (t.endsWith("?")) return true;
  const piece = t.slice(0, CUE_SPAN);
  return QUESTION_CUES.some((cue) => containsWhole(piece, cue));
}

/** Delay of a scheduled tick, `elapsedMs` after the previous scheduled tick fired. */
export function tickDelay(question: boolean, elapsedMs: number): number {
  const spacing = question ? QUESTION_SPACING_MS : ORDINARY_SPACING_MS;
  return Math.max(MIN_DELAY_MS, spacing - elapsedMs);
}

/** The non-blank turns whose end lies within the window before the latest end. */
export function windowTurns(turns: readonly Turn[]): Turn[] {
  const spoken = turns.filter((t) => t.text.trim() !== "");
  if (spoken.length === 0) return [];
  const cutoff = Math.max(...spoken.map((t) => t.at)) - WINDOW_SECONDS;
  return spoken.filter((t) => t.at >= cutoff);
}

/**
 * Carries the stream's times across the link's connections: each connection
 * that opens counts on from the latest end seen before it.
 */
function createStreamClock() {
  let base = 0;
  let latest = 0;
  return {
    connectionOpened(): void {
      base = latest;
    },
    /** The forward time of an end of the current connection. */
    at(t_end: number): number {
      const at = base + t_end;
      latest = Math.max(latest, at);
      return at;
    },
  };
}

export function windowText(turns: readonly Turn[]): string {
  return turns.map((t) => `${speakerLabel(t.speaker)}${t.is_final ? "" : " (live)"}: ${t.text}`).join("\n");
}

function toTurn(ev: TranscriptEvent, at: number): Turn {
  return {
    speaker: ev.speaker,
    text: ev.text,
    is_final: ev.kind === "final",
    t_start: ev.t_start,
    t_end: ev.t_end,
    at,
  };
}

function writeToHistory(row: LiveRow, ev: TranscriptEvent): void {
  ensureLiveSession(row)
    .then((id) => appendTurn(id, ev.t_start, ev.t_end, "mixed", ev.speaker, ev.text))
    .catch((error) => console.error("appendTurn failed:", error));
}

/** What the engine reads of the page's session record. */
export type SessionView = Pick<SessionStore, "subscribe"> & { getSnapshot(): Pick<SessionState, "row" | "linkOpens"> };

/**
 * Starts listening, scheduling and requesting; the returned function stops all of it. Each final is written to the
 * history row of the session it belongs to (the record's when it arrives); each opening of the speech link the
 * record reports restarts the stream clock.
 */
export function startNudgeEngine(session: SessionView): () => void {
  // Finals in arrival order, then at most one interim: the latest one.
  let turns: Turn[] = [];
  const clock = createStreamClock();
  let pending: ReturnType<typeof setTimeout> | null = null;
  let lastFireAt = 0;
  let inFlight = false;
  let lastWindowText = "";
  let stopped = false;
  const unlistens: UnlistenFn[] = [];

  const keep = (registration: Promise<UnlistenFn>) =>
    registration.then((unlisten) => (stopped ? unlisten() : unlistens.push(unlisten)));

  async function tick(forced: boolean): Promise<void> {
    if (inFlight) return;
    const window = windowTurns(turns);
    if (window.length === 0) {
      if (forced) console.log("[nudges] forced but no transcript yet");
      return;
    }
    const text = windowText(window);
    if (!forced && text === lastWindowText) {
      console.log("[nudges] skip tick — window unchanged since last call");
      return;
    }
    lastWindowText = text;
    inFlight = true;
    const sentAt = Date.now();
    try {
      const profile = storedProfile();
      const mode = storedMeetingType();
      console.log(
        `[nudges] requesting (${window.length} turns, ${text.length} chars, mode=${mode}, profile=${profile !== "" ? "yes" : "no"}, force=${forced})…`,
      );
      const reply = await invoke("request_nudges", {
        window: text,
        profile: profile === "" ? null : profile,
        meetingType: mode,
      });
      console.log(
        `[nudges] got result in ${Date.now() - sentAt}ms — ask=${reply.ask?.length ?? 0} clarify=${reply.clarify?.length ?? 0} next_steps=${reply.next_steps?.length ?? 0} answers=${reply.answers?.length ?? 0}`,
        reply,
      );
      await emit(NUDGES_UPDATED, reply);
    } catch (error) {
      console.error("[nudges] fetch failed:", error);
    } finally {
      inFlight = false;
    }
  }

  function schedule(question: boolean): void {
    if (pending !== null) clearTimeout(pending);
    pending = setTimeout(
      () => {
        pending = null;
        lastFireAt = Date.now();
        void tick(false);
      },
      tickDelay(question, Date.now() - lastFireAt),
    );
  }

  function onTranscript(ev: TranscriptEvent): void {
    if (ev.kind === "final") {
      writeToHistory(session.getSnapshot().row, ev);
      schedule(looksLikeQuestion(ev.text));
    } else if (looksLikeQuestion(ev.text)) {
      schedule(true);
    }
    const last = turns[turns.length - 1];
    if (last && !last.is_final) turns.pop();
    turns.push(toTurn(ev, clock.at(ev.t_end)));
  }

  keep(listen("transcript-event", (e) => onTranscript(e.payload)));
  let opens = session.getSnapshot().linkOpens;
  const unfollowLink = session.subscribe(() => {
    const now = session.getSnapshot().linkOpens;
    if (now !== opens) clock.connectionOpened();
    opens = now;
  });
  keep(
    listen(FORCE_NUDGE_NOW, () => {
      console.log("[nudges] forced trigger received");
      void tick(true);
    }),
  );

  // The store notifies on finals, clears and recap changes alike; only a clear
  // leaves it without finals, and then this session's turns must go too.
  const unsubscribe = subscribeTranscript(() => {
    if (getFinals().length === 0) turns = [];
  });

  const periodic = setInterval(() => void tick(false), PERIODIC_TICK_MS);

  return () => {
    stopped = true;
    unsubscribe();
    unfollowLink();
    clearInterval(periodic);
    if (pending !== null) clearTimeout(pending);
    for (const unlisten of unlistens.splice(0)) unlisten();
  };
}

/** Mounted once at the root of the page; draws nothing. */
export function NudgeEngine(): null {
  const [, session] = useSessionStore();
  useEffect(() => startNudgeEngine(session), [session]);
  return null;
}
