// What the assistant features send along with each request: the user's profile
// and the meeting type, read afresh every time so a change in the settings or
// the capture card applies to the very next request; and the meeting types the
// user picks from.

import type { ScreenAnalysis } from "../shell/commands";
import { emit, invoke } from "../shell/core";
import { errorText } from "../store/transcript";

export const PROFILE_KEY = "quorvelai.profile";
export const MEETING_TYPE_KEY = "quorvelai.meeting_type";

/** The stored profile exactly as typed; absent reads as empty. */
export function storedProfile(): string {
  return localStorage.getItem(PROFILE_KEY) ?? "";
}

/** One kind of meeting: the value sent to the core and stored, the dialog's label and subtitle, the card's short label. */
export interface MeetingType {
  value: string;
  label: string;
  subtitle: string;
  shortLabel: string;
}

/** The meeting types, in the order the meeting-type dialog offers them. */
export const MEETING_TYPES: readonly MeetingType[] = [
  {
    value: "team",
    label: "Team meeting",
    subtitle: "Multiple participants, decisions + commitments forming",
    shortLabel: "Team meeting",
  },
  {
    value: "1on1",
    label: "1:1",
    subtitle: "Two-person conversation, manager + report or peers",
    shortLabel: "1:1",
  },
  {
    value: "interview_me",
    label: "Interview — I'm the candidate",
    subtitle: "Answers tied to your profile become the priority",
    shortLabel: "Interview (I'm candidate)",
  },
  {
    value: "interview_them",
    label: "Interview — I'm the interviewer",
    subtitle: "Sharp follow-up questions for the candidate",
    shortLabel: "Interview (I'm interviewer)",
  },
  {
    value: "talk",
    label: "Listening (talk / podcast / lecture)",
    subtitle: "Curious-listener questions, things to look up after",
    shortLabel: "Listening",
  },
  {
    value: "auto",
    label: "Auto-detect",
    subtitle: "Let the LLM figure it out from the transcript",
    shortLabel: "Auto-detect",
  },
];

export function storedMeetingType(): string {
  return localStorage.getItem(MEETING_TYPE_KEY) ?? "auto";
}

export const SCREEN_PENDING = "screen-analysis-pending";
export const SCREEN_DONE = "screen-analysis-done";
export const SCREEN_ERROR = "screen-analysis-error";

/**
 * Captures and analyses the screen, announcing each stage as an event so that
 * every live view shows it, whoever started the capture. Resolves to the
 * failure as it was thrown, or null on success.
 */
export async function analyseScreen(): Promise<{ error: unknown } | null> {
  const profile = storedProfile();
  const hint = `meeting mode: ${storedMeetingType()}`;
  await emit(SCREEN_PENDING, { startedAt: Date.now() });
  let analysis: ScreenAnalysis;
  try {
    analysis = await invoke("capture_and_analyze_screen", {
      profile: profile === "" ? null : profile,
      hint,
    });
  } catch (error) {
    await emit(SCREEN_ERROR, { message: errorText(error) });
    return { error };
  }
  await emit(SCREEN_DONE, analysis);
  return null;
}
