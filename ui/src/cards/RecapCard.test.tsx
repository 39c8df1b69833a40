import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";

vi.mock("../shell/dialog", () => ({ ask: vi.fn() }));
vi.mock("../history", () => ({
  SAVE_TRANSCRIPTS_KEY: "quorvelai.save_transcripts",
  historyEnabled: () => localStorage.getItem("quorvelai.save_transcripts") === "true",
  ensureLiveSession: vi.fn(async () => "live-1"),
  saveRecap: vi.fn(async () => {}),
  newLiveRow: () => ({ id: null, creation: null, madeWhileOff: false }),
  finishLiveSession: vi.fn(async () => {}),
}));

import { addFinal, clearTranscript, getFinals, getRecapState, setRecapState } from "../store/transcript";
import type { Recap } from "../shell/commands";
import { createSessionStore, SessionStoreContext } from "../store/session";
import { RecapCard } from "./RecapCard";

// A first render pays React's and jsdom's warm-up; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 30_000 });

const RECAP: Recap = {
  decisions: ["A", "B"],
  open_questions: [],
  action_items: [
    { text: "Send notes", owner: "Ana", due: null },
    { text: "Book <b>room</b>", owner: "", due: "Mon" },
  ],
  followup_draft: "Hi all,\n<script>alert(1)</script>",
};

let shell: FakeShell;
const writeText = vi.fn<(text: string) => Promise<void>>();

function final(speaker: number | null, text: string) {
  addFinal({ kind: "final", speaker, t_start: 1, t_end: 2, text, latency_ms: 10, confidence: 0.9 });
}

