// Everything the page and the core say to each other: every core command with
// its arguments and its reply, every event with its payload, and each record
// on the wire declared once. `invoke`, `listen`, `emit` and `useShellEvent`
// take their types from these maps, so a misspelt name or a wrong argument
// fails the type check instead of failing at run time.

import type { ShortcutEvent } from "./globalShortcut";

/** An entry of `enumerate_audio_devices`. */
export interface DeviceInfo {
  /** The device's exact name, which `start_mic` takes. */
  id: string;
  name: string;
  is_default: boolean;
  /** What the user knows the device as; several devices may share one. */
  description: string;
}

/** One source's level in an "audio-level": its highest rms since the event before. */
export interface AudioLevel {
  rms: number;
  source: "mic" | "system";
  sample_rate: number;
}

/**
 * The "audio-level" payload: at most one event per 50 ms, holding each running source at most once. The core sends
 * them only while the page has said it wants them (`set_levels_wanted`).
 */
export interface AudioLevels {
  levels: AudioLevel[];
}

/** The "audio-error" payload: `source` is the source that failed, "mic" or "system". */
export interface AudioError {
  message: string;
  source?: string;
}

/** The "recording-state" payload: `source` is "mic" or "system", `state` "on" or "off". */
export interface RecordingState {
  source: string;
  state: string;
}

/** The reply of `screen_protection_status` and the "screen-protection" payload. */
export interface ProtectionStatus {
  overlay: boolean;
  main: boolean;
  demo: boolean;
  /**
   * This desktop cannot keep any window out of captures: the window is always
   * visible in screen shares, so no text may claim otherwise and demo mode has
   * nothing to switch.
   */
  unavailable?: boolean;
}

/** The "transcript-event" payload, kept whole. */
export interface TranscriptEvent {
  kind: "interim" | "final";
  speaker: number | null;
  /** Seconds of the speech-to-text stream. */
  t_start: number;
  t_end: number;
  /** As received, untrimmed. */
  text: string;
  latency_ms: number;
  confidence: number;
}

/** The "deepgram-state" payload. */
export interface DeepgramState {
  state: "idle" | "connecting" | "open" | "reconnecting" | "error" | "closed";
  message: string | null;
}

export interface ActionItem {
  text: string;
  owner: string | null;
  due: string | null;
}

/** The reply of `request_recap`. */
export interface Recap {
  decisions: string[];
  open_questions: string[];
  action_items: ActionItem[];
  followup_draft: string;
}

export interface AnswerPair {
  q: string;
  a: string;
}

/** The reply of `request_nudges`, exactly as the core sends it. */
export interface Nudges {
  ask: string[];
  clarify: string[];
  next_steps: string[];
  answers: AnswerPair[];
}

/** The reply of `capture_and_analyze_screen`. */
export interface ScreenAnalysis {
  subject: string;
  answer: string;
}

/** The reply of `get_settings` (the token always empty) and the argument of `save_settings`. */
export interface Settings {
  backend_url: string;
  device_token: string;
}

/** The reply of `backend_session_start`. */
export interface SessionStart {
  sessionId: string;
  stt: { provider: string; token: string; expiresIn: number };
}

/** Marks a command that takes no arguments. */
type NoArgs = undefined;

/** Every core command: `args` what it takes, `reply` what it resolves to. */
export interface Commands {
  quit_app: { args: NoArgs; reply: null };
  is_deepgram_configured: { args: NoArgs; reply: boolean };
  /** Replies the number of samples fed in. */
  replay_wav: { args: { path: string }; reply: number };
  show_overlay: { args: NoArgs; reply: null };
  set_demo_visibility: { args: { visible: boolean }; reply: null };
  set_levels_wanted: { args: { wanted: boolean }; reply: null };
  screen_protection_status: { args: NoArgs; reply: ProtectionStatus };
  get_settings: { args: NoArgs; reply: Settings };
  save_settings: { args: { settings: Settings }; reply: null };
  request_recap: { args: { transcript: string }; reply: Recap };
  request_nudges: { args: { window: string; profile?: string | null; meetingType?: string | null }; reply: Nudges };
  backend_register: { args: { deviceId: string }; reply: null };
  /** Ends the service session named; a null or absent `sessionId` ends the current one. */
  backend_session_end: { args: { sessionId?: string | null }; reply: null };
  backend_session_start: { args: NoArgs; reply: SessionStart };
  capture_and_analyze_screen: { args: { profile?: string | null; hint?: string | null }; reply: ScreenAnalysis };
  stop_mic: { args: NoArgs; reply: null };
  /** A null or absent `deviceId` opens the default input. */
  start_mic: { args: { deviceId?: string | null }; reply: null };
  pause_mic: { args: NoArgs; reply: null };
  resume_mic: { args: NoArgs; reply: null };
  stop_system_audio: { args: NoArgs; reply: null };
  start_system_audio: { args: NoArgs; reply: null };
  request_permissions: { args: NoArgs; reply: null };
  enumerate_audio_devices: { args: NoArgs; reply: DeviceInfo[] };
  /** Whether the page shows levels: "audio-level" events flow only while it says so. */
}

export type CommandName = keyof Commands;

/** The rest parameters of `invoke` for `C`: none when it takes no arguments. */
export type CommandArgs<C extends CommandName> = Commands[C]["args"] extends NoArgs ? [] : [args: Commands[C]["args"]];

export type CommandReply<C extends CommandName> = Commands[C]["reply"];

/** Every event the page hears or sends, with its payload. */
export interface Events {
  // From the core.
  "audio-level": AudioLevels;
  "audio-error": AudioError;
  "recording-state": RecordingState;
  "transcript-event": TranscriptEvent;
  "deepgram-state": DeepgramState;
  "screen-protection": ProtectionStatus;
  // From the desktop shell, for a registered accelerator.
  "global-shortcut": ShortcutEvent;
  // Between the page's windows.
  "nudges-updated": Partial<Nudges>;
  "force-nudge-now": Record<string, never>;
  "screen-analysis-pending": { startedAt: number };
  "screen-analysis-done": ScreenAnalysis;
  "screen-analysis-error": { message: string };
}

export type EventName = keyof Events;
