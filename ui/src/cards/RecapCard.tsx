// The recap of the session that is running or has just ended, made on demand,
// with a copy button per section. Everything from the recap is drawn as text.

import { useEffect, useRef, useState } from "react";
import { clearTranscript, errorText, requestRecap, setRecapState, useTranscript } from "../store/transcript";
import { useSessionStore } from "../store/session";
import type { ActionItem, Recap } from "../shell/commands";
import { formatActionItemsCopy, formatListCopy } from "../format";
import { Row } from "../components/Row";

type Section = "decisions" | "open_questions" | "action_items" | "followup_draft";

const COPIED_MS = 1500;

function Dash() {
  return (
    <p className="dim" style={{ margin: 0 }}>
      —
    </p>
  );
}

function SectionHeader({ title, copy }: { title: string; copy: { copied: boolean; onCopy: () => void } | null }) {
  return (
    <div className="recap-section-header">
      <h3>{title}</h3>
      {copy && (
        <button type="button" className="copy-btn" onClick={copy.onCopy}>
          {copy.copied ? "Copied" : "Copy"}
        </button>
      )}
    </div>
  );
}

function ActionItemLine({ item }: { item: ActionItem }) {
  return (
    <li>
      {item.text}
      {item.owner ? (
        <>
          <span className="dim"> · </span>
          {item.owner}
        </>
      ) : null}
      {item.due ? (
        <>
          <span className="dim"> · </span>
          {item.due}
        </>
      ) : null}
    </li>
  );
}

function RecapSections({
  recap,
  copied,
  onCopy,
}: {
  recap: Recap;
  copied: Section | null;
  onCopy: (s: Section, text: string) => void;
}) {
  const copyOf = (section: Section, text: string) => ({
    copied: copied === section,
    onCopy: () => onCopy(section, text),
  });
  const list = (section: "decisions" | "open_questions", title: string) => {
    const items = recap[section];
    return (
      <div className="recap-section">
        <SectionHeader title={title} copy={items.length > 0 ? copyOf(section, formatListCopy(items)) : null} />
        {items.length > 0 ? (
          <ul className="recap-list">
            {items.map((item, i) => (
              <li key={i}>{item}</li>
            ))}
          </ul>
        ) : (
          <Dash />
        )}
      </div>
    );
  };
  const draftShown = recap.followup_draft.trim() !== "";

  return (
    <div className="recap">
      {list("decisions", "Decisions")}
      {list("open_questions", "Open questions")}
      <div className="recap-section">
        <SectionHeader
          title="Action items"
          copy={
            recap.action_items.length > 0 ? copyOf("action_items", formatActionItemsCopy(recap.action_items)) : null
          }
        />
        {recap.action_items.length > 0 ? (
          <ul className="recap-list">
            {recap.action_items.map((item, i) => (
              <ActionItemLine key={i} item={item} />
            ))}
          </ul>
        ) : (
          <Dash />
        )}
      </div>
      <div className="recap-section">
        <SectionHeader
          title="Follow-up draft"
          copy={draftShown ? copyOf("followup_draft", recap.followup_draft) : null}
        />
        {draftShown ? <pre className="followup-draft">{recap.followup_draft}</pre> : <Dash />}
      </div>
    </div>
  );
}

export function RecapCard() {
  const { count, recap } = useTranscript();
  const [session, store] = useSessionStore();
  const [copied, setCopied] = useState<Section | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const summarize = () => {
    // A running session is ended first, so the recap covers all of it.
    // A session that is running (also one whose capture stopped) ends with its recap.
    if (session.phase === "live" || session.phase === "stopped") void store.end();
    else void requestRecap(session.row);
  };

  const clear = () => {
    clearTranscript();
    setRecapState({ kind: "idle" });
  };

  const copy = async (section: Section, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      setRecapState({ kind: "error", message: `copy failed: ${errorText(error)}` });
      return;
    }
    setCopied(section);
    timers.current.push(setTimeout(() => setCopied((current) => (current === section ? null : current)), COPIED_MS));
  };

  const loading = recap.kind === "loading";

  return (
    <section className="card">
      <h2>Recap</h2>
      <Row label="Final turns captured">{count}</Row>
      <div className="capture-controls">
        <button type="button" className="primary" disabled={loading || count === 0} onClick={summarize}>
          {loading ? "Summarizing…" : "Summarize"}
        </button>
        {recap.kind === "done" && (
          <button type="button" onClick={clear}>
            Clear
          </button>
        )}
      </div>
      {recap.kind === "error" && <p className="error">{recap.message}</p>}
      {recap.kind === "done" && (
        <RecapSections recap={recap.recap} copied={copied} onCopy={(s, t) => void copy(s, t)} />
      )}
    </section>
  );
}
