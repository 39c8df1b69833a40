// What the page's stores are made of: the callbacks that follow a change, and a
// value that is replaced as a whole on every change, so that
// useSyncExternalStore sees a new value exactly when something changed.

import { useSyncExternalStore } from "react";

export interface Subscribers<A extends unknown[] = []> {
  /** Adds `fn`; the returned function removes it again. */
  subscribe(fn: (...args: A) => void): () => void;
  /** Calls every subscriber, in the order they came; one that leaves or comes during the round does not disturb it. */
  notify(...args: A): void;
}

export function createSubscribers<A extends unknown[] = []>(): Subscribers<A> {
  const subscribers = new Set<(...args: A) => void>();
  return {
    subscribe: (fn) => {
      subscribers.add(fn);
      return () => {
        subscribers.delete(fn);
      };
    },
    notify: (...args) => {
      for (const fn of [...subscribers]) fn(...args);
    },
  };
}

export interface Store<T> {
  get(): T;
  /** Replaces the value and tells every subscriber; the value it already holds changes nothing. */
  set(next: T): void;
  /** The callback runs after every change. */
  subscribe(fn: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const { subscribe, notify } = createSubscribers();
  return {
    get: () => value,
    set: (next) => {
      if (Object.is(next, value)) return;
      value = next;
      notify();
    },
    subscribe,
  };
}

/** The store's value, redrawing the caller on every change. */
export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get);
}
