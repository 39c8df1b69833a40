import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import { clearTranscript } from "../store/transcript";
import type { TranscriptEvent } from "../shell/commands";
import { appendTurn, ensureLiveSession, type LiveRow } from "../history";
import { createSessionStore, type SessionStore } from "../store/session";
import { looksLikeQuestion, startNudgeEngine, windowText, windowTurns, type Turn } from "./engine";

vi.mock("../history", () => ({
  ensureLiveSession: vi.fn((row: { id: string | null }) => Promise.resolve(row.id)),
  appendTurn: vi.fn(() => Promise.resolve()),
  newLiveRow: () => ({ id: null, creation: null, madeWhileOff: false }),
}));

/** The history rows of two sessions, as the session record hands them out. */
// Only the id matters to the engine; the history module is a stand-in here.
const ROW_1 = { id: "live-1" } as LiveRow;
const ROW_2 = { id: "live-2" } as LiveRow;
let row = ROW_1;
let record: SessionStore;
let unlistenRecord: () => void;

describe("looksLikeQuestion", () => {
  it.each([
    ["Is there a way to export this", true],
    ["Somewhat late today", false],
    ["I explained it", false],
    ["We ship on Friday?   ", true],
    ["   ?", true],
    ["", false],
    ["   \n\t", false],
    ["Tell me about the roadmap", true],
    ["tell  me about it", false], // two spaces between the words
    ["Please EXPLAIN.", true],
    ["what_ever", false],
    ["who2 knows", false],
    ["(why) not", true],
    ["whoé", true], // only ASCII letters bind a cue to its neighbours
    [`${"y".repeat(55)} whatever`, true], // "what" as the last four units of the piece
    [`${"y".repeat(56)} whatever`, false], // the cut leaves only "wha"
    [`${"y".repeat(56)} what`, false], // begins inside the piece, ends after it
    [`${"y".repeat(60)} what is this`, false],
    [`${"y ".repeat(28)}xy what`, false],
    ["  " + "y".repeat(55) + " what", true], // trimmed before counting
  ])("%j → %s", (text, expected) => {
    expect(looksLikeQuestion(text)).toBe(expected);
  });
});

const turn = (t_end: number, text: string, speaker: number | null = 0, is_final = true): Turn => ({
  speaker,
  text,
  is_final,
  t_start: t_end - 1,
  t_end,
  at: t_end,
});

describe("the window", () => {
  it.each<[string, Turn[], string]>([
    ["a turn ending exactly at the cutoff is included", [turn(10, "a"), turn(100, "b")], "S1: a\nS1: b"],
    ["one ending just before it is not", [turn(9.99, "a"), turn(100, "b")], "S1: b"],
    ["blank turns neither count nor set the cutoff", [turn(10, "a"), turn(500, "   ")], "S1: a"],
    ["the interim is marked live", [turn(1, "hi", 2), turn(2, "so what", 1, false)], "S3: hi\nS2 (live): so what"],
    ["a missing speaker is ?", [turn(1, " as received ", null)], "?:  as received "],
    [
      "list order is kept, not time order",
      [turn(200, "late"), turn(150, "early"), turn(110, "edge")],
      "S1: late\nS1: early\nS1: edge",
    ],
  ])("%s", (_name, turns, expected) => {
    expect(windowText(windowTurns(turns))).toBe(expected);
  });
});

// --- the engine against a fake shell and fake timers ---

let shell: FakeShell;
let stop: () => void;
let requests: { at: number; args: Record<string, unknown> }[];
type ConsoleSpy = MockInstance<(...args: unknown[]) => void>;
let log: ConsoleSpy;
let errors: ConsoleSpy;

const NUDGES = { ask: ["Ask A"], clarify: [], next_steps: ["Do B"], answers: [] };

function ev(kind: "final" | "interim", text: string, t_end = 1, speaker: number | null = 0): TranscriptEvent {
  return { kind, speaker, t_start: t_end - 1, t_end, text, latency_ms: 5, confidence: 0.9 };
}

