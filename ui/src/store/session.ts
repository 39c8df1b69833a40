// A session's life seen from the page: the start sequence, the stop, the end
// that every view shares and the quit. The page's root holds one store for the
// life of the page and hands it down (SessionStoreContext), so the capture card
// shows the running session whenever the home view comes back; the store hears
// the core's capture events itself, in either view.

import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import { invoke, listen, type EventHandler, type UnlistenFn } from "../shell/core";
import type { AudioLevel, Events } from "../shell/commands";
import { ask } from "../shell/dialog";
import { createStore, createSubscribers } from "./store";
import { formatStartFailure } from "../format";
import { errorText, requestRecap } from "./transcript";
import { finishLiveSession } from "../history";
import { MEETING_TYPE_KEY } from "../nudges/context";

/** Present (decimal epoch ms) while a service session is running. */
export const SESSION_STARTED_KEY = "quorvelai.session_started_at";

export type SessionStatus = "idle" | "starting" | "recording" | "stopping" | "partial";

/** One capture source: on, and the text of its last failure. */
export interface SourceState {
  on: boolean;
  error: string | null;
}

export interface SessionState {
  status: SessionStatus;
  mic: SourceState;
  system: SourceState;
  /** The input device the running session was started with (empty: the default input); null before any start. */
  deviceId: string | null;
  /** Why the service session did not start. */
  sessionError: string | null;
  /** Why the overlay stayed hidden. */
  overlayError: string | null;
}

export interface SessionStore {
  getSnapshot(): SessionState;
  /** The callback runs after every change. */
  subscribe(fn: () => void): () => void;
  /**
   * Runs the start sequence with the selected device (empty: the default
   * input); resolves to whether at least one source started.
   */
  start(deviceId: string): Promise<boolean>;
  /** Ends the session through `endSession`, then shows both sources off. */
  stop(): Promise<void>;
  /** Shows `message` as the source's error and turns the source off. */
  sourceFailed(source: Source, message: string): void;
  /**
   * Hears "recording-state", "audio-error" and "audio-level" until the returned function is called. Calls nest:
   * the store listens while any caller does.
   */
  listen(): () => void;
  /** Calls `fn` with the levels of every "audio-level" heard while the store listens. */
  onLevel(fn: (levels: readonly AudioLevel[]) => void): () => void;
  /**
   * Has the core send "audio-level" until the returned function is called (`set_levels_wanted`). Calls nest: levels
   * flow while any caller wants them. Only what shows levels asks for them; nothing else pays for the events.
   */
  wantLevels(): () => void;
  /**
   * Epoch ms of the microphone's last level above MIC_ACTIVITY_LEVEL, or of its going on or of levels being wanted
   * again if later (while nobody wanted levels, none came, and that is no silence).
   */
  lastMicActivity(): number;
}

/** Levels above this count as someone speaking into the microphone. */
const MIC_ACTIVITY_LEVEL = 0.01;

export type Source = "mic" | "system";

/** The source an "audio-error" message is about: the system audio when it names its permission, else the microphone. */
export function audioErrorSource(message: string): Source {
  const lower = message.toLowerCase();
  return lower.includes("screen recording") || lower.includes("shareable") ? "system" : "mic";
}

const OFF: SourceState = { on: false, error: null };

/** Outside a start or a stop, the status follows the sources. */
function followSources(s: SessionState): SessionState {
  if (s.status === "starting" || s.status === "stopping") return s;
  const status = s.mic.on && s.system.on ? "recording" : s.mic.on || s.system.on ? "partial" : "idle";
  return status === s.status ? s : { ...s, status };
}

