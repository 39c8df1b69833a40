// The page's one record of "the session", from Start to the end of its end: its
// phase, its capture sources, the speech link, the service session it opened and
// the history row its turns go to. The page's root makes one record for the life
// of the page, above the error boundary, and hands it down (SessionStoreContext);
// it alone follows the core's "recording-state", "audio-error" and
// "deepgram-state", and both views, the cards and the shortcuts read it. Its
// phases and transitions are the table in docs/architecture.md.

import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import { invoke, listen, type EventHandler, type UnlistenFn } from "../shell/core";
import type { AudioLevel, Events } from "../shell/commands";
import { ask } from "../shell/dialog";
import { createStore, createSubscribers } from "./store";
import { formatStartFailure } from "../format";
import { clearTranscript, errorText, requestRecap, setRecapState } from "./transcript";
import { finishLiveSession, newLiveRow, type LiveRow } from "../history";
import { MEETING_TYPE_KEY } from "../nudges/context";
import { afterReport, type LinkSnapshot } from "./link";

/** Present (decimal epoch ms) while a service session is running. */
export const SESSION_STARTED_KEY = "quorvelai.session_started_at";

/**
 * idle: no session. starting: the start sequence runs. live: at least one source captures. stopped: a service
 * session is open but every source went off by itself. ending: the stops, the recap and the service end run.
 */
export type SessionPhase = "idle" | "starting" | "live" | "stopped" | "ending";

/** What the capture card's status pill says. */
export type SessionStatus = "idle" | "starting" | "recording" | "partial" | "stopped" | "stopping";

/** One capture source: on, and the text of its last failure. */
export interface SourceState {
  on: boolean;
  error: string | null;
}

export interface SessionState {
  phase: SessionPhase;
  mic: SourceState;
  system: SourceState;
  /** The microphone is on and nothing louder than a whisper has reached it for NO_INPUT_AFTER_MS. */
  micSilent: boolean;
  /** The input device the running session was started with (empty: the default input); null before any start. */
  deviceId: string | null;
  /** The service session this one opened; null while none is known (captures started outside a Start). */
  serviceId: string | null;
  /** The history row of this session's (or, once it ended, the last session's) turns and recap. */
  row: LiveRow;
  /** What the speech link last reported. */
  link: LinkSnapshot;
  /** How often the speech link has opened since the page loaded: each opening restarts the stream's times. */
  linkOpens: number;
  /** Why the service session did not start. */
  sessionError: string | null;
  /** Why the overlay stayed hidden. */
  overlayError: string | null;
}

export interface EndOptions {
  skipRecap?: boolean;
}

