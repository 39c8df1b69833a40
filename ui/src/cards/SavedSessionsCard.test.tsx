import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionRow, TurnRow } from "../history";

const history = {
  listSessions: vi.fn<() => Promise<SessionRow[]>>(),
  loadTurns: vi.fn<(id: string) => Promise<TurnRow[]>>(),
  loadRecap: vi.fn<(id: string) => Promise<string | null>>(),
  deleteAllSessions: vi.fn<() => Promise<void>>(),
};
const save = vi.fn();
const writeTextFile = vi.fn();
vi.mock("../shell/dialog", () => ({ ask: vi.fn(), save: (o: unknown) => save(o) }));
vi.mock("../shell/fs", () => ({ writeTextFile: (p: string, t: string) => writeTextFile(p, t) }));
vi.mock("../history", () => ({
  SAVE_TRANSCRIPTS_KEY: "quorvelai.save_transcripts",
  historyEnabled: () => localStorage.getItem("quorvelai.save_transcripts") === "true",
  listSessions: () => history.listSessions(),
  loadTurns: (id: string) => history.loadTurns(id),
  loadRecap: (id: string) => history.loadRecap(id),
  deleteAllSessions: () => history.deleteAllSessions(),
  ensureLiveSession: vi.fn(),
  saveRecap: vi.fn(),
  newLiveRow: () => ({ id: null, creation: null, madeWhileOff: false }),
  finishLiveSession: vi.fn(),
}));

import { buildMdExport } from "../export";
import { SavedSessionsCard } from "./SavedSessionsCard";
import { setHistoryFlag } from "./SettingsCard";
import { createSessionStore, SessionStoreContext } from "../store/session";

// A first render pays React's and jsdom's warm-up; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 30_000 });

const MIN = 60_000;
const now = Date.now();
const A: SessionRow = {
  id: "a",
  title: "Session 3/4/2025, 9:05:07 AM",
  started_at: now - 59 * MIN - 5000,
  ended_at: now - 59 * MIN + 84_000,
};
const B: SessionRow = { id: "b", title: "Session <b>old</b>", started_at: now - 48 * 60 * MIN, ended_at: null };
const TURNS: TurnRow[] = [
  { id: 1, session_id: "a", t_start: 1, t_end: 2, source: "mixed", speaker: 0, text: "Hi <i>there</i>" },
  { id: 2, session_id: "a", t_start: 3, t_end: 4, source: "mixed", speaker: null, text: "Who?" },
];
const RECAP_JSON = '{"decisions":["A"],"open_questions":[],"action_items":[],"followup_draft":""}';

