import { describe, expect, it } from "vitest";
import {
  formatAge,
  isNearDuplicate,
  mergeAnswers,
  mergeNudgeList,
  mergeNudges,
  EMPTY_LISTS,
  normalizeNudgeText,
  screenErrorText,
  splitAnswer,
  type NudgeItem,
} from "./merge";

describe("normalizeNudgeText", () => {
  it.each([
    ["Ask about the budget?", "ask about the budget"],
    ["  Mixed\tCASE\n\nand   spaces  ", "mixed case and spaces"],
    ["?!… — ...", ""],
    ["Über-Größe: 3½ días", "übergröße 3½ días"],
    ["日本語の 質問？", "日本語の 質問"],
    ["don't stop", "dont stop"],
  ])("%j → %j", (input, expected) => {
    expect(normalizeNudgeText(input)).toBe(expected);
  });
});

describe("isNearDuplicate", () => {
  const n = normalizeNudgeText;
  it.each([
    ["What is the timeline for launch", "What is the launch timeline", true], // 5 of 6
    ["What is the timeline for launch", "What is the budget", false], // 3 of 7
    ["a b c d", "a b c d e", true], // 4 of 5, exactly 0.8
    ["a b c", "a b c d", false], // 0.75
    ["", "", true],
    ["", "anything", false],
    ["same words same", "words same", true], // sets, not counts
  ])("%j ~ %j → %s", (a, b, expected) => {
    expect(isNearDuplicate(n(a), n(b))).toBe(expected);
    expect(isNearDuplicate(n(b), n(a))).toBe(expected);
  });
});

const item = (text: string, receivedAt: number): NudgeItem => ({ text, receivedAt });

describe("mergeNudgeList", () => {
  const NOW = 10_000;

  it.each<[string, NudgeItem[], string[] | undefined, NudgeItem[]]>([
    [
      "a reworded item is replaced and moves to the front",
      [item("First", 1), item("Ask about the budget", 2)],
      ["Ask about the budget?"],
      [item("Ask about the budget?", NOW), item("First", 1)],
    ],
    [
      "a different question is added in front",
      [item("What is the timeline for launch", 1)],
      ["What is the budget"],
      [item("What is the budget", NOW), item("What is the timeline for launch", 1)],
    ],
    [
      "six new texts keep the first five in reply order, older ones dropped",
      [item("old one", 1), item("old two", 2)],
      ["t1", "t2", "t3", "t4", "t5", "t6"],
      ["t1", "t2", "t3", "t4", "t5"].map((t) => item(t, NOW)),
    ],
    [
      "near duplicates within one reply collapse into the later text",
      [],
      ["Confirm the launch date", "confirm the launch date!", "Who owns QA"],
      [item("confirm the launch date!", NOW), item("Who owns QA", NOW)],
    ],
    ["punctuation-only and empty texts are ignored", [item("keep", 1)], ["?!", "", "   ", "—"], [item("keep", 1)]],
    ["a missing list counts as empty", [item("keep", 1)], undefined, [item("keep", 1)]],
    [
      "the first near duplicate from the front wins",
      [item("alpha beta gamma delta epsilon", 5), item("alpha beta gamma delta", 4)],
      ["alpha beta gamma delta epsilon"],
      [item("alpha beta gamma delta epsilon", NOW), item("alpha beta gamma delta", 4)],
    ],
  ])("%s", (_name, current, incoming, expected) => {
    expect(mergeNudgeList(current, incoming, NOW)).toEqual(expected);
  });

  it("leaves the current items untouched", () => {
    const current = [item("Ask about the budget", 2)];
    mergeNudgeList(current, ["ask about the budget"], NOW);
    expect(current).toEqual([item("Ask about the budget", 2)]);
  });

  it("takes the incoming text as received, markup included", () => {
    expect(mergeNudgeList([], ["<b>Bold</b> & more"], NOW)).toEqual([item("<b>Bold</b> & more", NOW)]);
  });
});