export function createSessionStore(): SessionStore {
  let state: SessionState = {
    status: "idle",
    mic: OFF,
    system: OFF,
    deviceId: null,
    sessionError: null,
    overlayError: null,
  };
  const changes = createSubscribers();
  const levels = createSubscribers<[readonly AudioLevel[]]>();
  let micActiveAt = 0;

  const update = (next: Partial<SessionState>) => {
    const micWasOn = state.mic.on;
    state = followSources({ ...state, ...next });
    // A microphone that has just gone on has been silent for no time yet.
    if (state.mic.on && !micWasOn) micActiveAt = Date.now();
    changes.notify();
  };

  const sourceReported = (source: Source, on: boolean) => {
    if (state[source].on !== on) update({ [source]: { ...state[source], on } });
  };

  const heard = (list: readonly AudioLevel[]) => {
    if (list.some((l) => l.source !== "system" && Math.min(1, l.rms * 4) > MIC_ACTIVITY_LEVEL))
      micActiveAt = Date.now();
    levels.notify(list);
  };

  let wanting = 0;
  const tellLevelsWanted = (wanted: boolean) => {
    // Without the command the meters only stay empty; there is nothing to tell the user.
    invoke("set_levels_wanted", { wanted }).catch(() => {});
  };

  let listeners = 0;
  let unlisten: (() => void) | null = null;
  const startListening = () => {
    let gone = false;
    const removers: UnlistenFn[] = [];
    const hear = <E extends "recording-state" | "audio-error" | "audio-level">(
      event: E,
      fn: EventHandler<Events[E]>,
    ) => {
      listen(event, fn).then(
        (remove) => {
          // Confirmed after the store stopped listening: drop it now rather than leave it behind.
          if (gone) remove();
          else removers.push(remove);
        },
        () => {},
      );
    };
    hear("recording-state", ({ payload }) => {
      if (payload.source === "mic" || payload.source === "system")
        sourceReported(payload.source, payload.state === "on");
    });
    hear("audio-error", ({ payload }) => sourceFailed(audioErrorSource(payload.message), payload.message));
    hear("audio-level", ({ payload }) => heard(payload.levels));
    return () => {
      gone = true;
      for (const remove of removers) remove();
    };
  };

  /** Starts one source; its failure text becomes the source's error. */
  const startSource = async (key: Source, run: () => Promise<null>) => {
    try {
      await run();
      update({ [key]: { ...state[key], on: true } });
      return true;
    } catch (error) {
      update({ [key]: { on: false, error: errorText(error) } });
      return false;
    }
  };

  const start = async (deviceId: string): Promise<boolean> => {
    update({
      status: "starting",
      deviceId,
      mic: { ...state.mic, error: null },
      system: { ...state.system, error: null },
    });

    await invoke("request_permissions").catch(() => {});

    try {
      await invoke("backend_session_start");
      localStorage.setItem(SESSION_STARTED_KEY, String(Date.now()));
      update({ sessionError: null });
    } catch (error) {
      update({ sessionError: formatStartFailure(errorText(error)), status: "idle" });
      return false;
    }

    try {
      await invoke("show_overlay");
      update({ overlayError: null });
    } catch (error) {
      update({ overlayError: errorText(error) });
    }

    const mic = await startSource("mic", () => invoke("start_mic", { deviceId: deviceId === "" ? null : deviceId }));
    const system = await startSource("system", () => invoke("start_system_audio"));

    // None started: the service session stays open; the next start ends it first.
    update({ status: mic && system ? "recording" : mic || system ? "partial" : "idle" });
    return mic || system;
  };

  const stop = async () => {
    update({ status: "stopping" });
    try {
      await endSession();
    } finally {
      update({ mic: { ...state.mic, on: false }, system: { ...state.system, on: false }, status: "idle" });
    }
  };

  const sourceFailed = (source: Source, message: string) => {
    update({ [source]: { on: false, error: message } });
  };

  return {
    getSnapshot: () => state,
    subscribe: changes.subscribe,
    start,
    stop,
    sourceFailed,
    listen: () => {
      if (listeners++ === 0) unlisten = startListening();
      let released = false;
      return () => {
        if (released) return;
        released = true;
        if (--listeners === 0) {
          unlisten?.();
          unlisten = null;
        }
      };
    },
    onLevel: levels.subscribe,
    wantLevels: () => {
      if (wanting++ === 0) {
        micActiveAt = Math.max(micActiveAt, Date.now());
        tellLevelsWanted(true);
      }
      let released = false;
      return () => {
        if (released) return;
        released = true;
        if (--wanting === 0) tellLevelsWanted(false);
      };
    },
    lastMicActivity: () => micActiveAt,
  };
}

/** The page's one session store, provided by the page's root for as long as the page lives. */
export const SessionStoreContext = createContext<SessionStore | null>(null);

/**
 * The provided session store (or, with none provided, one of the caller's own, made at its mount) and its state.
 * The store listens to the core's capture events while the caller is mounted.
 */
export function useSessionStore(): [SessionState, SessionStore] {
  const provided = useContext(SessionStoreContext);
  const [own] = useState(() => (provided ? null : createSessionStore()));
  const store = provided ?? own!;
  useEffect(() => store.listen(), [store]);
  return [useSyncExternalStore(store.subscribe, store.getSnapshot), store];
}

/** Stops both captures, makes the recap unless told not to, and ends the service session. */
export async function endSession(opts: { skipRecap?: boolean } = {}): Promise<void> {
  localStorage.removeItem(SESSION_STARTED_KEY);
  await Promise.allSettled([invoke("stop_mic"), invoke("stop_system_audio")]);
  if (!opts.skipRecap) await requestRecap();
  // The service session must end even when the history cannot be written.
  try {
    await finishLiveSession();
  } catch (error) {
    console.error("finishLiveSession failed:", error);
  }
  try {
    await invoke("backend_session_end");
  } catch {
    // Ignored: the page has nothing left to undo once the captures are stopped.
  }
}

