import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";

const bomb = { throws: false, thrown: undefined as unknown };
// Called on every render of Child.
const rendered = vi.fn();

function Child() {
  rendered();
  if (bomb.throws) throw bomb.thrown;
  return <p>content</p>;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  rendered.mockClear();
  bomb.throws = false;
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

it.each([
  [
    "an Error, no label",
    new Error("boom"),
    undefined,
    "Quorvel hit an unexpected error. Your saved data is safe — try reopening.",
    "boom",
  ],
  [
    "a labelled area",
    new Error("bad"),
    "live view",
    "Quorvel hit an unexpected error in the live view. Your saved data is safe — try reopening.",
    "bad",
  ],
  [
    "a thrown text",
    "plain text",
    undefined,
    "Quorvel hit an unexpected error. Your saved data is safe — try reopening.",
    "plain text",
  ],
  [
    "an object with a message",
    { message: "from object" },
    undefined,
    "Quorvel hit an unexpected error. Your saved data is safe — try reopening.",
    "from object",
  ],
  [
    "a thrown null",
    null,
    undefined,
    "Quorvel hit an unexpected error. Your saved data is safe — try reopening.",
    "null",
  ],
  [
    "a thrown undefined",
    undefined,
    "live view",
    "Quorvel hit an unexpected error in the live view. Your saved data is safe — try reopening.",
    "undefined",
  ],
])("shows the fallback for %s", (_name, thrown, label, paragraph, shown) => {
  bomb.throws = true;
  bomb.thrown = thrown;
  render(
    <ErrorBoundary label={label}>
      <Child />
    </ErrorBoundary>,
  );
  expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Something went wrong");
  expect(screen.getByText(/^Quorvel hit/).textContent).toBe(paragraph);
  expect(document.querySelector("pre")!.textContent).toBe(shown);
  expect(console.error).toHaveBeenCalledWith("Quorvel UI crashed:", thrown, expect.stringContaining("Child"));
});

it("Dismiss mounts the children afresh", () => {
  bomb.throws = true;
  bomb.thrown = new Error("once");
  render(
    <ErrorBoundary>
      <Child />
    </ErrorBoundary>,
  );
  bomb.throws = false;
  const before = rendered.mock.calls.length;
  fireEvent.click(screen.getByText("Dismiss"));
  expect(screen.getByText("content")).toBeTruthy();
  expect(rendered.mock.calls.length).toBeGreaterThan(before);
});

/** The contrast ratio of two colours written as rgb(r, g, b), as the accessibility guidelines define it. */
function contrast(a: string, b: string): number {
  const luminance = (color: string) => {
    const m = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(color);
    if (!m) throw new Error(`not an opaque colour: "${color}"`);
    const [r, g, bl] = m.slice(1).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

// The fallback's colours are its own, the same in the light and dark appearance.
it("Dismiss is readable on the fallback page", () => {
  bomb.throws = true;
  bomb.thrown = new Error("x");
  render(
    <ErrorBoundary>
      <Child />
    </ErrorBoundary>,
  );
  // The button draws its own face: the system's face is light grey, under the page's near-white text.
  const button = screen.getByRole("button", { name: "Dismiss" });
  expect(contrast(button.style.color, button.style.backgroundColor)).toBeGreaterThanOrEqual(4.5);
  const page = screen.getByRole("alert");
  expect(contrast(button.style.color, page.style.backgroundColor)).toBeGreaterThanOrEqual(4.5);
});
