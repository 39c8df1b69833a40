// The page-wide record of the session that is running or has just ended: the
// final turns in arrival order, when the first of them came, and the recap.
// It lives outside every view so that switching views never loses it; views
// read it through useTranscript and redraw on change.

import type { Recap, TranscriptEvent } from "../shell/commands";
import { invoke, listen } from "../shell/core";
import { ensureLiveSession, finishLiveSession, saveRecap, type LiveRow } from "../history";
import { createStore, useStore } from "./store";

export type RecapState =
  { kind: "idle" } | { kind: "loading" } | { kind: "done"; recap: Recap } | { kind: "error"; message: string };

export interface TranscriptSnapshot {
  /**
   * The finals in arrival order. The list grows in place as finals come, so a final costs the same at any length;
   * `count` is how many of them this snapshot saw, and what must not change under an await copies
   * `finals.slice(0, count)`.
   */
  finals: readonly TranscriptEvent[];
  count: number;
  /** Epoch ms of the first final since the last clear; null while empty. */
  firstFinalAt: number | null;
  recap: RecapState;
}

// The one list of the finals since the last clear; a clear starts a new one.
let finals: TranscriptEvent[] = [];
const record = createStore<TranscriptSnapshot>({ finals, count: 0, firstFinalAt: null, recap: { kind: "idle" } });

function update(next: Partial<TranscriptSnapshot>): void {
  record.set({ ...record.get(), ...next });
}

export const getSnapshot = record.get;

export function getFinals(): readonly TranscriptEvent[] {
  return finals;
}

export function getFirstFinalAt(): number | null {
  return record.get().firstFinalAt;
}

/** The callback runs after each stored final, each clear and each recap change. */
export const subscribeTranscript = record.subscribe;

export const subscribeRecap = subscribeTranscript;

export function useTranscript(): TranscriptSnapshot {
  return useStore(record);
}

/** Stores a "transcript-event" payload when it is a final; anything else is ignored. */
export function addFinal(ev: TranscriptEvent): void {
  if (ev.kind !== "final") return;
  const { firstFinalAt } = record.get();
  finals.push(ev);
  update({ count: finals.length, firstFinalAt: finals.length === 1 ? Date.now() : firstFinalAt });
}

let listening: Promise<unknown> | null = null;

/** Registers the page's one "transcript-event" listener; later calls do nothing. */
export function startTranscriptListener(): Promise<unknown> {
  listening ??= listen("transcript-event", (e) => addFinal(e.payload));
  return listening;
}

export function clearTranscript(): void {
  finals = [];
  update({ finals, count: 0, firstFinalAt: null });
}

export function getRecapState(): RecapState {
  return record.get().recap;
}

export function setRecapState(recap: RecapState): void {
  update({ recap });
}

export function speakerLabel(speaker: number | null | undefined): string {
  return speaker == null ? "?" : `S${speaker + 1}`;
}

/** Command failures arrive as plain strings; anything else is shown by its message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Makes the recap of the finals on display and stores it in `row`, the history row of their session. */
export async function requestRecap(row: LiveRow): Promise<void> {
  const transcript = getFinals()
    .map((f) => `${speakerLabel(f.speaker)}: ${f.text}`)
    .join("\n");
  if (transcript === "") return;

  setRecapState({ kind: "loading" });
  let recap: Recap;
  try {
    recap = await invoke("request_recap", { transcript });
  } catch (error) {
    setRecapState({ kind: "error", message: errorText(error) });
    return;
  }
  setRecapState({ kind: "done", recap });
  // Stored without holding the caller: a database that another program holds keeps the write waiting in the
  // history's line, not the session's end.
  void storeRecap(row, JSON.stringify(recap));
}

async function storeRecap(row: LiveRow, json: string): Promise<void> {
  try {
    const id = await ensureLiveSession(row);
    await saveRecap(id, json);
    await finishLiveSession(row);
  } catch (error) {
    console.error("saveRecap failed:", error);
  }
}
