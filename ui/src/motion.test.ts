import { afterEach, describe, expect, it, vi } from "vitest";
import { pauseAnimationsWhileHidden } from "./motion";

describe("pauseAnimationsWhileHidden", () => {
  let state: DocumentVisibilityState = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
  const marked = () => document.documentElement.classList.contains("page-hidden");
  const become = (next: DocumentVisibilityState) => {
    state = next;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  afterEach(() => {
    state = "visible";
    document.documentElement.classList.remove("page-hidden");
  });

  it("follows the page's visibility from the start until it is stopped", () => {
    state = "hidden";
    const stop = pauseAnimationsWhileHidden();
    expect(marked()).toBe(true); // a page that starts hidden is marked at once
    become("visible");
    expect(marked()).toBe(false);
    become("hidden");
    expect(marked()).toBe(true);
    become("visible");
    stop();
    become("hidden");
    expect(marked()).toBe(false);
  });
});
