// The compact always-on-top panel shown while a capture runs. It merges each
// nudge reply into short lists and shows the latest screen analysis; every
// text from the service is drawn as plain text.

import { useEffect, useState, type ReactNode } from "react";
import { Icon } from "../icons";
import { VisibleStatus } from "../components/VisibleStatus";
import { RecDot } from "../components/RecDot";
import { useShellEvent } from "../hooks/useShellEvent";
import { setDemoVisibility, useProtection } from "../protection";
import { action, keyCaps, keyText, withKeys } from "../actions";
import { useShortcuts } from "../shortcuts";
import { getCurrentWindow } from "../shell/window";
import { useLinkInterruption } from "../store/link";
import { captureLine, useSessionStore } from "../store/session";
import { SCREEN_DONE, SCREEN_ERROR, SCREEN_PENDING } from "../nudges/context";
import type { ScreenAnalysis } from "../shell/commands";
import { NUDGES_UPDATED } from "../nudges/engine";
import {
  EMPTY_LISTS,
  formatAge,
  mergeNudges,
  screenErrorText,
  splitAnswer,
  type AnswerItem,
  type NudgeItem,
  type NudgeLists,
} from "../nudges/merge";

export interface LiveViewProps {
  onOpenSettings: () => void;
  /** A capture source is on. */
  recording: boolean;
  /** False when the desktop does not keep the window above the others (the view then says so). */
  keptOnTop?: boolean;
}

export const NOT_ON_TOP_TEXT = "This desktop does not keep the window above others: another window can cover it.";

export type ScreenState =
  | { kind: "idle" }
  | { kind: "loading"; startedAt: number }
  | { kind: "done"; analysis: ScreenAnalysis; doneAt: number }
  | { kind: "error"; message: string };

type SectionKey = "answers" | "ask" | "clarify" | "next_steps";
type Collapsed = Partial<Record<SectionKey, boolean>>;

export const COLLAPSED_KEY = "quorvelai.collapsed_sections";
const REDRAW_MS = 3000;

const nudgeNow = action("nudgeNow");
const analyse = action("analyseScreen");

function readCollapsed(): Collapsed {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(COLLAPSED_KEY) ?? "{}");
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Collapsed) : {};
  } catch {
    return {};
  }
}

/** Redraws every `periodMs`, so that ages measured at drawing time keep moving. */
function useRedraw(periodMs: number): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => setTick((n) => n + 1), periodMs);
    return () => clearInterval(id);
  }, [periodMs]);
}

/** The desktop shows through the panel only while the page body draws nothing itself. */
function useTransparentBody(): void {
  useEffect(() => {
    const { background, margin } = document.body.style;
    document.body.style.background = "transparent";
    document.body.style.margin = "0";
    return () => {
      document.body.style.background = background;
      document.body.style.margin = margin;
    };
  }, []);
}

