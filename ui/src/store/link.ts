// What the page knows of the speech link, from its "deepgram-state" reports:
// whether it is open and, while it is not, since when and why. The session
// record (store/session.ts) keeps the snapshot, as the link starts connecting
// before the live view is shown; the live view turns it into one line while
// transcription is down.

import { useEffect, useState } from "react";
import type { DeepgramState } from "../shell/commands";

export interface LinkSnapshot {
  /** Epoch ms since which a session's link has not been open; null while it is open or no session runs. */
  downSince: number | null;
  /** The latest failure reported since then, as the core words it; null when none. */
  failure: string | null;
}

/** How long the link may be down before the live view says so: a reconnect usually takes about a second. */
export const LINK_GRACE_MS = 3000;

const UP: LinkSnapshot = { downSince: null, failure: null };

/** The snapshot after one report, received at `now`. */
export function afterReport(s: LinkSnapshot, report: DeepgramState, now: number): LinkSnapshot {
  switch (report.state) {
    case "open":
    case "idle":
      return UP;
    case "error":
      return { downSince: s.downSince ?? now, failure: report.message };
    case "closed":
      return { downSince: s.downSince ?? now, failure: null };
    case "connecting":
    case "reconnecting":
      return s.downSince === null ? { downSince: now, failure: s.failure } : s;
  }
}

/** The line that says why transcription is interrupted. */
export function interruptionText(failure: string | null): string {
  const lead = "Transcription interrupted — ";
  if (failure === null) return `${lead}reconnecting…`;
  const refused = /HTTP error: (\d{3}\b.*)$/.exec(failure);
  if (refused) return `${lead}refused (${refused[1]}), retrying…`;
  if (failure.includes("timed out after")) return `${lead}no answer from the speech service, retrying…`;
  return `${lead}${failure}, retrying…`;
}

/**
 * The interruption line once the link has been down for LINK_GRACE_MS, null
 * otherwise. One timer runs only while the link is down and the line is not
 * shown yet; nothing runs while it is open.
 */
export function useLinkInterruption(link: LinkSnapshot): string | null {
  // The outage whose grace is over, known by its start.
  const [overdue, setOverdue] = useState<number | null>(null);
  useEffect(() => {
    const since = link.downSince;
    if (since === null) return;
    const id = setTimeout(() => setOverdue(since), Math.max(0, since + LINK_GRACE_MS - Date.now()));
    return () => clearTimeout(id);
  }, [link.downSince]);
  return link.downSince !== null && overdue === link.downSince ? interruptionText(link.failure) : null;
}