const say = (e: TranscriptEvent) => shell.emit("transcript-event", e);
const settle = () => vi.advanceTimersByTimeAsync(0);
const lines = (spy: ConsoleSpy) => spy.mock.calls.map((c) => c[0]);

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_000_000 });
  localStorage.clear();
  clearTranscript();
  vi.mocked(ensureLiveSession).mockClear();
  vi.mocked(appendTurn).mockClear();
  shell = installFakeShell();
  requests = [];
  shell.handle("request_nudges", (args) => {
    requests.push({ at: Date.now() - 1_000_000, args: args as Record<string, unknown> });
    return NUDGES;
  });
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  row = ROW_1;
  // The page's session record hears the link; the engine reads the row and the link's openings from it.
  record = createSessionStore();
  unlistenRecord = record.listen();
  await Promise.resolve();
  stop = startNudgeEngine({ subscribe: record.subscribe, getSnapshot: () => ({ ...record.getSnapshot(), row }) });
});

afterEach(() => {
  stop();
  unlistenRecord();
  shell.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function at(ms: number, action: () => void) {
  await vi.advanceTimersByTimeAsync(ms - (Date.now() - 1_000_000));
  action();
}

describe("scheduling", () => {
  it.each<[string, [number, TranscriptEvent][], number[]]>([
    ["the first final after load fires 900 ms later", [[1000, ev("final", "hello")]], [1900]],
    [
      "ordinary finals every 2 s fire 8000 ms after the previous tick",
      [
        [0, ev("final", "one", 1)],
        [2900, ev("final", "two", 3)],
        [4900, ev("final", "three", 5)],
        [6900, ev("final", "four", 7)],
      ],
      [900, 8900],
    ],
    [
      "an interim question 1000 ms after a tick brings the next to 3500 ms",
      [
        [0, ev("final", "one", 1)],
        [1900, ev("interim", "so what do we", 2)],
      ],
      [900, 4400],
    ],
    [
      "an ordinary final after that question moves it back to 8000 ms",
      [
        [0, ev("final", "one", 1)],
        [1900, ev("interim", "so what do we", 2)],
        [2400, ev("final", "we ship friday", 3)],
      ],
      [900, 8900],
    ],
    [
      "an interim that is no question schedules nothing",
      [
        [0, ev("final", "one", 1)],
        [2000, ev("interim", "okay so", 2)],
      ],
      [900],
    ],
    [
      "a trigger long after the last tick still waits 900 ms",
      [
        [0, ev("final", "one", 1)],
        [5000, ev("final", "why not?", 2)],
      ],
      [900, 5900],
    ],
  ])("%s", async (_name, script, expected) => {
    for (const [ms, e] of script) await at(ms, () => say(e));
    await at(29_000, () => {}); // short of the first periodic tick
    expect(requests.map((r) => r.at)).toEqual(expected);
  });

  it("the periodic tick runs every 30 s without touching the scheduled one", async () => {
    await at(25_000, () => say(ev("final", "one", 1))); // due at 25900
    await at(29_999, () => say(ev("final", "two", 2))); // due 8000 ms after the tick at 25900
    await at(30_000, () => {}); // periodic: sends "two"
    await at(31_000, () => say(ev("final", "three", 3))); // still measured from 25900
    await at(34_000, () => {});
    expect(requests.map((r) => r.at)).toEqual([25_900, 30_000, 33_900]);
    await at(60_000, () => {});
    expect(lines(log).at(-1)).toBe("[nudges] skip tick — window unchanged since last call");
    expect(requests).toHaveLength(3);
  });
});

describe("a tick", () => {
  const force = async () => {
    shell.emit("force-nudge-now", {});
    await settle();
  };

  it("sends the window, profile and meeting type, and hands the reply on unchanged", async () => {
    localStorage.setItem("quorvelai.profile", "  PM, 5 years ");
    localStorage.setItem("quorvelai.meeting_type", "interview_me");
    say(ev("final", "Hello there", 10, 0));
    say(ev("interim", "what is", 11, 1));
    await force();

    expect(requests.map((r) => r.args)).toEqual([
      { window: "S1: Hello there\nS2 (live): what is", profile: "  PM, 5 years ", meetingType: "interview_me" },
    ]);
    expect(lines(log)).toEqual([
      "[nudges] forced trigger received",
      "[nudges] requesting (2 turns, 34 chars, mode=interview_me, profile=yes, force=true)…",
      "[nudges] got result in 0ms — ask=1 clarify=0 next_steps=1 answers=0",
    ]);
    expect(log.mock.calls[2]?.[1]).toBe(NUDGES);
    expect(shell.emitted).toEqual([{ event: "nudges-updated", payload: NUDGES }]);
    expect(shell.emitted[0]?.payload).toBe(NUDGES);
  });

  it("sends an empty profile as null and a missing meeting type as auto", async () => {
    localStorage.setItem("quorvelai.profile", "");
    say(ev("final", "hi"));
    await force();
    expect(requests[0]?.args).toMatchObject({ profile: null, meetingType: "auto" });
    expect(lines(log)).toContain("[nudges] requesting (1 turns, 6 chars, mode=auto, profile=no, force=true)…");
  });

  it("counts a missing answers list as 0", async () => {
    shell.reply("request_nudges", { ask: [], clarify: ["c"], next_steps: [] });
    say(ev("final", "hi"));
    await force();
    expect(lines(log)).toContain("[nudges] got result in 0ms — ask=0 clarify=1 next_steps=0 answers=0");
  });

  it("a forced tick sends an unchanged window, an unforced one skips it", async () => {
    say(ev("final", "hi"));
    await vi.advanceTimersByTimeAsync(900);
    await force();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(requests).toHaveLength(2);
    expect(lines(log).at(-1)).toBe("[nudges] skip tick — window unchanged since last call");
  });

  it("a forced tick with no spoken turns sends nothing", async () => {
    await force();
    say(ev("final", "   "));
    say(ev("interim", ""));
    await force();
    expect(requests).toHaveLength(0);
    expect(lines(log).filter((l) => l === "[nudges] forced but no transcript yet")).toHaveLength(2);
  });

  it("drops ticks silently while a request is in flight, forced ones too", async () => {
    let answer!: (v: unknown) => void;
    shell.handle("request_nudges", (args) => {
      requests.push({ at: 0, args: args as Record<string, unknown> });
      return new Promise((r) => (answer = r));
    });
    say(ev("final", "hi"));
    await vi.advanceTimersByTimeAsync(900);
    say(ev("final", "more", 2));
    log.mockClear();
    await force();
    await vi.advanceTimersByTimeAsync(8000);
    expect(requests).toHaveLength(1);
    expect(lines(log)).toEqual(["[nudges] forced trigger received"]);
    answer(NUDGES);
    await settle();
    await force();
    expect(requests).toHaveLength(2);
  });

  it("a failed request emits nothing, and the same window is then skipped", async () => {
    shell.fail("request_nudges", "llm/chat 502 Bad Gateway: upstream");
    say(ev("final", "hi"));
    await vi.advanceTimersByTimeAsync(900);
    expect(errors).toHaveBeenCalledWith("[nudges] fetch failed:", "llm/chat 502 Bad Gateway: upstream");
    expect(shell.emitted).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.callsTo("request_nudges")).toHaveLength(1);
    expect(lines(log).at(-1)).toBe("[nudges] skip tick — window unchanged since last call");
  });

  it("a failed emit is reported like a failed request", async () => {
    vi.spyOn(window.__shell, "emit").mockRejectedValueOnce("emit refused");
    say(ev("final", "hi"));
    await force();
    expect(errors).toHaveBeenCalledWith("[nudges] fetch failed:", "emit refused");
  });

  it("a final replaces the interim at the end of the list", async () => {
    say(ev("final", "one", 1, 0));
    say(ev("interim", "tw", 2, 1));
    say(ev("interim", "two wo", 2, 1));
    say(ev("final", "two words", 3, 1));
    await force();
    expect(requests[0]?.args.window).toBe("S1: one\nS2: two words");
  });

  // Each connection of the speech link restarts the stream's times at 0.
  const OPEN = "open";
  type Step = TranscriptEvent | typeof OPEN;
  const connectionEvery5s = Array.from({ length: 40 }, (_, i): Step[] => [OPEN, ev("final", `turn ${i}`, 4.5)]).flat();
  it.each<[string, Step[], string]>([
    [
      "after a long connection, the next one's turns join the window at once",
      [OPEN, ev("final", "early", 50), ev("final", "late", 151), OPEN, ev("final", "after the reconnect", 2)],
      "S1: late\nS1: after the reconnect",
    ],
    [
      "a connection closed every 5 s keeps the window at 90 s of speech",
      connectionEvery5s,
      Array.from({ length: 21 }, (_, i) => `S1: turn ${i + 19}`).join("\n"),
    ],
    [
      "an old connection's turns leave the window as the new one's times grow",
      [OPEN, ev("final", "old", 30), OPEN, ev("final", "new", 60), ev("final", "newer", 121)],
      "S1: new\nS1: newer",
    ],
    [
      "the interim left over from a closed connection gives way to the next event",
      [OPEN, ev("final", "said", 10), ev("interim", "cut o", 12), OPEN, ev("final", "again", 1)],
      "S1: said\nS1: again",
    ],
    [
      "within one connection the window is measured on the stream's own times",
      [OPEN, ev("final", "a", 10), ev("final", "b", 100), ev("final", "c", 101)],
      "S1: b\nS1: c",
    ],
  ])("%s", async (_name, script, expected) => {
    for (const step of script) {
      if (step === OPEN) shell.emit("deepgram-state", { state: "open", message: null });
      else say(step);
    }
    await force();
    expect(requests[0]?.args.window).toBe(expected);
  });

  it("a second session's window never holds the first one's turns", async () => {
    say(ev("final", "first session", 500));
    say(ev("interim", "left over", 501));
    clearTranscript();
    say(ev("final", "second session", 2));
    await force();
    expect(requests[0]?.args.window).toBe("S1: second session");
  });
});

describe("history writes", () => {
  it("writes each final as a mixed turn of the live row, and no interim", async () => {
    say(ev("interim", "hel", 1, 3));
    say(ev("final", " hello ", 2, 3));
    say(ev("final", "bye", 4, null));
    await settle();
    expect(ensureLiveSession).toHaveBeenCalledTimes(2);
    expect(vi.mocked(appendTurn).mock.calls).toEqual([
      ["live-1", 1, 2, "mixed", 3, " hello "],
      ["live-1", 3, 4, "mixed", null, "bye"],
    ]);
  });

  it("writes each final to the row of the session that is current when it arrives", async () => {
    say(ev("final", "first session", 1, 0));
    row = ROW_2;
    say(ev("final", "second session", 1, 0));
    await settle();
    expect(vi.mocked(ensureLiveSession).mock.calls).toEqual([[ROW_1], [ROW_2]]);
    expect(vi.mocked(appendTurn).mock.calls.map((c) => [c[0], c[5]])).toEqual([
      ["live-1", "first session"],
      ["live-2", "second session"],
    ]);
  });

  it("reports a failed write and goes on", async () => {
    vi.mocked(appendTurn).mockRejectedValueOnce("FOREIGN KEY constraint failed");
    say(ev("final", "hi"));
    await vi.advanceTimersByTimeAsync(900);
    expect(errors).toHaveBeenCalledWith("appendTurn failed:", "FOREIGN KEY constraint failed");
    expect(requests).toHaveLength(1);
  });
});

it("stopping the engine removes its listeners and timers", async () => {
  say(ev("final", "hi"));
  stop();
  expect(shell.listenerCount("transcript-event")).toBe(0);
  expect(shell.listenerCount("force-nudge-now")).toBe(0);
  // The link is heard by the session record alone, never by the engine.
  expect(shell.listenerCount("deepgram-state")).toBe(1);
  await vi.advanceTimersByTimeAsync(60_000);
  expect(requests).toHaveLength(0);
});