async function settle() {
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

async function mount() {
  render(<SavedSessionsCard />);
  await settle();
}

const items = () => [...document.querySelectorAll(".sessions-list li")] as HTMLElement[];
const notes = () => [...document.querySelectorAll("p.note")].map((p) => p.textContent);
const button = (name: string) => screen.queryByRole("button", { name });

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("quorvelai.save_transcripts", "true");
  history.listSessions.mockReset().mockResolvedValue([A, B]);
  history.loadTurns.mockReset().mockResolvedValue(TURNS);
  history.loadRecap.mockReset().mockResolvedValue(RECAP_JSON);
  history.deleteAllSessions.mockReset().mockResolvedValue(undefined);
  save.mockReset();
  writeTextFile.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("SavedSessionsCard", () => {
  it("with history off shows only the persistence note and reads nothing", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "false");
    await mount();
    expect(document.querySelector(".card")?.textContent).toBe(
      "Saved sessions" +
        'Persistence is off. Toggle "Save transcripts locally" above to start recording sessions to disk.',
    );
    expect(history.listSessions).not.toHaveBeenCalled();
  });

  // A row without an end is in progress only while it is the running session's; any other never got its end.
  it.each([
    ["no session runs", null, "interrupted"],
    ["the unfinished row is the running session's", "b", "in progress"],
  ])("lists the sessions with their relative start and duration, titles as text: %s", async (_case, liveId, length) => {
    const record = createSessionStore();
    record.getSnapshot().row.id = liveId;
    render(
      <SessionStoreContext value={record}>
        <SavedSessionsCard />
      </SessionStoreContext>,
    );
    await settle();
    expect(items().map((li) => li.querySelector(".session-title")?.textContent)).toEqual([A.title, B.title]);
    expect(items().map((li) => li.querySelector(".session-meta")?.textContent)).toEqual([
      "59 min ago · <1 min",
      `2 days ago · ${length}`,
    ]);
    expect(document.querySelector(".sessions-list b")).toBeNull();
    expect(button("Clear all")?.className).toBe("danger");
  });

  it.each([
    ["an empty list", () => history.listSessions.mockResolvedValue([]), "No saved sessions yet."],
    ["a listing still under way", () => history.listSessions.mockReturnValue(new Promise(() => {})), "Loading…"],
    [
      "a failed first listing",
      () => history.listSessions.mockRejectedValue("database is locked"),
      "No saved sessions yet.",
    ],
  ])("shows a note for %s, and no Clear all", async (_case, script, note) => {
    script();
    await mount();
    expect(notes()).toEqual([note]);
    expect(button("Clear all")).toBeNull();
  });

  it("keeps the previous list when a refresh fails, and shows a new one after Refresh", async () => {
    await mount();
    history.listSessions.mockRejectedValueOnce("database is locked");
    fireEvent.click(button("Refresh")!);
    await settle();
    expect(items()).toHaveLength(2);
    history.listSessions.mockResolvedValueOnce([B]);
    fireEvent.click(button("Refresh")!);
    await settle();
    expect(items()).toHaveLength(1);
  });

  it("reloads when history is switched on, and empties when switched off", async () => {
    localStorage.setItem("quorvelai.save_transcripts", "false");
    await mount();
    act(() => setHistoryFlag(true));
    await settle();
    expect(history.listSessions).toHaveBeenCalledTimes(1);
    expect(items()).toHaveLength(2);
    act(() => setHistoryFlag(false));
    await settle();
    expect(items()).toHaveLength(0);
  });

  it("shows a selected session's turns and its recap re-indented, and closes it", async () => {
    await mount();
    fireEvent.click(items()[0]!);
    await settle();
    expect(history.loadTurns).toHaveBeenCalledWith("a");
    expect(history.loadRecap).toHaveBeenCalledWith("a");
    expect(items()[0]?.className).toBe("active");

    const detail = document.querySelector(".session-detail") as HTMLElement;
    expect(detail.querySelector(".recap-section-header h3")?.textContent).toBe("Session detail");
    expect([...detail.querySelectorAll(".copy-btn")].map((b) => b.textContent)).toEqual([
      ".txt",
      ".json",
      ".md",
      "Close",
    ]);
    const turns = [...detail.querySelectorAll(".transcript-scroll .transcript-turn.final")];
    expect(turns.map((t) => t.textContent)).toEqual(["S1Hi <i>there</i>", "?Who?"]);
    expect((detail.querySelector(".transcript-scroll") as HTMLElement).style.maxHeight).toBe("180px");
    expect(detail.querySelector("details summary.note")?.textContent).toBe("Recap JSON");
    expect(detail.querySelector("details pre.followup-draft")?.textContent).toBe(
      JSON.stringify(JSON.parse(RECAP_JSON), null, 2),
    );

    fireEvent.click(button("Close")!);
    expect(document.querySelector(".session-detail")).toBeNull();
    expect(items()[0]?.className).toBe("");
  });

  it.each([
    ["Enter", "Enter"],
    ["Space", " "],
  ])("opens a session from the keyboard with %s", async (_name, key) => {
    await mount();
    // Each session is a tab stop of its own, announced as a choice of the list.
    expect(screen.getByRole("listbox", { name: "Saved sessions" })).toBeTruthy();
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.tabIndex)).toEqual([0, 0]);
    options[1]!.focus();
    expect(document.activeElement).toBe(options[1]);
    const unhandled = fireEvent.keyDown(options[1]!, { key });
    await settle();
    expect(unhandled).toBe(false); // the key is taken, so Space does not scroll the page
    expect(history.loadTurns).toHaveBeenCalledWith("b");
    expect(options[1]!.getAttribute("aria-selected")).toBe("true");
    expect(options[0]!.getAttribute("aria-selected")).toBe("false");
    expect(document.querySelector(".session-detail")).not.toBeNull();
    // Other keys open nothing.
    fireEvent.keyDown(options[0]!, { key: "a" });
    await settle();
    expect(history.loadTurns).not.toHaveBeenCalledWith("a");
  });

  it.each([
    ["an unparsable recap raw", TURNS, "{broken", "{broken", null],
    ["no disclosure without a recap", TURNS, null, null, null],
    ["the empty-turns note", [], null, null, "No turns recorded for this session."],
  ])("shows %s", async (_case, turns, recap, shown, note) => {
    history.loadTurns.mockResolvedValue(turns);
    history.loadRecap.mockResolvedValue(recap);
    await mount();
    fireEvent.click(items()[1]!);
    await settle();
    expect(document.querySelector(".session-detail details pre")?.textContent ?? null).toBe(shown);
    expect(notes().includes("No turns recorded for this session.")).toBe(note !== null);
  });

  it("shows the session picked last even when an earlier pick answers later", async () => {
    let answerA!: (t: TurnRow[]) => void;
    history.loadTurns.mockImplementation((id) =>
      id === "a"
        ? new Promise((r) => (answerA = r))
        : Promise.resolve([{ ...TURNS[1]!, session_id: "b", text: "from b" }]),
    );
    await mount();
    fireEvent.click(items()[0]!);
    fireEvent.click(items()[1]!);
    await settle();
    answerA(TURNS);
    await settle();
    expect(document.querySelector(".session-detail .transcript-text")?.textContent).toBe("from b");
  });

  it.each([
    ["Cancel leaves everything", false, 0, 2],
    ["OK deletes, closes and reloads", true, 1, 0],
  ])("Clear all: %s", async (_case, ok, deletes, left) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(ok);
    await mount();
    fireEvent.click(items()[0]!);
    await settle();
    if (ok) history.listSessions.mockResolvedValue([]);
    fireEvent.click(button("Clear all")!);
    await settle();
    expect(confirm).toHaveBeenCalledWith("Delete all saved sessions? This can't be undone.");
    expect(history.deleteAllSessions).toHaveBeenCalledTimes(deletes);
    expect(items()).toHaveLength(left);
    expect(document.querySelector(".session-detail") !== null).toBe(!ok);
  });

  it("exports the selected session to the path picked in the save dialog", async () => {
    save.mockResolvedValue("/home/ana/Documents/recap.md");
    await mount();
    fireEvent.click(items()[0]!);
    await settle();
    fireEvent.click(button(".md")!);
    await settle();
    expect(save).toHaveBeenCalledWith({
      title: "Export as .md",
      defaultPath: "Session_3_4_2025_9_05_07_AM.md",
      filters: [{ name: "MD", extensions: ["md"] }],
    });
    expect(writeTextFile).toHaveBeenCalledWith("/home/ana/Documents/recap.md", buildMdExport(A, RECAP_JSON));
  });

  it("offers no export for a selection that left the list", async () => {
    await mount();
    fireEvent.click(items()[1]!);
    await settle();
    history.listSessions.mockResolvedValue([A]);
    fireEvent.click(button("Refresh")!);
    await settle();
    expect([...document.querySelectorAll(".session-detail .copy-btn")].map((b) => b.textContent)).toEqual(["Close"]);
  });
});
