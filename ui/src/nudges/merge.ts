// Folding successive nudge replies into the short lists the live view shows.
// A reworded suggestion refreshes the entry it repeats instead of piling up,
// and every helper here is pure so the rules can be checked case by case.

import type { AnswerPair, Nudges } from "../shell/commands";

export interface NudgeItem {
  text: string;
  /** ms since the epoch of the merge that last brought this text */
  receivedAt: number;
}

export interface AnswerItem extends AnswerPair {
  receivedAt: number;
}

export const ITEMS_PER_SECTION = 5;

export function normalizeNudgeText(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, "")
    .replace(/\s+/gu, " ")
    .trim();
}

function wordSet(normalized: string): Set<string> {
  return new Set(normalized.split(" ").filter((w) => w !== ""));
}

/** Both arguments are already normalised; near means a Jaccard index of at least 0.8. */
export function isNearDuplicate(a: string, b: string): boolean {
  const wa = wordSet(a);
  const wb = wordSet(b);
  if (wa.size === 0 || wb.size === 0) return a === b;
  let common = 0;
  for (const w of wa) if (wb.has(w)) common++;
  const union = wa.size + wb.size - common;
  return common / union >= 0.8;
}

// Array.prototype.sort is stable, so items of one merge keep their working order.
function newestFirst<T extends { receivedAt: number }>(items: T[]): T[] {
  return items.sort((x, y) => y.receivedAt - x.receivedAt).slice(0, ITEMS_PER_SECTION);
}

export function mergeNudgeList(
  current: readonly NudgeItem[],
  incoming: readonly string[] | undefined,
  now: number = Date.now(),
): NudgeItem[] {
  const working = current.map((item) => ({ ...item }));
  for (const text of incoming ?? []) {
    const key = normalizeNudgeText(text);
    if (key === "") continue;
    const match = working.findIndex((item) => isNearDuplicate(normalizeNudgeText(item.text), key));
    if (match >= 0) working[match] = { text, receivedAt: now };
    else working.push({ text, receivedAt: now });
  }
  return newestFirst(working);
}

/** Answers match only on equal normalised questions; rewording a question gives a new entry. */
export function mergeAnswers(
  current: readonly AnswerItem[],
  incoming: readonly AnswerPair[] | undefined,
  now: number = Date.now(),
): AnswerItem[] {
  // A Map keeps the position of a key's first insertion when its value is replaced.
  const byQuestion = new Map<string, AnswerItem>();
  for (const item of current) {
    const key = normalizeNudgeText(item.q);
    if (key !== "") byQuestion.set(key, { ...item });
  }
  for (const pair of incoming ?? []) {
    const key = normalizeNudgeText(pair.q);
    if (key !== "") byQuestion.set(key, { q: pair.q, a: pair.a, receivedAt: now });
  }
  return newestFirst([...byQuestion.values()]);
}

export interface NudgeLists {
  ask: NudgeItem[];
  clarify: NudgeItem[];
  next_steps: NudgeItem[];
  answers: AnswerItem[];
}

export const EMPTY_LISTS: NudgeLists = { ask: [], clarify: [], next_steps: [], answers: [] };

/** One "nudges-updated" reply; a list the reply lacks counts as empty. */
export function mergeNudges(lists: NudgeLists, reply: Partial<Nudges>, now: number = Date.now()): NudgeLists {
  return {
    ask: mergeNudgeList(lists.ask, reply.ask, now),
    clarify: mergeNudgeList(lists.clarify, reply.clarify, now),
    next_steps: mergeNudgeList(lists.next_steps, reply.next_steps, now),
    answers: mergeAnswers(lists.answers, reply.answers, now),
  };
}

export function formatAge(ms: number): string {
  if (ms < 1000) return "just now";
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  return `${Math.floor(m / 60)}h ago`;
}

export type AnswerPart = { kind: "prose"; text: string } | { kind: "code"; lang: string; code: string };

// Three backticks, an optional language word, a newline, the shortest code, three backticks.
const FENCE = /```([A-Za-z0-9_]*)\n([\s\S]*?)```/g;

/** Splits a screen answer at fenced code blocks; a fence left open stays prose. */
export function splitAnswer(answer: string): AnswerPart[] {
  const parts: AnswerPart[] = [];
  const prose = (text: string) => {
    if (text.trim() !== "") parts.push({ kind: "prose", text });
  };
  let from = 0;
  for (const m of answer.matchAll(FENCE)) {
    prose(answer.slice(from, m.index));
    parts.push({ kind: "code", lang: m[1] || "code", code: m[2] ?? "" });
    from = m.index + m[0].length;
  }
  prose(answer.slice(from));
  return parts;
}

export const NO_SESSION_HINT = "Start a session first, then capture the screen.";

export function screenErrorText(message: string): string {
  return message.toLowerCase().includes("no_active_session") ? NO_SESSION_HINT : message;
}
