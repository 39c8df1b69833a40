import { describe, expect, it } from "vitest";
import { createStore, createSubscribers } from "./store";

describe("subscribers", () => {
  it("a round calls everyone who was there when it began, in order, whoever leaves or comes during it", () => {
    const { subscribe, notify } = createSubscribers<[number]>();
    const heard: string[] = [];
    let removeLast: () => void = () => {};
    subscribe((n) => {
      heard.push(`first ${n}`);
      removeLast();
      subscribe((m) => heard.push(`late ${m}`));
    });
    removeLast = subscribe((n) => heard.push(`last ${n}`));
    notify(1);
    expect(heard).toEqual(["first 1", "last 1"]);
    heard.length = 0;
    removeLast = () => {};
    notify(2);
    expect(heard).toEqual(["first 2", "late 2"]);
  });

  it("a removed subscriber hears nothing more, and removing it twice is harmless", () => {
    const { subscribe, notify } = createSubscribers();
    let calls = 0;
    const remove = subscribe(() => calls++);
    notify();
    remove();
    remove();
    notify();
    expect(calls).toBe(1);
  });
});

describe("store", () => {
  it("a new value is told once to every subscriber; the value it holds is told to nobody", () => {
    const initial = { n: 0 };
    const store = createStore(initial);
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.get().n));
    store.subscribe(() => seen.push(-store.get().n));
    store.set(initial);
    expect(seen).toEqual([]);
    store.set({ n: 1 });
    expect(seen).toEqual([1, -1]);
    expect(store.get()).toEqual({ n: 1 });
  });
});
