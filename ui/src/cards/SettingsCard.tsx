// The interface's two preferences: whether sessions are kept in the local
// history, and the user's profile text sent along with nudge requests.

import { useEffect, useState, useSyncExternalStore } from "react";
import { historyEnabled, SAVE_TRANSCRIPTS_KEY } from "../history";
import { PROFILE_KEY } from "../nudges/context";
import { appConfigDir } from "../shell/path";
import { Row } from "../components/Row";
import { createSubscribers } from "../store/store";

const SAVED_INDICATOR_MS = 800;

const PROFILE_PLACEHOLDER = [
  "e.g.",
  "- Product designer, 7 years across fintech and health apps",
  "- Led the redesign of a banking app's onboarding (sign-ups +30%)",
  "- Looking for a senior design role on a B2B product team",
  "- Strong at research and prototyping; still building my data skills",
].join("\n");

// The history flag lives in local storage; the cards that depend on it follow
// the switch through this small subscription instead of polling storage.
const flagChanges = createSubscribers();

export function setHistoryFlag(on: boolean): void {
  localStorage.setItem(SAVE_TRANSCRIPTS_KEY, on ? "true" : "false");
  flagChanges.notify();
}

/** The history switch, redrawn whenever the settings card flips it. */
export function useHistoryFlag(): boolean {
  return useSyncExternalStore(flagChanges.subscribe, historyEnabled);
}

function withTrailingSlash(dir: string): string {
  return dir.endsWith("/") ? dir : `${dir}/`;
}

export function SettingsCard() {
  const historyOn = useHistoryFlag();
  const [profile, setProfile] = useState(() => localStorage.getItem(PROFILE_KEY) ?? "");
  const [savedShown, setSavedShown] = useState(false);
  const [dbDir, setDbDir] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    appConfigDir().then(
      (dir) => {
        if (!gone) setDbDir(withTrailingSlash(dir));
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);

  const changeProfile = (text: string) => {
    setProfile(text);
    localStorage.setItem(PROFILE_KEY, text);
    setSavedShown(true);
    // One timer per keystroke and none cancelled: the mark goes 800 ms after the first.
    setTimeout(() => setSavedShown(false), SAVED_INDICATOR_MS);
  };

  return (
    <section className="card">
      <h2>Settings</h2>
      <Row label="Save transcripts locally">
        <label className="toggle">
          <input
            type="checkbox"
            aria-label="Save transcripts locally"
            checked={historyOn}
            onChange={(e) => setHistoryFlag(e.target.checked)}
          />
          <span className={`toggle-state ${historyOn ? "on" : "off"}`}>{historyOn ? "On" : "Off"}</span>
        </label>
      </Row>
      <p className="note" style={{ marginTop: 0 }}>
        Default off. When off, no database file is created on disk — every session lives in memory and disappears on
        quit. When on, sessions persist at <code>{dbDir ?? "…"}</code>.
      </p>
      <div style={{ marginTop: 16 }}>
        <label className="row-label" htmlFor="profile-textarea" style={{ display: "block", marginBottom: 4 }}>
          Your profile {savedShown && <span className="dim">· saved</span>}
        </label>
        <textarea
          id="profile-textarea"
          className="profile-textarea"
          rows={6}
          value={profile}
          placeholder={PROFILE_PLACEHOLDER}
          onChange={(e) => changeProfile(e.target.value)}
        />
        <p className="note">
          Used by the nudge engine to make ANSWERS first-person and specific (especially helpful in interviews). Stored
          only in your local browser storage — never sent anywhere except as context with each nudge request.
        </p>
      </div>
    </section>
  );
}
