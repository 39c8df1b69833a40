import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { PULSE_STEP_MS, RecDot } from "./RecDot";

let reduced = false;
let hidden = false;

beforeEach(() => {
  vi.useFakeTimers();
  reduced = false;
  hidden = false;
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query.includes("reduced-motion") && reduced,
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
  Object.defineProperty(document, "visibilityState", {
    configurable: true,
    get: () => (hidden ? "hidden" : "visible"),
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const dim = () => document.querySelector(".rec-dot")!.classList.contains("rec-dot-dim");
/** The dot's state at each of the next `steps` pulse steps. */
function pulse(steps: number): boolean[] {
  const seen: boolean[] = [];
  for (let i = 0; i < steps; i++) {
    act(() => vi.advanceTimersByTime(PULSE_STEP_MS));
    seen.push(dim());
  }
  return seen;
}

it.each([
  // [case, reduced motion asked, still when reduced, what the next four steps show]
  ["pulses every 750 ms", false, false, [true, false, true, false]],
  ["the live panel's dot pulses without reduced motion", false, true, [true, false, true, false]],
  ["the home view's dot pulses under reduced motion", true, false, [true, false, true, false]],
  ["the live panel's dot stands at full opacity under reduced motion", true, true, [false, false, false, false]],
])("the recording dot %s", (_case, reducedMotion, stillWhenReduced, steps) => {
  reduced = reducedMotion;
  render(<RecDot stillWhenReduced={stillWhenReduced} />);
  expect(dim()).toBe(false);
  expect(pulse(4)).toEqual(steps);
});

it("stands still while the page cannot be seen and pulses again when it can", () => {
  render(<RecDot />);
  expect(pulse(1)).toEqual([true]);
  hidden = true;
  act(() => document.dispatchEvent(new Event("visibilitychange")));
  expect(pulse(3)).toEqual([true, true, true]);
  expect(vi.getTimerCount()).toBe(0);
  hidden = false;
  act(() => document.dispatchEvent(new Event("visibilitychange")));
  expect(pulse(2)).toEqual([false, true]);
});

it("leaves no timer behind", () => {
  const { unmount } = render(<RecDot />);
  unmount();
  expect(vi.getTimerCount()).toBe(0);
});