describe("mergeAnswers", () => {
  const NOW = 50_000;
  const ans = (q: string, a: string, receivedAt: number) => ({ q, a, receivedAt });

  it.each([
    [
      "case and punctuation differences replace, newest first",
      [ans("When is launch?", "old", 1), ans("Who pays", "them", 2)],
      [{ q: "WHEN is launch", a: "new" }],
      [ans("WHEN is launch", "new", NOW), ans("Who pays", "them", 2)],
    ],
    [
      "reworded questions are not merged",
      [ans("When is the launch", "x", 1)],
      [{ q: "When is launch", a: "y" }],
      [ans("When is launch", "y", NOW), ans("When is the launch", "x", 1)],
    ],
    [
      "empty keys are dropped on both sides",
      [ans("??", "gone", 1)],
      [
        { q: "", a: "skip" },
        { q: "Real?", a: "kept" },
      ],
      [ans("Real?", "kept", NOW)],
    ],
    [
      "equal times keep insertion order and only five remain",
      [ans("c1", "", 3)],
      ["n1", "n2", "n3", "n4", "n5", "c1"].map((q) => ({ q, a: q })),
      [ans("c1", "c1", NOW), ...["n1", "n2", "n3", "n4"].map((q) => ans(q, q, NOW))],
    ],
    ["a missing list counts as empty", [ans("q", "a", 1)], undefined, [ans("q", "a", 1)]],
  ])("%s", (_name, current, incoming, expected) => {
    expect(mergeAnswers(current, incoming, NOW)).toEqual(expected);
  });

  it("a later current answer under the same key replaces the value, not the position", () => {
    const current = [ans("A?", "1", 9), ans("B", "2", 8), ans("a", "3", 7)];
    // "a" keeps the first slot but carries the later value, so it sorts behind B.
    expect(mergeAnswers(current, [], NOW)).toEqual([ans("B", "2", 8), ans("a", "3", 7)]);
  });
});

describe("mergeNudges", () => {
  it("merges a reply with missing lists under one timestamp", () => {
    const merged = mergeNudges(EMPTY_LISTS, { ask: ["Ask it"], answers: [{ q: "Q", a: "A" }] }, 7);
    expect(merged).toEqual({
      ask: [item("Ask it", 7)],
      clarify: [],
      next_steps: [],
      answers: [{ q: "Q", a: "A", receivedAt: 7 }],
    });
  });
});

describe("formatAge", () => {
  it.each([
    [-5, "just now"],
    [0, "just now"],
    [999, "just now"],
    [1000, "1s ago"],
    [59_999, "59s ago"],
    [60_000, "1m ago"],
    [3_599_999, "59m ago"],
    [3_600_000, "1h ago"],
    [90_000_000, "25h ago"],
  ])("%d ms → %s", (ms, expected) => {
    expect(formatAge(ms)).toBe(expected);
  });
});

describe("splitAnswer", () => {
  it.each([
    ["plain prose", "Just text.\nTwo lines.", [{ kind: "prose", text: "Just text.\nTwo lines." }]],
    [
      "prose, code with language, prose",
      "Run this:\n```python\nprint('hi')\n```\nThen check.",
      [
        { kind: "prose", text: "Run this:\n" },
        { kind: "code", lang: "python", code: "print('hi')\n" },
        { kind: "prose", text: "\nThen check." },
      ],
    ],
    ["no language word gives code", "```\nx = 1```", [{ kind: "code", lang: "code", code: "x = 1" }]],
    [
      "blank text between blocks is left out",
      "```a\n1```  \n  ```b_2\n2```",
      [
        { kind: "code", lang: "a", code: "1" },
        { kind: "code", lang: "b_2", code: "2" },
      ],
    ],
    [
      "the shortest code wins",
      "```js\na```mid```js\nb```",
      [
        { kind: "code", lang: "js", code: "a" },
        { kind: "prose", text: "mid" },
        { kind: "code", lang: "js", code: "b" },
      ],
    ],
    ["an unclosed fence stays prose", "See:\n```sql\nSELECT 1", [{ kind: "prose", text: "See:\n```sql\nSELECT 1" }]],
    [
      "a language word with other characters is no fence",
      "```c++\nint x;```",
      [{ kind: "prose", text: "```c++\nint x;```" }],
    ],
    ["markup stays text", "<script>alert(1)</script>", [{ kind: "prose", text: "<script>alert(1)</script>" }]],
    ["empty answer", "", []],
  ])("%s", (_name, answer, expected) => {
    expect(splitAnswer(answer)).toEqual(expected);
  });
});

describe("screenErrorText", () => {
  it.each([
    ["NO_ACTIVE_SESSION", "Start a session first, then capture the screen."],
    ["vision: no_active_session (401)", "Start a session first, then capture the screen."],
    ["vision 500 Internal Server Error", "vision 500 Internal Server Error"],
  ])("%j → %j", (message, expected) => {
    expect(screenErrorText(message)).toBe(expected);
  });
});