export interface SessionStore {
  getSnapshot(): SessionState;
  /** The callback runs after every change. */
  subscribe(fn: () => void): () => void;
  /**
   * Runs the start sequence with the selected device (empty: the default input); resolves to whether at least
   * one source started. Only an idle session starts.
   */
  start(deviceId: string): Promise<boolean>;
  /** Starts the captures again in the stopped session, with the same service session; resolves like `start`. */
  restart(deviceId: string): Promise<boolean>;
  /** Ends a live or stopped session: both stops, the recap unless skipped, the history row, the service end. */
  end(opts?: EndOptions): Promise<void>;
  /** Resolves only when the user declines; otherwise the session ends (bounded) and the program exits. */
  quit(): Promise<void>;
  /**
   * Hears the core's capture and link events until the returned function is called. Calls nest: the store listens
   * while any caller does.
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
const NO_INPUT_CHECK_MS = 3000;
export const NO_INPUT_AFTER_MS = 20000;
/** How long a quit waits for the service to take the session's end before the program exits anyway. */
export const QUIT_END_LIMIT_MS = 3000;

export type Source = "mic" | "system";

const OFF: SourceState = { on: false, error: null };
const LINK_UP: LinkSnapshot = { downSince: null, failure: null };

/** True while a session holds the window: from its start to the end of its end. */
export function sessionRunning(s: SessionState): boolean {
  return s.phase !== "idle";
}

export function captureStatus(s: SessionState): SessionStatus {
  switch (s.phase) {
    case "idle":
    case "starting":
    case "stopped":
      return s.phase;
    case "ending":
      return "stopping";
    case "live":
      return s.mic.on && s.system.on ? "recording" : "partial";
  }
}

const SOURCE_NAME: Record<Source, string> = { mic: "Microphone", system: "Call audio" };

/**
 * The one line the live view shows about the capture while something is amiss: why the capture stopped, a source
 * that is off or silent, or that the session is ending; null while both sources run and the microphone is heard.
 */
export function captureLine(s: SessionState): string | null {
  const off = (source: Source) => {
    const error = s[source].error;
    return error === null ? `${SOURCE_NAME[source]} off` : `${SOURCE_NAME[source]} off — ${error}`;
  };
  switch (s.phase) {
    case "ending":
      return "Ending the session…";
    case "stopped": {
      const why = (["mic", "system"] as const)
        .filter((source) => s[source].error !== null)
        .map((source) => `${SOURCE_NAME[source].toLowerCase()}: ${s[source].error}`);
      return `Capture stopped — ${why.length > 0 ? why.join("; ") : "both sources were stopped"}`;
    }
    case "live": {
      const lines = (["mic", "system"] as const).filter((source) => !s[source].on).map(off);
      if (s.micSilent) lines.push("Microphone silent — no sound has reached it for 20 s");
      return lines.length > 0 ? lines.join(" · ") : null;
    }
    default:
      return null;
  }
}

function initialState(): SessionState {
  return {
    phase: "idle",
    mic: OFF,
    system: OFF,
    micSilent: false,
    deviceId: null,
    serviceId: null,
    row: newLiveRow(),
    link: LINK_UP,
    linkOpens: 0,
    sessionError: null,
    overlayError: null,
  };
}

export function createSessionStore(): SessionStore {
  let state = initialState();
  const changes = createSubscribers();
  const levels = createSubscribers<[readonly AudioLevel[]]>();
  let micActiveAt = 0;
  let silenceTimer: ReturnType<typeof setInterval> | null = null;
  // Failures heard per source, so that a start's reply that comes after the source's failure does not turn it on.
  const failures: Record<Source, number> = { mic: 0, system: 0 };

  const checkSilence = () => {
    // Silence is heard in the levels, which come only while something wants them (the capture card's meters): with
    // none coming, nothing is known of the microphone, and nothing is claimed.
    if (wanting === 0) micActiveAt = Math.max(micActiveAt, Date.now());
    const silent = state.mic.on && Date.now() - micActiveAt > NO_INPUT_AFTER_MS;
    if (silent !== state.micSilent) {
      state = { ...state, micSilent: silent };
      changes.notify();
    }
  };

  const update = (next: Partial<SessionState>) => {
    const micWasOn = state.mic.on;
    state = { ...state, ...next };
    if (state.mic.on && !micWasOn) {
      // A microphone that has just gone on has been silent for no time yet; the check runs only while it is on.
      micActiveAt = Date.now();
      silenceTimer ??= setInterval(checkSilence, NO_INPUT_CHECK_MS);
    } else if (!state.mic.on && silenceTimer !== null) {
      clearInterval(silenceTimer);
      silenceTimer = null;
    }
    if (!state.mic.on) state = { ...state, micSilent: false };
    changes.notify();
  };

  /** A new session's transcript, recap and history row. */
  const freshSession = (): Partial<SessionState> => {
    clearTranscript();
    setRecapState({ kind: "idle" });
    return { row: newLiveRow() };
  };

  const sourceReported = (source: Source, on: boolean, error?: string) => {
    const was = state[source];
    if (was.on === on && error === undefined) return;
    const next: Partial<SessionState> = { [source]: { on, error: error ?? was.error } };
    const mic = source === "mic" ? on : state.mic.on;
    const system = source === "system" ? on : state.system.on;
    if (on && state.phase === "idle") {
      // Captures that began outside a Start (the core or another window started them): a session all the same.
      Object.assign(next, freshSession(), { phase: "live", serviceId: null });
    } else if (on && state.phase === "stopped") {
      next.phase = "live";
    } else if (!mic && !system && state.phase === "live") {
      // Every source went off by itself. With a service session open the session goes on, stopped; without one
      // there is nothing left to end.
      next.phase = state.serviceId !== null ? "stopped" : "idle";
    }
    update(next);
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
    const hear = <E extends "recording-state" | "audio-error" | "audio-level" | "deepgram-state">(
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
    hear("audio-error", ({ payload }) => {
      // The core names the source; an error that names none is the microphone's, as its levels are.
      const source = payload.source === "system" ? "system" : "mic";
      failures[source] += 1;
      sourceReported(source, false, payload.message);
    });
    hear("audio-level", ({ payload }) => heard(payload.levels));
    hear("deepgram-state", ({ payload }) =>
      update({
        link: afterReport(state.link, payload, Date.now()),
        linkOpens: state.linkOpens + (payload.state === "open" ? 1 : 0),
      }),
    );
    return () => {
      gone = true;
      for (const remove of removers) remove();
    };
  };

  /** Starts one source; its failure text becomes the source's error. */
  const startSource = async (key: Source, run: () => Promise<null>) => {
    const before = failures[key];
    try {
      await run();
      // A failure heard while the start was under way wins: the source is not running.
      if (failures[key] === before) update({ [key]: { on: true, error: null } });
    } catch (error) {
      update({ [key]: { on: false, error: errorText(error) } });
    }
  };

  /** The captures, microphone first; the session is live when one runs, else stopped. */
  const startCaptures = async (deviceId: string): Promise<boolean> => {
    update({ deviceId });
    await startSource("mic", () => invoke("start_mic", { deviceId: deviceId === "" ? null : deviceId }));
    await startSource("system", () => invoke("start_system_audio"));
    const any = state.mic.on || state.system.on;
    update({ phase: any ? "live" : "stopped" });
    return any;
  };

  const start = async (deviceId: string): Promise<boolean> => {
    if (state.phase !== "idle") return false;
    update({
      phase: "starting",
      deviceId,
      mic: { ...state.mic, error: null },
      system: { ...state.system, error: null },
    });

    await invoke("request_permissions").catch(() => {});

    try {
      const started = await invoke("backend_session_start");
      localStorage.setItem(SESSION_STARTED_KEY, String(Date.now()));
      update({ sessionError: null, serviceId: started?.sessionId ?? null, ...freshSession() });
    } catch (error) {
      update({ sessionError: formatStartFailure(errorText(error)), phase: "idle" });
      return false;
    }

    try {
      await invoke("show_overlay");
      update({ overlayError: null });
    } catch (error) {
      update({ overlayError: errorText(error) });
    }

    return startCaptures(deviceId);
  };

  const restart = async (deviceId: string): Promise<boolean> => {
    if (state.phase !== "stopped") return false;
    update({ phase: "starting", mic: { ...state.mic, error: null }, system: { ...state.system, error: null } });
    return startCaptures(deviceId);
  };

  /** Ends the session; while quitting, the service gets QUIT_END_LIMIT_MS and the phase stays "ending". */
  const endSession = async ({ skipRecap = false }: EndOptions, quitting: boolean) => {
    const { serviceId, row } = state;
    update({ phase: "ending" });
    localStorage.removeItem(SESSION_STARTED_KEY);
    await Promise.allSettled([invoke("stop_mic"), invoke("stop_system_audio")]);
    if (!skipRecap) await requestRecap(row);
    // The service session ends even when the history cannot be written, and without waiting for a database that
    // another program holds: the row's end and the service's end go side by side.
    const finishing = finishLiveSession(row).catch((error: unknown) => {
      console.error("finishLiveSession failed:", error);
    });
    // The core ends only the session named; without a name (captures begun outside a Start), the current one.
    const ending = invoke("backend_session_end", { sessionId: serviceId }).catch(() => {
      // Ignored: the page has nothing left to undo once the captures are stopped.
    });
    // The row's end is named and waits its turn on its own; only a quit, which ends the page, gives it the same
    // bounded time as the service's end.
    if (quitting) {
      await Promise.race([Promise.all([finishing, ending]), new Promise((r) => setTimeout(r, QUIT_END_LIMIT_MS))]);
    } else await ending;
    if (!quitting) {
      update({
        phase: "idle",
        serviceId: null,
        mic: { ...state.mic, on: false },
        system: { ...state.system, on: false },
      });
    }
  };

  const end = async (opts: EndOptions = {}) => {
    if (state.phase !== "live" && state.phase !== "stopped") return;
    await endSession(opts, false);
  };

  const quit = async () => {
    if (state.phase === "live" || state.phase === "stopped" || state.phase === "starting") {
      const yes = await ask("This will end your current session and close Quorvel.", {
        title: "Quit Quorvel?",
        kind: "warning",
      });
      if (!yes) return;
      // Nothing is offered between the answer and the exit: the session stays "ending" until the program is gone.
      await endSession({ skipRecap: true }, true);
    }
    try {
      await invoke("quit_app");
    } catch (error) {
      console.error("quit_app failed:", error);
      if (state.phase === "ending") update({ phase: "idle", serviceId: null });
    }
  };

  return {
    getSnapshot: () => state,
    subscribe: changes.subscribe,
    start,
    restart,
    end,
    quit,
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

/** The page's one session record, provided by the page's root for as long as the page lives. */
export const SessionStoreContext = createContext<SessionStore | null>(null);

/**
 * The provided session record and its state. The provider listens to the core's events; with none provided (a
 * component on its own) the caller gets a record of its own, made at its mount, which listens while the caller is
 * mounted unless `hears` is false (a caller that only reads).
 */
export function useSessionStore({ hears = true }: { hears?: boolean } = {}): [SessionState, SessionStore] {
  const provided = useContext(SessionStoreContext);
  const [own] = useState(() => (provided ? null : createSessionStore()));
  const store = provided ?? own!;
  useEffect(() => (own && hears ? own.listen() : undefined), [own, hears]);
  return [useSyncExternalStore(store.subscribe, store.getSnapshot), store];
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