/** Resolves only when the user declines; otherwise the program exits. */
export async function quitApplication(recording: boolean): Promise<void> {
  if (recording) {
    const yes = await ask("This will end your current session and close Quorvel.", {
      title: "Quit Quorvel?",
      kind: "warning",
    });
    if (!yes) return;
    await endSession({ skipRecap: true });
  }
  await invoke("quit_app");
}

// ---- Starting a session: the gates before the start sequence ----
//
// A Start first warns when demo mode shows the window to screen captures, then
// asks once for the recording-consent acknowledgement and for the meeting type,
// and only then runs the store's start sequence. Each gate is awaited in turn;
// the questions are state the capture card shows as dialogs and answers through
// the flow, so no part of an attempt waits in the card.

/** "v1" once the user has accepted the recording-consent notice; anything else asks again. */
export const CONSENT_KEY = "quorvelai.consent_ack";
const CONSENT_VERSION = "v1";

/** A question a Start waits on. */
export type StartQuestion = "consent" | "meeting-type";

export interface StartGates {
  /** The question shown, or null while none is. */
  question: StartQuestion | null;
  /** The meeting type as stored, or null before the first choice. */
  meetingType: string | null;
}

export type StartFlow = ReturnType<typeof createStartFlow>;

/** Whether the user starts although demo mode shows the window to screen captures. */
async function passesDemoCheck(): Promise<boolean> {
  let demo = false;
  try {
    demo = (await invoke("screen_protection_status")).demo;
  } catch {
    // Without an answer the start goes on as if demo mode were off.
  }
  if (!demo) return true;
  try {
    return await ask(
      "Quorvel is VISIBLE in screen recordings and screen-shares right now (demo mode).\n\n" +
        "Anyone you share your screen with will see your cues. Start the session anyway?",
      { title: "Screen is visible", kind: "warning" },
    );
  } catch (error) {
    // A warning that could not be shown was not answered: no session the user was not warned about.
    console.error("demo-mode warning failed:", error);
    return false;
  }
}

/** The gates of Starts through `store`; the meeting type is read from local storage now. */
export function createStartFlow(store: Pick<SessionStore, "start">) {
  const gates = createStore<StartGates>({ question: null, meetingType: localStorage.getItem(MEETING_TYPE_KEY) });
  const show = (next: Partial<StartGates>) => gates.set({ ...gates.get(), ...next });

  // The attempt waiting on the question shown: true goes on, false ends it.
  let waiting: ((goOn: boolean) => void) | null = null;
  let attempting = false;

  const askUser = (question: StartQuestion) =>
    new Promise<boolean>((resolve) => {
      waiting = resolve;
      show({ question });
    });
  const answer = (goOn: boolean, also: Partial<StartGates> = {}) => {
    const resume = waiting;
    waiting = null;
    show({ ...also, question: null });
    resume?.(goOn);
  };

  const start = async (deviceId: string): Promise<boolean> => {
    if (attempting) return false;
    attempting = true;
    try {
      if (!(await passesDemoCheck())) return false;
      if (localStorage.getItem(CONSENT_KEY) !== CONSENT_VERSION && !(await askUser("consent"))) return false;
      if (gates.get().meetingType === null && !(await askUser("meeting-type"))) return false;
      return await store.start(deviceId);
    } finally {
      attempting = false;
    }
  };

  return {
    getSnapshot: gates.get,
    /** The callback runs after every change. */
    subscribe: gates.subscribe,
    /**
     * One Start: each gate that applies, in order, then the store's start sequence with `deviceId`. Resolves to
     * whether at least one source started: false when a gate ends the attempt, and at once while another attempt is
     * under way (a double click runs one sequence).
     */
    start,
    /** True from a start until that attempt ends. */
    attempting: () => attempting,
    /** Stores the acknowledgement; the attempt goes on. */
    acceptConsent: () => {
      localStorage.setItem(CONSENT_KEY, CONSENT_VERSION);
      answer(true);
    },
    /** Stores the meeting type; the attempt waiting on it, if any, goes on. */
    pickMeetingType: (value: string) => {
      localStorage.setItem(MEETING_TYPE_KEY, value);
      answer(true, { meetingType: value });
    },
    /** Closes the question shown; the attempt waiting on it ends. */
    dismiss: () => answer(false),
    /** Asks for the meeting type with no attempt behind it: the pick is only stored. */
    changeMeetingType: () => {
      // A question an attempt waits on is not replaced.
      if (waiting === null) show({ question: "meeting-type" });
    },
  };
}
