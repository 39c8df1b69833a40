// The root of the page: holds the page's one session record, picks the home or
// the live view, follows the session's phase to switch between them, and sizes
// the window for the view shown.

import { useEffect, useState } from "react";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { getCurrentWindow } from "./shell/window";
import { createSessionStore, SessionStoreContext, useSessionStore, type SessionPhase } from "./store/session";
import { HomeView } from "./views/HomeView";
import { LiveView, NudgeEngine } from "./later";
import { registerShortcuts } from "./shortcuts";
import { checkForUpdate } from "./updater";

export type View = "home" | "live";

const WINDOW_FOR_VIEW: Record<View, { width: number; height: number; onTop: boolean }> = {
  home: { width: 640, height: 760, onTop: false },
  live: { width: 560, height: 760, onTop: true },
};

/** Sizes the window for `view`; `keptOnTop` hears whether the desktop keeps it above the others, where asked. */
function sizeWindowFor(view: View, keptOnTop: (kept: boolean) => void): void {
  const { width, height, onTop } = WINDOW_FOR_VIEW[view];
  const win = getCurrentWindow();
  // Neither call is waited for; a refused one leaves the window as it was.
  win.setSize(width, height).catch(() => {});
  win
    .setAlwaysOnTop(onTop)
    .then(() => (onTop ? win.isAlwaysOnTop() : true))
    .then(keptOnTop, () => {});
}

export function Shell() {
  const [view, setView] = useState<View>("home");
  const [keptOnTop, setKeptOnTop] = useState(true);
  const [{ phase }] = useSessionStore();
  // The phase the view last followed, from the one at mount: a shell mounted afresh (the error screen's Dismiss)
  // starts at home, whatever runs.
  const [followed, setFollowed] = useState<SessionPhase>(phase);
  useEffect(() => {
    void registerShortcuts();
    void checkForUpdate();
  }, []);

  // Entering "live" shows the live view; the capture's end (every source stopped, or the session over) shows the
  // home view, where the card says what is left to do. An ending session stays in the view it is in, which says so.
  // Followed while rendering, so no frame shows the other view.
  if (phase !== followed) {
    setFollowed(phase);
    if (phase === "live") setView("live");
    else if (phase === "idle" || phase === "stopped") setView("home");
  }

  useEffect(() => sizeWindowFor(view, setKeptOnTop), [view]);

  // The recording dot: a source captures.
  const recording = phase === "live";
  return (
    <>
      <NudgeEngine.Component />
      {view === "live" ? (
        <LiveView.Component recording={recording} keptOnTop={keptOnTop} onOpenSettings={() => setView("home")} />
      ) : (
        <HomeView recording={recording} onGoLive={() => setView("live")} />
      )}
    </>
  );
}

export function App() {
  // Made once, above the error boundary: a page error and its Dismiss leave the running session as it is.
  const [session] = useState(createSessionStore);
  useEffect(() => session.listen(), [session]);
  return (
    <SessionStoreContext value={session}>
      <ErrorBoundary>
        <Shell />
      </ErrorBoundary>
    </SessionStoreContext>
  );
}
