// Small text helpers shared by the home cards and the exports. All pure: the
// current time is passed in where it matters, so the tables of tests can pin it.

const MINUTE_MS = 60_000;

/** How long ago a session started: "just now", "5 min ago", "3 hr ago", "1 day ago", "4 days ago". */
export function formatRelativeStart(startedAt: number, now: number = Date.now()): string {
  const minutes = Math.floor((now - startedAt) / MINUTE_MS);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} hr ago`;
  const days = Math.floor(hours / 24);
  return days === 1 ? "1 day ago" : `${days} days ago`;
}

/**
 * Length of a saved session to the nearest minute. Anything that rounds to one
 * minute or less reads "<1 min", so the cut-off sits at 90 seconds.
 */
export function formatDuration(startedAt: number, endedAt: number | null | undefined): string {
  if (endedAt === null || endedAt === undefined) return "in progress";
  const minutes = Math.round((endedAt - startedAt) / MINUTE_MS);
  return minutes <= 1 ? "<1 min" : `${minutes} min`;
}

/** Stream seconds as mm:ss; minutes keep every digit past the first two ("100:00"). */
export function formatMmSs(seconds: number): string {
  const whole = Math.floor(seconds);
  const mm = Math.floor(whole / 60);
  const ss = whole - mm * 60;
  return `${String(mm).padStart(2, "0")}:${String(ss).padStart(2, "0")}`;
}

/** A sample rate in Hz as the meter rows show it: 48000 → "48.0 kHz". */
export function formatSampleRate(hz: number): string {
  return `${(hz / 1000).toFixed(1)} kHz`;
}

/** '1 turn', '12 turns'. */
export function formatTurnCount(count: number): string {
  return `${count} ${count === 1 ? "turn" : "turns"}`;
}

/** Decisions and open questions as pasted elsewhere: one "- " line per item, no newline after the last. */
export function formatListCopy(items: readonly string[]): string {
  return items.map((item) => `- ${item}`).join("\n");
}

export interface ActionItemText {
  text: string;
  owner?: string | null;
  due?: string | null;
}

/** Action items as pasted elsewhere: "- text (owner: X) (due: Y)", the brackets only when filled. */
export function formatActionItemsCopy(items: readonly ActionItemText[]): string {
  return items
    .map((item) => {
      let line = `- ${item.text}`;
      if (item.owner) line += ` (owner: ${item.owner})`;
      if (item.due) line += ` (due: ${item.due})`;
      return line;
    })
    .join("\n");
}

/**
 * The message shown when the service refuses to start a session. The core
 * passes the service's reply body through; when that body is a JSON object
 * with an `error` member, the member is the whole message.
 */
export function formatStartFailure(errorText: string): string {
  try {
    const parsed: unknown = JSON.parse(errorText);
    if (parsed !== null && typeof parsed === "object" && "error" in parsed) {
      return String((parsed as { error: unknown }).error);
    }
  } catch {
    // not JSON: fall through to the generic message
  }
  return `Couldn't start a session: ${errorText}`;
}