export function LiveView({ onOpenSettings, recording, keptOnTop = true }: LiveViewProps) {
  const [lists, setLists] = useState<NudgeLists>(EMPTY_LISTS);
  const [lastUpdate, setLastUpdate] = useState<number | null>(null);
  const [screen, setScreen] = useState<ScreenState>({ kind: "idle" });
  const [collapsed, setCollapsed] = useState<Collapsed>(readCollapsed);
  useRedraw(REDRAW_MS);
  useTransparentBody();

  useShellEvent(NUDGES_UPDATED, (reply) => {
    const at = Date.now();
    setLists((current) => mergeNudges(current, reply, at));
    setLastUpdate(at);
  });
  useShellEvent(SCREEN_PENDING, ({ startedAt }) => setScreen({ kind: "loading", startedAt }));
  useShellEvent(SCREEN_DONE, (analysis) => setScreen({ kind: "done", analysis, doneAt: Date.now() }));
  useShellEvent(SCREEN_ERROR, ({ message }) => setScreen({ kind: "error", message }));
  const { demo, unavailable } = useProtection();
  const [session, store] = useSessionStore();
  const interruption = useLinkInterruption(session.link);
  // A source that is off or silent, a capture that stopped, a session that ends: one line, like the link's.
  const capture = captureLine(session);
  const endable = session.phase === "live" || session.phase === "stopped";
  const { working } = useShortcuts();
  const toggleKeys = keyText("toggleWindow", working);

  const toggleSection = (key: SectionKey) => {
    const next = { ...collapsed, [key]: !collapsed[key] };
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify(next));
    setCollapsed(next);
  };

  const clear = () => {
    setLists(EMPTY_LISTS);
    setLastUpdate(null);
    setScreen({ kind: "idle" });
  };

  const empty =
    lists.answers.length === 0 && lists.ask.length === 0 && lists.clarify.length === 0 && lists.next_steps.length === 0;
  const waiting = empty && screen.kind === "idle";
  const loading = screen.kind === "loading";
  // The ages are drawn against the clock of this render; useRedraw renders again every REDRAW_MS.
  // eslint-disable-next-line react-hooks/purity
  const now = Date.now();

  return (
    <div className="overlay">
      <header className="overlay-header" data-shell-drag-region>
        <div className="overlay-title" data-shell-drag-region>
          {recording && <RecDot stillWhenReduced />}
          <span className="overlay-title-mark">
            <Icon name="waveform" size={13} />
          </span>
          Quorvel AI
        </div>
        <div className="overlay-header-actions">
          {unavailable ? (
            <VisibleStatus
              className="overlay-close overlay-visibility warn"
              label="Visible to recordings"
              tip="Visible in screen recordings — this desktop cannot hide windows from screen shares"
            >
              <Icon name="eye" size={20} />
            </VisibleStatus>
          ) : (
            <HeaderButton
              extraClass={demo ? "overlay-visibility warn" : "overlay-visibility"}
              tip={
                demo
                  ? "Visible in screen recordings — click to make invisible"
                  : "Invisible in screen recordings — click to make visible (demo)"
              }
              label={demo ? "Make invisible to recordings" : "Make visible to recordings"}
              onClick={() => void setDemoVisibility(!demo)}
            >
              <Icon name={demo ? "eye" : "eyeOff"} size={20} />
            </HeaderButton>
          )}
          <HeaderButton
            tip={withKeys("Generate a question + answer now", "nudgeNow", working)}
            label={nudgeNow.label}
            onClick={() => void nudgeNow.perform()}
          >
            <Icon name="sparkles" size={20} />
          </HeaderButton>
          <HeaderButton
            extraClass="overlay-capture-btn"
            tip={withKeys("Capture screen + analyze", "analyseScreen", working)}
            label={analyse.label}
            disabled={loading}
            onClick={() => void analyse.perform()}
          >
            {loading ? <span className="overlay-spinner" aria-hidden="true" /> : <Icon name="camera" size={20} />}
          </HeaderButton>
          {!waiting && (
            <HeaderButton tip="Clear nudge history" label="Clear history" onClick={clear}>
              <Icon name="trash" size={20} />
            </HeaderButton>
          )}
          <HeaderButton tip="Settings & sessions" label="Settings" onClick={onOpenSettings}>
            <Icon name="settings" size={20} />
          </HeaderButton>
          <HeaderButton
            tip={toggleKeys ? `Hide overlay (${toggleKeys} brings it back)` : "Hide overlay"}
            label="Hide overlay"
            onClick={() => void getCurrentWindow().hide()}
          >
            <Icon name="minus" size={20} />
          </HeaderButton>
          <HeaderButton extraClass="overlay-quit" tip="Quit Quorvel" label="Quit" onClick={() => void store.quit()}>
            <Icon name="x" size={20} />
          </HeaderButton>
        </div>
      </header>

      <div className="overlay-assist-strip" aria-live="polite">
        <span className="assist-strip-label">
          <Icon name="sparkles" size={14} />
          What should I say?
        </span>
        <span className="assist-strip-state">
          <Icon name="shield" size={13} />
          Auto
        </span>
      </div>

      {!keptOnTop && (
        <p className="overlay-not-on-top" role="status">
          {NOT_ON_TOP_TEXT}
        </p>
      )}

      {capture !== null && (
        <p className="overlay-link-down overlay-capture-line" role="status">
          {capture}
        </p>
      )}
      {interruption !== null && session.phase !== "stopped" && session.phase !== "ending" && (
        <p className="overlay-link-down" role="status" title={interruption}>
          {interruption}
        </p>
      )}

      <div className="overlay-scroll">
        {waiting ? (
          <WaitingPanel working={working} />
        ) : (
          <>
            {screen.kind !== "idle" && <ScreenSection screen={screen} onDismiss={() => setScreen({ kind: "idle" })} />}
            {lists.answers.length > 0 && (
              <Section
                sectionKey="answers"
                title="Answers"
                className="overlay-section overlay-answers"
                count={lists.answers.length}
                collapsed={collapsed.answers === true}
                onToggle={toggleSection}
              >
                {lists.answers.map((item, i) => (
                  <AnswerRow key={`${i}:${item.q}`} item={item} index={i} now={now} />
                ))}
              </Section>
            )}
            {LIST_SECTIONS.map(
              ({ key, title }) =>
                lists[key].length > 0 && (
                  <Section
                    key={key}
                    sectionKey={key}
                    title={title}
                    className="overlay-section"
                    count={lists[key].length}
                    collapsed={collapsed[key] === true}
                    onToggle={toggleSection}
                  >
                    {lists[key].map((item, i) => (
                      <NudgeRow key={`${i}:${item.text}`} item={item} index={i} now={now} />
                    ))}
                  </Section>
                ),
            )}
          </>
        )}
      </div>

      {(endable || session.phase === "ending") && (
        <button
          type="button"
          className="overlay-end-session"
          data-tip="Stop recording and end the session"
          data-tip-side="above"
          disabled={!endable}
          onClick={() => void store.end()}
        >
          {endable ? "End session" : "Ending…"}
        </button>
      )}

      {lastUpdate !== null && (
        <footer className="overlay-footer">
          <span className="overlay-updated">updated {Math.round((now - lastUpdate) / 1000)}s ago</span>
        </footer>
      )}
    </div>
  );
}

