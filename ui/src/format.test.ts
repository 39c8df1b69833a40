import { describe, expect, it } from "vitest";
import {
  formatActionItemsCopy,
  formatDuration,
  formatListCopy,
  formatMmSs,
  formatRelativeStart,
  formatSampleRate,
  formatStartFailure,
  formatTurnCount,
} from "./format";

const NOW = Date.UTC(2025, 2, 4, 12, 0, 0);
const MIN = 60_000;

describe("formatRelativeStart", () => {
  it.each([
    [0, "just now"],
    [59_999, "just now"],
    [MIN, "1 min ago"],
    [59 * MIN, "59 min ago"],
    [60 * MIN, "1 hr ago"],
    [24 * 60 * MIN - 1, "23 hr ago"],
    [24 * 60 * MIN, "1 day ago"],
    [48 * 60 * MIN - 1, "1 day ago"],
    [48 * 60 * MIN, "2 days ago"],
    [-5 * MIN, "just now"],
  ])("%i ms ago reads %s", (ago, text) => {
    expect(formatRelativeStart(NOW - ago, NOW)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [null, "in progress"],
    [0, "<1 min"],
    [59_000, "<1 min"],
    [89_000, "<1 min"],
    [89_999, "<1 min"],
    [90_000, "2 min"],
    [149_999, "2 min"],
    [150_000, "3 min"],
    [61 * MIN, "61 min"],
  ])("a session ended %s ms after its start reads %s", (length, text) => {
    expect(formatDuration(NOW, length === null ? null : NOW + length)).toBe(text);
  });
});

describe("formatMmSs", () => {
  it.each([
    [0, "00:00"],
    [0.99, "00:00"],
    [59.999, "00:59"],
    [65.9, "01:05"],
    [600, "10:00"],
    [5999.9, "99:59"],
    [6000, "100:00"],
    [60_000, "1000:00"],
  ])("%f s is %s", (seconds, text) => {
    expect(formatMmSs(seconds)).toBe(text);
  });
});

describe("small labels", () => {
  it.each([
    [formatSampleRate(48000), "48.0 kHz"],
    [formatSampleRate(44100), "44.1 kHz"],
    [formatSampleRate(16000), "16.0 kHz"],
    [formatTurnCount(1), "1 turn"],
    [formatTurnCount(0), "0 turns"],
    [formatTurnCount(12), "12 turns"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });
});

describe("copy formats", () => {
  it.each([
    ["two decisions", formatListCopy(["A", "B"]), "- A\n- B"],
    ["one item keeps no trailing newline", formatListCopy(["Only"]), "- Only"],
    [
      "an owner without a due date",
      formatActionItemsCopy([{ text: "Send notes", owner: "Ana", due: null }]),
      "- Send notes (owner: Ana)",
    ],
    [
      "owner and due, then a bare item",
      formatActionItemsCopy([
        { text: "Ship", owner: "Bo", due: "Friday" },
        { text: "Call", owner: "", due: "" },
      ]),
      "- Ship (owner: Bo) (due: Friday)\n- Call",
    ],
    ["a due date without an owner", formatActionItemsCopy([{ text: "Pay", due: "May 1" }]), "- Pay (due: May 1)"],
  ])("%s", (_case, got, want) => {
    expect(got).toBe(want);
  });
});

describe("formatStartFailure", () => {
  it.each([
    ["a JSON object with a text error", '{"error":"quota exceeded"}', "quota exceeded"],
    ["a JSON object with a non-text error", '{"error":402}', "402"],
    ["a JSON object without error", '{"detail":"x"}', `Couldn't start a session: {"detail":"x"}`],
    [
      "plain text",
      "session_start 500 Internal Server Error",
      "Couldn't start a session: session_start 500 Internal Server Error",
    ],
    ["JSON that is not an object", '"error"', `Couldn't start a session: "error"`],
    ["JSON null", "null", "Couldn't start a session: null"],
  ])("%s", (_case, text, message) => {
    expect(formatStartFailure(text)).toBe(message);
  });
});
