// The window's normal content: brand, the screen-capture visibility switch and
// its alerts, the tutorial, the session cards, the settings fold-out and the
// footer. Everything but the tutorial choice starts anew at each mount.

import { Fragment, useEffect, useState } from "react";
import { CaptureCard } from "../cards/CaptureCard";
import { RecapCard } from "../cards/RecapCard";
import { SettingsCard } from "../cards/SettingsCard";
import { TranscriptCard } from "../cards/TranscriptCard";
import { registerDevice } from "../device";
import { Icon } from "../icons";
import { getShellName, getShellVersion, getVersion } from "../shell/app";
import { setDemoVisibility, useProtection } from "../protection";
import { action, keyText } from "../actions";
import { useShortcuts } from "../shortcuts";
import { useSessionStore } from "../store/session";
import { Row } from "../components/Row";
import { VisibleStatus } from "../components/VisibleStatus";
import { RecDot } from "../components/RecDot";
import { SavedSessionsCard } from "../later";

export interface HomeViewProps {
  /** A capture source is on. */
  recording: boolean;
  onGoLive: () => void;
}

export const TUTORIAL_KEY = "quorvelai.tutorial_dismissed";

/** "macOS 10.15.7" from a Mac user agent, else the platform text, else "unknown". */
export function osText(userAgent: string, platform: string): string {
  const mac = /Mac OS X (\d+[._]\d+(?:[._]\d+)?)/.exec(userAgent);
  if (mac) return `macOS ${mac[1]!.replaceAll("_", ".")}`;
  return platform || "unknown";
}

function useVersions(): { app: string; shell: string } {
  const [app, setApp] = useState("…");
  const [shell, setShell] = useState("…");
  useEffect(() => {
    getVersion().then(setApp, () => setApp("error"));
    Promise.all([getShellName(), getShellVersion()]).then(
      ([name, version]) => setShell(`${name} ${version}`),
      () => setShell("error"),
    );
  }, []);
  return { app, shell };
}

function VisibilityChip({ demo, unavailable }: { demo: boolean; unavailable: boolean }) {
  if (unavailable) {
    return (
      <VisibleStatus
        className="visibility-chip warn"
        label="Visible in recordings"
        tip="This desktop cannot hide windows from screen shares: Quorvel is visible in screen shares, screenshots and recordings."
        tipSide="start"
      >
        <Icon name="camera" size={13} />
        <span>Visible in recordings</span>
      </VisibleStatus>
    );
  }
  return (
    <button
      type="button"
      className={demo ? "visibility-chip warn" : "visibility-chip"}
      data-tip-side="start"
      data-tip={
        demo
          ? "Quorvel is visible in screen recordings. Click to make it invisible."
          : "Quorvel is invisible in screen shares and recordings. Click to make it visible (for filming demos)."
      }
      onClick={() => void setDemoVisibility(!demo)}
    >
      <Icon name={demo ? "camera" : "shield"} size={13} />
      <span>{demo ? "Visible in recordings" : "Invisible in recordings"}</span>
      <Icon name="chevronDown" size={12} />
    </button>
  );
}

function ProtectionAlert({
  overlay,
  demo,
  unavailable,
}: {
  overlay: boolean | null;
  demo: boolean;
  unavailable: boolean;
}) {
  if (unavailable) {
    return (
      <section className="card alert-card alert-danger">
        <div className="error">
          <strong>Quorvel is visible in screen shares and recordings.</strong> This desktop cannot hide windows from
          screen capture, so anyone who sees your shared screen sees your cues. Share a single window, not the whole
          screen, in real meetings.
        </div>
      </section>
    );
  }
  if (demo) {
    return (
      <section className="card alert-card alert-accent">
        <p className="note">
          <strong>Quorvel is visible in screen recordings.</strong> Anyone you screen-share with can see your cues. Make
          it invisible before any real meeting — resets to invisible on restart.
        </p>
        <div className="capture-controls">
          <button type="button" onClick={() => void setDemoVisibility(false)}>
            Make invisible
          </button>
        </div>
      </section>
    );
  }
  if (overlay === false) {
    return (
      <section className="card alert-card alert-danger">
        <div className="error">
          <strong>Screen-capture protection is OFF.</strong> The private overlay could appear in a screen-share, so it
          will stay hidden until this is fixed. Restart Quorvel; update macOS if it persists.
        </div>
      </section>
    );
  }
  return null;
}

function TutorialCard({ onDismiss, unavailable }: { onDismiss: () => void; unavailable: boolean }) {
  return (
    <section className="card tutorial-card">
      <div className="card-header">
        <h2>How Quorvel works</h2>
        <button type="button" className="copy-btn" onClick={onDismiss}>
          Got it
        </button>
      </div>
      <ol className="tutorial-list">
        <li>
          <strong>Start a session</strong> — pick a meeting type below. Quorvel listens to your mic and call audio
          locally.
        </li>
        <li>
          <strong>Get live cues</strong> — the overlay shows what to Ask, what to Clarify, and Next steps while you
          talk. Press ✨ for an instant suggestion, 📷 to analyze what's on screen.
        </li>
        {unavailable ? (
          <li>
            <strong>Mind your screen share</strong> — Quorvel never joins the call, but this desktop cannot hide it from
            screen-shares: whoever sees your shared screen sees the overlay.
          </li>
        ) : (
          <li>
            <strong>Stay invisible</strong> — Quorvel never joins the call and is hidden from screen-shares by default.
            The chip above switches visibility for filming demos.
          </li>
        )}
        <li>
          <strong>End session</strong> — you get an automatic summary: decisions, open questions, action items, and a
          follow-up draft. The full per-speaker transcript appears below it.
        </li>
        <li>
          <strong>Keep or forget</strong> — nothing is saved unless you turn on "Save transcripts" (Settings) or save a
          single session from the Transcript card. Export as .txt, .md, or .json.
        </li>
        <ShortcutsStep />
      </ol>
    </section>
  );
}

