// The root of the page: picks the home or the live view, follows the capture
// sources to switch between them, and sizes the window for the view shown.

import { useEffect, useRef, useState } from "react";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { useRecordingState } from "./hooks/useRecordingState";
import { getCurrentWindow } from "./shell/window";
import { createSessionStore, SessionStoreContext } from "./store/session";
import { clearTranscript, setRecapState } from "./store/transcript";
import { HomeView } from "./views/HomeView";
import { LiveView, NudgeEngine } from "./later";
import { registerShortcuts } from "./shortcuts";
import { checkForUpdate } from "./updater";

export type View = "home" | "live";

const WINDOW_FOR_VIEW: Record<View, { width: number; height: number; onTop: boolean }> = {
  home: { width: 640, height: 760, onTop: false },
  live: { width: 560, height: 760, onTop: true },
};

function sizeWindowFor(view: View): void {
  const { width, height, onTop } = WINDOW_FOR_VIEW[view];
  const win = getCurrentWindow();
  // Neither call is waited for; a refused one leaves the window as it was.
  win.setSize(width, height).catch(() => {});
  win.setAlwaysOnTop(onTop).catch(() => {});
}

export function Shell() {
  const [view, setView] = useState<View>("home");
  const { anyOn } = useRecordingState();
  const previousAnyOn = useRef(false);
  // One session for the page: the capture card finds it again at every return to the home view.
  const [session] = useState(createSessionStore);
  useEffect(() => session.listen(), [session]);

  useEffect(() => {
    void registerShortcuts();
    void checkForUpdate();
  }, []);

  useEffect(() => {
    const was = previousAnyOn.current;
    previousAnyOn.current = anyOn;
    if (anyOn && !was) {
      // Cleared even when the capture card already switched to live: this is the new session's start.
      clearTranscript();
      setRecapState({ kind: "idle" });
      setView("live");
    } else if (!anyOn && was) {
      setView("home");
    }
  }, [anyOn]);

  useEffect(() => sizeWindowFor(view), [view]);

  return (
    <SessionStoreContext value={session}>
      <NudgeEngine.Component />
      {view === "live" ? (
        <LiveView.Component recording={anyOn} onOpenSettings={() => setView("home")} />
      ) : (
        <HomeView recording={anyOn} onGoLive={() => setView("live")} />
      )}
    </SessionStoreContext>
  );
}

export function App() {
  return (
    <ErrorBoundary>
      <Shell />
    </ErrorBoundary>
  );
}
