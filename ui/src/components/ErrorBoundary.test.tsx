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
