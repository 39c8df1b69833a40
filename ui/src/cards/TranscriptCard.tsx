// The final turns of the current or last session, with a way to keep this one
// session in the history while the history switch is off.

import { useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { liveSessionKeptOffDisk, saveWholeSession, subscribeWrites, writesLost, type RowWrites } from "../history";
import { errorText, speakerLabel, useTranscript } from "../store/transcript";
import { useSessionStore } from "../store/session";
import { formatTurnCount } from "../format";
import { useHistoryFlag } from "./SettingsCard";
import { Row } from "../components/Row";
import { createRowHeights } from "./rowHeights";

/** Speakers are not told apart by colour yet; every chip shares one grey. */
const SPEAKER_GREY = "#6b6b6b";

export interface TurnLine {
  speaker: number | null;
  text: string;
}

/** How near the end (in pixels) the box counts as scrolled to its end. */
const AT_END_SLACK = 4;
/** What a turn is counted as until it has been laid out: one line of text with the row's padding. */
const ESTIMATED_TURN_PX = 28;
/** Turns drawn beyond each edge of the box, in pixels, so a scroll shows drawn rows before the next render. */
const OVERSCAN_PX = 240;

/**
 * A scroll box of final turns, each a speaker chip and its text. With `follow` (a transcript that grows) it keeps
 * the newest turn in sight while it is scrolled to its end; scrolled up, it stays where the user put it.
 *
 * Only the turns in and near sight are in the page; spacers above and below stand for the others at their heights
 * (measured once drawn, estimated before), so the box scrolls as if all were there and a list of 20,000 turns costs
 * what one of 20 does, to open and per new turn. Selecting and copying work on the drawn turns.
 */
export function TranscriptTurns({
  turns,
  maxHeight,
  follow = false,
}: {
  turns: readonly TurnLine[];
  maxHeight: number;
  follow?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [atEnd, setAtEnd] = useState(true);
  const [heights] = useState(() => createRowHeights(ESTIMATED_TURN_PX));
  // Where the box is scrolled to and how high it is, as last seen; before the first scroll, its greatest height.
  const [view, setView] = useState({ top: 0, height: maxHeight });
  const count = turns.length;
  heights.resize(count);

  const total = heights.offsetOf(count);
  const top = follow && atEnd ? Math.max(0, total - view.height) : view.top;
  const first = heights.indexAt(top - OVERSCAN_PX);
  const last = count === 0 ? -1 : heights.indexAt(top + view.height + OVERSCAN_PX);
  const above = heights.offsetOf(first);
  const below = total - heights.offsetOf(last + 1);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // The drawn turns are in the page at their own heights; what is kept is for the spacers once they scroll out.
    // Turns drawn above the top of the view for the first time moved what is in sight by what their estimate was
    // off: the box scrolls by as much, so the turns in sight stay where they were.
    const anchor = heights.indexAt(el.scrollTop);
    let moved = 0;
    el.querySelectorAll<HTMLElement>(":scope > .transcript-turn").forEach((row) => {
      const height = row.offsetHeight;
      const index = Number(row.dataset.index);
      // A box that is not laid out (hidden, or no layout at all) tells nothing.
      const delta = height > 0 ? heights.set(index, height) : 0;
      if (index < anchor) moved += delta;
    });
    if (follow && atEnd) el.scrollTop = el.scrollHeight;
    else if (moved !== 0) el.scrollTop += moved;
  });

  return (
    <div
      ref={box}
      className="transcript-scroll"
      style={{ maxHeight }}
      onScroll={(e) => {
        const el = e.currentTarget;
        setAtEnd(el.scrollHeight - el.scrollTop - el.clientHeight <= AT_END_SLACK);
        setView((v) =>
          v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight },
        );
      }}
    >
      {above > 0 && <div style={{ height: above }} aria-hidden="true" />}
      {turns.slice(first, last + 1).map((turn, k) => (
        <div key={first + k} data-index={first + k} className="transcript-turn final">
          <span className="speaker-chip" style={{ background: SPEAKER_GREY }}>
            {speakerLabel(turn.speaker)}
          </span>
          <span className="transcript-text">{turn.text}</span>
        </div>
      ))}
      {below > 0 && <div style={{ height: below }} aria-hidden="true" />}
    </div>
  );
}

