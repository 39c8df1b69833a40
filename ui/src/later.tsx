// What the first view can do without: the live view with the nudge engine and
// the saved sessions with their exports are modules of their own, loaded once
// the home view has painted, so the first module the page runs holds less
// than the whole page.

import { useEffect, useSyncExternalStore, type ComponentType } from "react";
import { createSubscribers } from "./store/store";

/** A component loaded on first need (or by `load`), drawing nothing until it is there. */
export interface Later<P> {
  Component: ComponentType<P>;
  load(): Promise<void>;
}

export function later<P extends object>(importer: () => Promise<ComponentType<P>>): Later<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  const ready = createSubscribers();
  const load = () =>
    (loading ??= importer().then((component) => {
      loaded = component;
      ready.notify();
    }));
  function Component(props: P) {
    const Loaded = useSyncExternalStore(ready.subscribe, () => loaded);
    useEffect(() => void load(), []);
    return Loaded ? <Loaded {...props} /> : null;
  }
  return { Component, load };
}

export const LiveView = later(() => import("./views/LiveView").then((m) => m.LiveView));
export const NudgeEngine = later(() => import("./nudges/engine").then((m) => m.NudgeEngine));
export const SavedSessionsCard = later(() => import("./cards/SavedSessionsCard").then((m) => m.SavedSessionsCard));

/** Loads everything above; main.tsx calls it once the first view has painted, tests before they render. */
export function loadTheRest(): Promise<unknown> {
  return Promise.all([LiveView.load(), NudgeEngine.load(), SavedSessionsCard.load()]);
}
