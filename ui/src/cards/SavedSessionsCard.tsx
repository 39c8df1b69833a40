// The sessions kept in the local history: a list, one session's detail, a
// delete-everything button and the three exports.

import { useEffect, useRef, useState } from "react";
import {
  deleteAllSessions,
  historyEnabled,
  listSessions,
  loadRecap,
  loadTurns,
  type SessionRow,
  type TurnRow,
} from "../history";
import { exportSession, type ExportFormat } from "../export";
import { formatDuration, formatRelativeStart } from "../format";
import { useHistoryFlag } from "./SettingsCard";
import { TranscriptTurns } from "./TranscriptCard";
import { useSessionStore } from "../store/session";

const FORMATS: readonly ExportFormat[] = ["txt", "json", "md"];

/**
 * How long a listed session lasted. Only the running session's row is in progress; any other row without an end is a
 * session whose end never reached the disk (the program stopped, or the database refused the write).
 */
function sessionLength(s: SessionRow, liveId: string | null): string {
  if (s.ended_at === null && s.id !== liveId) return "interrupted";
  return formatDuration(s.started_at, s.ended_at);
}

/** Stored recaps are compact; the detail shows them indented, or raw when they do not parse. */
function prettyRecap(json: string): string {
  try {
    return JSON.stringify(JSON.parse(json), null, 2);
  } catch {
    return json;
  }
}

export function SavedSessionsCard() {
  const historyOn = useHistoryFlag();
  // The row the running session writes to, while it is open.
  const [{ row }] = useSessionStore({ hears: false });
  const [sessions, setSessions] = useState<SessionRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [turns, setTurns] = useState<TurnRow[]>([]);
  const [recapJson, setRecapJson] = useState<string | null>(null);
  // Answers for a session that is no longer selected are dropped.
  const selection = useRef<string | null>(null);

  const reload = async () => {
    if (!historyEnabled()) {
      setSessions([]);
      return;
    }
    setLoading(true);
    try {
      setSessions(await listSessions());
    } catch {
      // The previous list stays; a listing failure has nothing to show.
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    // Reloading the list from the database is what this effect is for; its first state (empty when history is off,
    // otherwise "loading") is meant to show at once.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void reload();
  }, [historyOn]);

  const select = (id: string) => {
    selection.current = id;
    setSelectedId(id);
    setTurns([]);
    setRecapJson(null);
    Promise.all([loadTurns(id), loadRecap(id)]).then(
      ([loadedTurns, loadedRecap]) => {
        if (selection.current !== id) return;
        setTurns(loadedTurns);
        setRecapJson(loadedRecap);
      },
      () => {},
    );
  };

  const close = () => {
    selection.current = null;
    setSelectedId(null);
    setTurns([]);
    setRecapJson(null);
  };

  const clearAll = async () => {
    if (!window.confirm("Delete all saved sessions? This can't be undone.")) return;
    try {
      await deleteAllSessions();
    } catch (error) {
      console.error("deleteAllSessions failed:", error);
    }
    close();
    await reload();
  };

  if (!historyOn) {
    return (
      <section className="card">
        <h2>Saved sessions</h2>
        <p className="note" style={{ marginTop: 0 }}>
          Persistence is off. Toggle "Save transcripts locally" above to start recording sessions to disk.
        </p>
      </section>
    );
  }

  const selected = sessions.find((s) => s.id === selectedId) ?? null;

  return (
    <section className="card">
      <h2>Saved sessions</h2>
      <div className="capture-controls" style={{ marginTop: 0 }}>
        <button type="button" onClick={() => void reload()}>
          Refresh
        </button>
        {sessions.length > 0 && (
          <button type="button" className="danger" onClick={() => void clearAll()}>
            Clear all
          </button>
        )}
      </div>

      {sessions.length === 0 ? (
        <p className="note">{loading ? "Loading…" : "No saved sessions yet."}</p>
      ) : (
        // A list to choose from: each session is a tab stop and opens with a click, Enter or Space.
        <ul className="sessions-list" role="listbox" aria-label="Saved sessions">
          {sessions.map((s) => (
            <li
              key={s.id}
              role="option"
              tabIndex={0}
              aria-selected={s.id === selectedId}
              className={s.id === selectedId ? "active" : undefined}
              onClick={() => select(s.id)}
              onKeyDown={(e) => {
                if (e.key !== "Enter" && e.key !== " ") return;
                e.preventDefault(); // Space would scroll the page
                select(s.id);
              }}
            >
              <div className="session-title">{s.title}</div>
              <div className="session-meta">
                {formatRelativeStart(s.started_at)} · {sessionLength(s, row.id)}
              </div>
            </li>
          ))}
        </ul>
      )}

      {selectedId !== null && (
        <div className="session-detail">
          <div className="recap-section-header">
            <h3>Session detail</h3>
            <div style={{ display: "flex", gap: 4 }}>
              {selected !== null &&
                FORMATS.map((format) => (
                  <button
                    key={format}
                    type="button"
                    className="copy-btn"
                    onClick={() => void exportSession(format, selected, turns, recapJson)}
                  >
                    .{format}
                  </button>
                ))}
              <button type="button" className="copy-btn" onClick={close}>
                Close
              </button>
            </div>
          </div>
          {turns.length === 0 ? (
            <p className="note">No turns recorded for this session.</p>
          ) : (
            <TranscriptTurns turns={turns} maxHeight={180} />
          )}
          {recapJson !== null && (
            <details style={{ marginTop: 10 }}>
              <summary className="note" style={{ cursor: "pointer" }}>
                Recap JSON
              </summary>
              <pre className="followup-draft" style={{ marginTop: 6 }}>
                {prettyRecap(recapJson)}
              </pre>
            </details>
          )}
        </div>
      )}
    </section>
  );
}