/** What the card says once finals have come after the saved copy was made: that copy is a snapshot. */
function behindNote(savedTurns: number, later: number): string {
  return (
    `The saved copy holds ${formatTurnCount(savedTurns)}; ${formatTurnCount(later)} since ` +
    `${later === 1 ? "is" : "are"} not saved — Save this session updates it.`
  );
}

/** What the card says while a write waits for a database that another program holds. */
function waitingNote(w: RowWrites, turns: number): string {
  const behind = turns - w.savedTurns - w.lostTurns;
  return (
    `Not saved yet — ${w.waitingFor}. ` +
    (behind > 0 ? `${formatTurnCount(behind)} waiting to be written` : "The rest is waiting to be written") +
    ", in order, as soon as the database is free."
  );
}

/** What the card says once some of the session could not be written. */
function lostNote(w: RowWrites, turns: number): string {
  const what = w.lostRow
    ? ["this session"]
    : [
        ...(w.lostTurns > 0 ? [`${w.lostTurns} of ${formatTurnCount(turns)}`] : []),
        ...(w.lostRecap ? ["the recap"] : []),
        ...(w.lostEnd ? ["the session's end"] : []),
      ];
  const list = what.length > 1 ? `${what.slice(0, -1).join(", ")} and ${what[what.length - 1]}` : what[0];
  return `Not saved: ${list} — ${w.reason}. Save this session saves all of it.`;
}

export function TranscriptCard() {
  const { finals, count, firstFinalAt, recap } = useTranscript();
  const historyOn = useHistoryFlag();
  // The transcript on display is the running or the last session's; its history row is the record's.
  const [{ row }] = useSessionStore({ hears: false });
  // How the session's automatic writes went: waiting for the database, or some of them failed for good.
  const writes = useSyncExternalStore(subscribeWrites, () => row.writes);
  // The last save of this transcript: the row it made (a later save replaces it) and how many finals it holds.
  const [saved, setSaved] = useState<{ id: string; turns: number } | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // A new session's first final (or a clear) makes the transcript savable again: reset while rendering, so the
  // previous session's "saved" never shows for a frame.
  const [shownFor, setShownFor] = useState(firstFinalAt);
  if (shownFor !== firstFinalAt) {
    setShownFor(firstFinalAt);
    setSaved(null);
    setError(null);
  }

  if (count === 0) return null;
  // Only the automatic writes of a session saved that way count; a transcript kept off disk says so on its own.
  const lost = historyOn && !liveSessionKeptOffDisk(row) && writesLost(writes);

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      // The finals that come while the save runs are not part of it.
      const id = await saveWholeSession(
        firstFinalAt ?? Date.now(),
        finals.slice(0, count),
        recap.kind === "done" ? JSON.stringify(recap.recap) : null,
        saved?.id ?? null,
        row,
      );
      setSaved({ id, turns: count });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="card">
      <h2>Transcript</h2>
      <Row label="This session">{formatTurnCount(count)}</Row>
      <TranscriptTurns turns={finals} maxHeight={220} follow />
      {/* A session begun with history off is not saved by switching it on: the save stays offered, and the note
          says so while the switch reads On. Such a save makes the running session's live row at once, but the card
          claims nothing before it has committed. */}
      {historyOn && !liveSessionKeptOffDisk(row) && !saving && !lost ? (
        <p className="note">
          {writes.waitingFor !== null ? waitingNote(writes, count) : "Saved automatically — see Saved sessions below."}
        </p>
      ) : saved && saved.turns === count && !lost ? (
        <p className="note">Saved to sessions. This live view still clears when a new call starts.</p>
      ) : (
        <>
          <div className="capture-controls">
            <button type="button" disabled={saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save this session"}
            </button>
          </div>
          <p className="note" style={{ margin: 0 }}>
            {lost
              ? lostNote(writes, count)
              : saved
                ? behindNote(saved.turns, count - saved.turns)
                : historyOn
                  ? "This transcript began while saving was off and is not saved yet — Save this session saves all of it. " +
                    "Sessions are saved automatically from the next call."
                  : "Persistence is off — this transcript clears when a new call starts."}
          </p>
        </>
      )}
      {error !== null && <p className="error">{error}</p>}
    </section>
  );
}
