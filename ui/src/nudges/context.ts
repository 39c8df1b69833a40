// What the assistant features send along with each request: the user's profile
// and the meeting type, read afresh every time so a change in the settings or
// the capture card applies to the very next request.

import type { ScreenAnalysis } from "../shell/commands";
import { emit, invoke } from "../shell/core";
import { errorText } from "../store/transcript";

export const PROFILE_KEY = "quorvelai.profile";
export const MEETING_TYPE_KEY = "quorvelai.meeting_type";

/** The stored profile exactly as typed; absent reads as empty. */
export function storedProfile(): string {
  return localStorage.getItem(PROFILE_KEY) ?? "";
}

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
