import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const saveWholeSession =
  vi.fn<(startedAt: number, finals: readonly unknown[], recapJson: string | null) => Promise<void>>();
vi.mock("../shell/dialog", () => ({ ask: vi.fn() }));
vi.mock("../shell/path", () => ({ appConfigDir: () => Promise.resolve("/home/ana/.config/ai.quorvel.app") }));
// Only the explicit save is replaced here; TranscriptCard.history.test.tsx runs the card on the real history.
vi.mock("../history", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../history")>()),
  saveWholeSession: (a: number, b: readonly unknown[], c: string | null) => saveWholeSession(a, b, c),
}));

import { addFinal, clearTranscript, getFinals, getFirstFinalAt, setRecapState } from "../store/transcript";
import type { Recap } from "../shell/commands";
import { SettingsCard } from "./SettingsCard";
import { TranscriptCard } from "./TranscriptCard";

// A first render pays React's and jsdom's warm-up; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 30_000 });

const RECAP: Recap = { decisions: ["A"], open_questions: [], action_items: [], followup_draft: "" };
const AUTO = "Saved automatically — see Saved sessions below.";
const SAVED = "Saved to sessions. This live view still clears when a new call starts.";
const OFF = "Persistence is off — this transcript clears when a new call starts.";

function final(speaker: number | null, text: string) {
  act(() => addFinal({ kind: "final", speaker, t_start: 1, t_end: 2, text, latency_ms: 10, confidence: 0.9 }));
}