async function settle() {
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

const summarize = () => screen.getByRole("button", { name: /^Summariz/ }) as HTMLButtonElement;
const sectionOf = (title: string) =>
  screen.getByRole("heading", { name: title }).closest(".recap-section") as HTMLElement;
const copyButtonOf = (title: string) => sectionOf(title).querySelector(".copy-btn");

beforeEach(() => {
  shell = installFakeShell();
  clearTranscript();
  setRecapState({ kind: "idle" });
  localStorage.clear();
  writeText.mockReset().mockResolvedValue(undefined);
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

describe("Summarize", () => {
  it("is disabled without finals and counts the finals", () => {
    render(<RecapCard />);
    expect(summarize().disabled).toBe(true);
    expect(document.querySelector(".row-value")?.textContent).toBe("0");
    act(() => final(0, "Hello"));
    expect(summarize().disabled).toBe(false);
    expect(document.querySelector(".row-value")?.textContent).toBe("1");
  });

  it.each([
    ["no session is running: only the recap", false, ["request_recap"]],
    [
      "a session is running: the session ends too",
      true,
      ["stop_mic", "stop_system_audio", "request_recap", "backend_session_end"],
    ],
  ])("%s", async (_case, running, calls) => {
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
    let answer!: (r: Recap) => void;
    shell.handle("request_recap", () => new Promise<Recap>((r) => (answer = r)));
    const record = createSessionStore();
    record.listen();
    await settle();
    if (running) shell.emit("recording-state", { source: "mic", state: "on" });
    final(0, "We ship Friday");
    final(1, "Agreed");
    render(
      <SessionStoreContext value={record}>
        <RecapCard />
      </SessionStoreContext>,
    );

    fireEvent.click(summarize());
    await settle();
    expect(summarize().textContent).toBe("Summarizing…");
    expect(summarize().disabled).toBe(true);
    expect(shell.callsTo("request_recap")[0]?.args).toEqual({ transcript: "S1: We ship Friday\nS2: Agreed" });

    answer(RECAP);
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toEqual(calls);
    expect(summarize().textContent).toBe("Summarize");
    expect(screen.getByRole("heading", { name: "Decisions" })).toBeTruthy();
  });
});

describe("the recap", () => {
  beforeEach(() => final(0, "x"));

  it("shows the four sections as text, never as markup", () => {
    setRecapState({ kind: "done", recap: RECAP });
    render(<RecapCard />);
    const titles = [...document.querySelectorAll(".recap-section h3")].map((h) => h.textContent);
    expect(titles).toEqual(["Decisions", "Open questions", "Action items", "Follow-up draft"]);
    expect([...sectionOf("Decisions").querySelectorAll(".recap-list li")].map((li) => li.textContent)).toEqual([
      "A",
      "B",
    ]);
    expect(sectionOf("Open questions").textContent).toBe("Open questions—");
    expect(copyButtonOf("Open questions")).toBeNull();
    const items = [...sectionOf("Action items").querySelectorAll("li")];
    expect(items.map((li) => li.textContent)).toEqual(["Send notes · Ana", "Book <b>room</b> · Mon"]);
    expect(items[0]?.querySelector(".dim")?.textContent).toBe(" · ");
    expect(sectionOf("Follow-up draft").querySelector("pre.followup-draft")?.textContent).toBe(RECAP.followup_draft);
    expect(document.querySelector(".recap b, .recap script")).toBeNull();
  });

  it("shows a dash and no copy button for a blank draft and empty lists", () => {
    setRecapState({
      kind: "done",
      recap: { decisions: [], open_questions: [], action_items: [], followup_draft: "   " },
    });
    render(<RecapCard />);
    for (const title of ["Decisions", "Open questions", "Action items", "Follow-up draft"]) {
      expect(sectionOf(title).textContent).toBe(`${title}—`);
      expect(copyButtonOf(title)).toBeNull();
    }
  });

  it.each([
    ["Decisions", "- A\n- B"],
    ["Action items", "- Send notes (owner: Ana)\n- Book <b>room</b> (due: Mon)"],
    ["Follow-up draft", RECAP.followup_draft],
  ])("copies %s as %j", async (title, text) => {
    setRecapState({ kind: "done", recap: RECAP });
    render(<RecapCard />);
    fireEvent.click(copyButtonOf(title)!);
    await settle();
    expect(writeText).toHaveBeenCalledWith(text);
    expect(copyButtonOf(title)?.textContent).toBe("Copied");
  });

  it("keeps one mark at a time and lets only its own timer clear it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    setRecapState({ kind: "done", recap: { ...RECAP, open_questions: ["Q"] } });
    render(<RecapCard />);
    const label = (t: string) => copyButtonOf(t)?.textContent;

    fireEvent.click(copyButtonOf("Decisions")!);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(label("Decisions")).toBe("Copied");
    fireEvent.click(copyButtonOf("Open questions")!);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect([label("Decisions"), label("Open questions")]).toEqual(["Copy", "Copied"]);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(label("Open questions")).toBe("Copied");
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(label("Open questions")).toBe("Copied");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(label("Open questions")).toBe("Copy");
  });

  it("replaces the recap by the copy failure", async () => {
    writeText.mockRejectedValue(new Error("Write permission denied."));
    setRecapState({ kind: "done", recap: RECAP });
    render(<RecapCard />);
    fireEvent.click(copyButtonOf("Decisions")!);
    await settle();
    expect(document.querySelector("p.error")?.textContent).toBe("copy failed: Write permission denied.");
    expect(document.querySelector(".recap")).toBeNull();
    expect(getRecapState()).toEqual({ kind: "error", message: "copy failed: Write permission denied." });
  });

  it("shows a failed recap's text under the buttons", () => {
    setRecapState({ kind: "error", message: "llm/chat 502 Bad Gateway: <html>" });
    render(<RecapCard />);
    expect(document.querySelector("p.error")?.textContent).toBe("llm/chat 502 Bad Gateway: <html>");
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });

  it("Clear empties the transcript and the recap", () => {
    setRecapState({ kind: "done", recap: RECAP });
    render(<RecapCard />);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(getFinals()).toEqual([]);
    expect(getRecapState()).toEqual({ kind: "idle" });
    expect(document.querySelector(".recap")).toBeNull();
    expect(summarize().disabled).toBe(true);
  });
});