interface HeaderButtonProps {
  extraClass?: string;
  /** Drawn by the page under the button on hover and focus (see styles.css, "Tips"). */
  tip: string;
  label: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}

function HeaderButton({ extraClass, tip, label, disabled, onClick, children }: HeaderButtonProps) {
  return (
    <button
      type="button"
      className={extraClass ? `overlay-close ${extraClass}` : "overlay-close"}
      data-tip={tip}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

const LIST_SECTIONS: { key: "ask" | "clarify" | "next_steps"; title: string }[] = [
  { key: "ask", title: "Ask" },
  { key: "clarify", title: "Clarify" },
  { key: "next_steps", title: "Next steps" },
];

function WaitingPanel({ working }: { working: readonly string[] }) {
  // The first of the analysis keys that works here: the one with no modifier where the keyboard has it.
  const key = analyse.shortcuts.find((k) => working.includes(k));
  return (
    <section className="overlay-section overlay-waiting">
      <div className="overlay-empty-orb">
        <Icon name="waveform" size={24} />
      </div>
      <p className="overlay-empty-title">Listening for openings</p>
      <p className="overlay-empty">Quorvel will surface answers and next questions automatically.</p>
      <p className="overlay-empty-hint">
        {key ? keyCaps(key) : "The camera button"} analyzes the shared screen when you need visual context.
      </p>
    </section>
  );
}

function ScreenSection({
  screen,
  onDismiss,
}: {
  screen: Exclude<ScreenState, { kind: "idle" }>;
  onDismiss: () => void;
}) {
  return (
    <section className="overlay-section overlay-screen">
      <div className="overlay-screen-header">
        <h2>Screen</h2>
        <button type="button" className="overlay-close" data-tip="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
          <Icon name="x" />
        </button>
      </div>
      {screen.kind === "loading" && <p className="overlay-empty overlay-empty-left">Capturing + analyzing…</p>}
      {screen.kind === "error" && (
        <p className="overlay-empty overlay-empty-left overlay-error">{screenErrorText(screen.message)}</p>
      )}
      {screen.kind === "done" && (
        <>
          <div className="screen-subject">{screen.analysis.subject}</div>
          <div className="screen-answer">
            {splitAnswer(screen.analysis.answer).map((part, i) =>
              part.kind === "prose" ? (
                <p key={i} className="screen-prose">
                  {part.text}
                </p>
              ) : (
                <pre key={i} className="screen-code" data-lang={part.lang}>
                  <code>{part.code}</code>
                </pre>
              ),
            )}
          </div>
        </>
      )}
    </section>
  );
}

interface SectionProps {
  sectionKey: SectionKey;
  title: string;
  className: string;
  count: number;
  collapsed: boolean;
  onToggle: (key: SectionKey) => void;
  children: ReactNode;
}

function Section({ sectionKey, title, className, count, collapsed, onToggle, children }: SectionProps) {
  return (
    <section className={className} data-section={sectionKey}>
      <button
        type="button"
        className="overlay-section-toggle"
        aria-expanded={!collapsed}
        onClick={() => onToggle(sectionKey)}
      >
        <span className="collapse-arrow">
          <Icon name={collapsed ? "chevronRight" : "chevronDown"} size={13} />
        </span>
        {title} <span className="section-count">({count})</span>
      </button>
      {!collapsed && <ol className="numbered">{children}</ol>}
    </section>
  );
}

function NudgeRow({ item, index, now }: { item: NudgeItem; index: number; now: number }) {
  return (
    <li className={index === 0 ? "fresh" : undefined}>
      <span className="bullet-index">{index + 1}.</span>
      <span className="bullet-text">{item.text}</span>
      <span className="bullet-age">{formatAge(now - item.receivedAt)}</span>
    </li>
  );
}

function AnswerRow({ item, index, now }: { item: AnswerItem; index: number; now: number }) {
  return (
    <li className={index === 0 ? "fresh" : undefined}>
      <span className="bullet-index">{index + 1}.</span>
      <div className="answer-body">
        <div className="answer-q">Q: {item.q}</div>
        <div className="answer-a">A: {item.a}</div>
      </div>
      <span className="bullet-age">{formatAge(now - item.receivedAt)}</span>
    </li>
  );
}
