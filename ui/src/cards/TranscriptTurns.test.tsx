import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { addFinal, clearTranscript } from "../store/transcript";
import { TranscriptCard, TranscriptTurns, type TurnLine } from "./TranscriptCard";

const ROW = 30;
const VIEW = 100;

/** The height jsdom would give each element of the box if it laid anything out: ROW a turn, spacers their own. */
const heightOf = (el: Element) =>
  el.classList.contains("transcript-turn") ? ROW : parseFloat((el as HTMLElement).style.height) || 0;

const offsetHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("transcript-turn") ? ROW : 0;
    },
  });
});

afterEach(() => {
  cleanup();
  clearTranscript();
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", offsetHeight);
});

/** jsdom lays nothing out: gives the box a height of VIEW pixels, ROW pixels a turn, and a clamped scroll offset. */
function layOut(box: HTMLElement) {
  let top = 0;
  const height = () => [...box.children].reduce((sum, el) => sum + heightOf(el), 0);
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => VIEW });
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: height });
  Object.defineProperty(box, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, height() - VIEW));
    },
  });
}

function scrollTo(box: HTMLElement, top: number) {
  box.scrollTop = top;
  fireEvent.scroll(box);
}

const turn = (i: number) => ({
  kind: "final" as const,
  speaker: 0,
  t_start: i,
  t_end: i + 1,
  text: `line ${i}`,
  latency_ms: 1,
  confidence: 1,
});
const box = () => document.querySelector(".transcript-scroll") as HTMLElement;

it.each([
  // [case, where the user scrolled before the new turn (null: never), where the box stands after it]
  ["follows a new turn while at the end", null, 11 * ROW - VIEW],
  ["follows once scrolled back to the end", 10 * ROW - VIEW, 11 * ROW - VIEW],
  ["follows from a hair above the end", 10 * ROW - VIEW - 2, 11 * ROW - VIEW],
  ["stays where the user scrolled up to", 60, 60],
  ["stays at the top", 0, 0],
])("the session's transcript %s", (_case, scrolled, after) => {
  for (let i = 0; i < 3; i++) act(() => addFinal(turn(i)));
  render(<TranscriptCard />);
  layOut(box());
  for (let i = 3; i < 10; i++) act(() => addFinal(turn(i)));
  expect(box().scrollTop).toBe(10 * ROW - VIEW); // followed while nobody scrolled
  if (scrolled !== null) {
    scrollTo(box(), 0); // up first, so coming back to the end is a change of mind
    scrollTo(box(), scrolled);
  }
  act(() => addFinal(turn(10)));
  expect(box().scrollTop).toBe(after);
});

it("a saved session's transcript opens at its start and stays there", () => {
  const lines: TurnLine[] = [];
  const view = render(<TranscriptTurns turns={lines} maxHeight={180} />);
  layOut(box());
  view.rerender(
    <TranscriptTurns turns={Array.from({ length: 10 }, (_, i) => ({ speaker: 0, text: `t${i}` }))} maxHeight={180} />,
  );
  expect(box().scrollTop).toBe(0);
});

/** The turns drawn, and whether they cover the box from its scroll offset down (no blank in sight). */
function drawn() {
  const rows = [...box().querySelectorAll(".transcript-turn")];
  const first = box().firstElementChild as HTMLElement;
  const above = first.classList.contains("transcript-turn") ? 0 : heightOf(first);
  const covered = above <= box().scrollTop && above + rows.length * ROW >= box().scrollTop + VIEW;
  const texts = rows.map((r) => r.querySelector(".transcript-text")!.textContent);
  return { texts, covered, atTop: texts[Math.floor((box().scrollTop - above) / ROW)] };
}

it("of 20,000 turns draws only those in and near sight, follows the end, and scrolls through the rest", () => {
  for (let i = 0; i < 3; i++) act(() => addFinal(turn(i)));
  render(<TranscriptCard />);
  layOut(box());
  act(() => {
    for (let i = 3; i < 20_000; i++) addFinal(turn(i));
  });
  act(() => addFinal(turn(20_000)));
  let shown = drawn();
  expect(shown.texts.length).toBeLessThan(30);
  expect(shown.texts.at(-1)).toBe("line 20000");
  expect(box().scrollTop).toBe(box().scrollHeight - VIEW);
  expect(shown.covered).toBe(true);

  // From the end to the middle, nearer the start, and the start: only turns 0 to 2 (drawn first) and the last ones are
  // measured yet when each scroll comes, so the estimate places the turn at `top`.
  for (const top of [300_000, 5_000, 0]) {
    act(() => scrollTo(box(), top));
    shown = drawn();
    expect(shown.texts.length).toBeLessThan(30);
    expect(shown.covered).toBe(true);
    // The turn the scroll brought to the top stays there when the turns drawn above it turn out taller than their
    // estimate of 28 px (30 here): the box scrolls by the difference.
    expect(shown.atTop).toBe(`line ${Math.floor(Math.max(0, top - 3 * (ROW - 28)) / 28)}`);
    // Consecutive turns, so a selection over them copies what was said in order.
    const numbers = shown.texts.map((t) => Number(t!.split(" ")[1]));
    expect(numbers).toEqual(numbers.map((_, k) => numbers[0]! + k));
  }
  expect(drawn().texts[0]).toBe("line 0");
  // Scrolled up, a new final leaves the box where it is.
  act(() => addFinal(turn(20_001)));
  expect(box().scrollTop).toBe(0);
});