async function settle() {
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

const notes = () => [...document.querySelectorAll(".card p.note")].map((p) => p.textContent);
const saveButton = () =>
  screen.queryByRole("button", { name: /^Sav(e this session|ing…)$/ }) as HTMLButtonElement | null;

beforeEach(() => {
  localStorage.clear();
  clearTranscript();
  setRecapState({ kind: "idle" });
  saveWholeSession.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("TranscriptCard", () => {
  it("is drawn only while there are finals", () => {
    render(<TranscriptCard />);
    expect(document.querySelector(".card")).toBeNull();
    final(0, "Hi");
    expect(screen.getByRole("heading", { name: "Transcript" })).toBeTruthy();
    act(() => clearTranscript());
    expect(document.querySelector(".card")).toBeNull();
  });

  it("lists each final with its speaker chip and its text as text", () => {
    render(<TranscriptCard />);
    final(0, "Hi");
    expect(document.querySelector(".row-value")?.textContent).toBe("1 turn");
    final(null, "<img src=x onerror=alert(1)> hello");
    for (let i = 0; i < 10; i++) final(2, `t${i}`);
    expect(document.querySelector(".row-value")?.textContent).toBe("12 turns");

    const turns = [...document.querySelectorAll(".transcript-scroll .transcript-turn.final")];
    expect(turns).toHaveLength(12);
    const chips = turns.map((t) => t.querySelector(".speaker-chip") as HTMLElement);
    expect(chips.slice(0, 3).map((c) => c.textContent)).toEqual(["S1", "?", "S3"]);
    expect(chips[0]?.style.background).toBe("rgb(107, 107, 107)");
    expect(turns[1]?.querySelector(".transcript-text")?.textContent).toBe("<img src=x onerror=alert(1)> hello");
    expect(document.querySelector(".transcript-scroll img")).toBeNull();
    expect((document.querySelector(".transcript-scroll") as HTMLElement).style.maxHeight).toBe("220px");
  });

  it.each([
    ["history on", "true", false, [AUTO], false],
    ["history off, not saved", "false", false, [OFF], true],
    ["history absent, not saved", null, false, [OFF], true],
    ["history off, saved", "false", true, [SAVED], false],
  ])("with %s it shows exactly one footer form", async (_case, flag, save, shownNotes, button) => {
    if (flag !== null) localStorage.setItem("quorvelai.save_transcripts", flag);
    render(<TranscriptCard />);
    final(0, "Hi");
    if (save) {
      fireEvent.click(saveButton()!);
      await settle();
    }
    expect(notes()).toEqual(shownNotes);
    expect(saveButton() !== null).toBe(button);
  });

  it.each([
    ["a done recap as compact JSON", { kind: "done", recap: RECAP } as const, JSON.stringify(RECAP)],
    ["a recap still loading as null", { kind: "loading" } as const, null],
    ["a failed recap as null", { kind: "error", message: "x" } as const, null],
  ])("saves the first-final time, every final and %s", async (_case, recapState, recapJson) => {
    render(<TranscriptCard />);
    final(0, "Hi");
    final(1, "Hello");
    act(() => setRecapState(recapState));
    fireEvent.click(saveButton()!);
    await settle();
    expect(saveWholeSession).toHaveBeenCalledWith(getFirstFinalAt(), getFinals(), recapJson);
  });

  it("shows Saving… while saving, then a failure's text, and keeps offering the save", async () => {
    let fail!: (e: unknown) => void;
    saveWholeSession.mockImplementation(() => new Promise((_, reject) => (fail = reject)));
    render(<TranscriptCard />);
    final(0, "Hi");
    fireEvent.click(saveButton()!);
    expect(saveButton()?.textContent).toBe("Saving…");
    expect(saveButton()?.disabled).toBe(true);

    fail("FOREIGN KEY constraint failed");
    await settle();
    expect(document.querySelector("p.error")?.textContent).toBe("FOREIGN KEY constraint failed");
    expect(saveButton()?.textContent).toBe("Save this session");
    expect(saveButton()?.disabled).toBe(false);
  });

  it("offers the save again, without the old error, once a new session's first final arrives", async () => {
    render(<TranscriptCard />);
    final(0, "Hi");
    fireEvent.click(saveButton()!);
    await settle();
    expect(notes()).toEqual([SAVED]);

    act(() => clearTranscript());
    final(0, "Next call");
    expect(notes()).toEqual([OFF]);

    saveWholeSession.mockRejectedValueOnce("disk full");
    fireEvent.click(saveButton()!);
    await settle();
    expect(document.querySelector("p.error")).not.toBeNull();
    act(() => clearTranscript());
    final(0, "Third call");
    expect(document.querySelector("p.error")).toBeNull();
  });
});

describe("SettingsCard", () => {
  const toggle = () => screen.getByRole("checkbox", { name: "Save transcripts locally" }) as HTMLInputElement;
  const state = () => document.querySelector(".toggle .toggle-state") as HTMLElement;

  it.each([
    [null, false, "Off", "off"],
    ["false", false, "Off", "off"],
    ["yes", false, "Off", "off"],
    ["true", true, "On", "on"],
  ])("reads a stored flag %j as %s", (stored, checked, text, cls) => {
    if (stored !== null) localStorage.setItem("quorvelai.save_transcripts", stored);
    render(<SettingsCard />);
    expect(toggle().checked).toBe(checked);
    expect(state().textContent).toBe(text);
    expect(state().className).toBe(`toggle-state ${cls}`);
  });

  it("writes true and false at once", () => {
    render(<SettingsCard />);
    fireEvent.click(toggle());
    expect(localStorage.getItem("quorvelai.save_transcripts")).toBe("true");
    expect(state().textContent).toBe("On");
    fireEvent.click(toggle());
    expect(localStorage.getItem("quorvelai.save_transcripts")).toBe("false");
    expect(state().textContent).toBe("Off");
  });

  it("names the folder of the history database", async () => {
    render(<SettingsCard />);
    await settle();
    expect(notes()[0]).toBe(
      "Default off. When off, no database file is created on disk — every session lives in memory and disappears " +
        "on quit. When on, sessions persist at /home/ana/.config/ai.quorvel.app/.",
    );
    expect(document.querySelector(".note code")?.textContent).toBe("/home/ana/.config/ai.quorvel.app/");
  });

  it("stores the profile on every change and shows · saved until the first timer ends", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    localStorage.setItem("quorvelai.profile", "PM");
    render(<SettingsCard />);
    const box = document.getElementById("profile-textarea") as HTMLTextAreaElement;
    const label = () => document.querySelector('label[for="profile-textarea"]')?.textContent;
    expect(box.value).toBe("PM");
    expect(box.className).toBe("profile-textarea");
    expect(box.rows).toBe(6);
    expect(box.placeholder.split("\n")[0]).toBe("e.g.");
    expect(
      box.placeholder
        .split("\n")
        .slice(1)
        .every((line) => line.startsWith("- ")),
    ).toBe(true);
    expect(box.placeholder.split("\n")).toHaveLength(5);
    expect(label()).toBe("Your profile ");

    fireEvent.change(box, { target: { value: "PM, 5 years" } });
    expect(localStorage.getItem("quorvelai.profile")).toBe("PM, 5 years");
    expect(label()).toBe("Your profile · saved");
    await act(() => vi.advanceTimersByTimeAsync(500));
    fireEvent.change(box, { target: { value: "" } });
    expect(localStorage.getItem("quorvelai.profile")).toBe("");
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(label()).toBe("Your profile ");
  });
});