/** The keys the Shortcuts card lists; the others are told on the live view's buttons. */
const SHORTCUT_ROWS = ["toggleWindow", "panicStop"] as const;

const NO_SHORTCUTS = "Global shortcuts are not available on this desktop — use the buttons in the window.";

/** The listed actions whose keys work here, with those keys; an action none of whose keys registered is left out. */
function useWorkingRows() {
  const { available, working } = useShortcuts();
  const rows = SHORTCUT_ROWS.map((id) => ({ id, keys: keyText(id, working) })).filter((r) => r.keys !== "");
  return { available, rows };
}

function ShortcutsStep() {
  const { available, rows } = useWorkingRows();
  if (available === false)
    return (
      <li>
        <strong>Shortcuts</strong> — {NO_SHORTCUTS}
      </li>
    );
  if (rows.length === 0) return null;
  return (
    <li>
      <strong>Shortcuts</strong> —{" "}
      {rows.map(({ id, keys }, i) => (
        <Fragment key={id}>
          {i > 0 && " · "}
          <kbd>{keys}</kbd> {action(id).label.toLowerCase()}
        </Fragment>
      ))}
      .
    </li>
  );
}

function ShortcutsCard({ unavailable }: { unavailable: boolean }) {
  const { available, rows } = useWorkingRows();
  return (
    <section className="card">
      <h2>Shortcuts</h2>
      {available === false && <p className="note shortcuts-unavailable">{NO_SHORTCUTS}</p>}
      {rows.map(({ id, keys }) => (
        <Row key={id} label={action(id).label}>
          <kbd>{keys}</kbd>
        </Row>
      ))}
      <p className="note">
        {unavailable
          ? "The overlay is always-on-top, transparent and drag-anywhere on its header; this desktop cannot hide it " +
            "from screen-shares, screenshots or screen recordings."
          : "The overlay is always-on-top, transparent, drag-anywhere on its header, and invisible to screen-capture " +
            "APIs (Zoom/Meet/Teams screen-shares, screenshots, and screen recordings)."}{" "}
        Mic + Screen Recording permissions are prompted on first <strong>Start session</strong>; if denied, the Capture
        card surfaces a direct link to fix.
      </p>
    </section>
  );
}

export function HomeView({ recording, onGoLive }: HomeViewProps) {
  const [moreOpen, setMoreOpen] = useState(false);
  const [tutorial, setTutorial] = useState(() => localStorage.getItem(TUTORIAL_KEY) !== "true");

  useEffect(() => {
    // The live view draws on a transparent, margin-less body; give the style sheet back its say.
    document.body.style.background = "";
    document.body.style.margin = "";
  }, []);
  const versions = useVersions();
  useEffect(() => {
    void registerDevice();
  }, []);
  const { overlay, demo, unavailable } = useProtection();
  const [session, store] = useSessionStore();
  const running = session.phase !== "idle";

  const dismissTutorial = () => {
    localStorage.setItem(TUTORIAL_KEY, "true");
    setTutorial(false);
  };

  return (
    <div className="container">
      <header className="home-header" data-shell-drag-region>
        {running && (
          <button type="button" className="back-to-overlay" onClick={onGoLive}>
            ‹ Back to live nudges
          </button>
        )}
        <div className="brand-lockup">
          <div className="brand-mark" aria-hidden="true">
            <Icon name="waveform" size={24} />
          </div>
          <div className="brand-copy">
            <h1>Quorvel AI {recording && <RecDot />}</h1>
            <p className="tagline">Quiet, private cues for the meeting you're in.</p>
          </div>
        </div>
        <div className="trust-strip" role="group" aria-label="Quorvel privacy and automation status">
          <VisibilityChip demo={demo} unavailable={unavailable} />
        </div>
      </header>

      <ProtectionAlert overlay={overlay} demo={demo} unavailable={unavailable} />
      {tutorial && <TutorialCard onDismiss={dismissTutorial} unavailable={unavailable} />}

      <CaptureCard onStarted={onGoLive} protectionUnavailable={unavailable} />
      <RecapCard />
      <TranscriptCard />

      <button type="button" className="more-toggle" aria-expanded={moreOpen} onClick={() => setMoreOpen((o) => !o)}>
        {moreOpen ? "▾ Settings & history" : "▸ Settings & history"}
      </button>
      {moreOpen && (
        <>
          <SettingsCard />
          <SavedSessionsCard.Component />
          <ShortcutsCard unavailable={unavailable} />
        </>
      )}

      <footer className="footer">
        <button type="button" className="more-toggle" onClick={() => void store.quit()}>
          Quit Quorvel
        </button>
        <div className="dim">
          v{versions.app} · {versions.shell} · {osText(navigator.userAgent, navigator.platform)}
        </div>
      </footer>
    </div>
  );
}
