import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { addFinal, clearTranscript } from "../store/transcript";
import { TranscriptCard, TranscriptTurns, type TurnLine } from "./TranscriptCard";

afterEach(() => {
  cleanup();
  clearTranscript();
});

const ROW = 30;
const VIEW = 100;

/** jsdom lays nothing out: gives the box a height of VIEW pixels, ROW pixels a turn, and a clamped scroll offset. */
function layOut(box: HTMLElement) {
  let top = 0;
  const height = () => box.childElementCount * ROW;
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
