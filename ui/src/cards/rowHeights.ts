// The heights of a long list's rows, for drawing only the rows in sight: every
// row counts with an estimate until it has been laid out once, and offsets
// and the row at an offset are found in O(log n) (a Fenwick tree of the
// heights), so a list of 20,000 rows costs what one of 20 does.

export interface RowHeights {
  readonly length: number;
  /** Makes the list `length` rows long: rows added count with the estimate; a shorter list starts afresh. */
  resize(length: number): void;
  /** Records the laid-out height of row `i`; returns how much it differs from what was counted. */
  set(i: number, height: number): number;
  /** The top of row `i` (the sum of the heights before it); `offsetOf(length)` is the whole height. */
  offsetOf(i: number): number;
  /** The row that covers `offset` (clamped to the list; 0 for an empty one). */
  indexAt(offset: number): number;
}

export function createRowHeights(estimate: number): RowHeights {
  let length = 0;
  let heights = new Float64Array(16);
  // tree[k] (1-based) holds the sum of the heights of rows k − lowbit(k) … k − 1.
  let tree = new Float64Array(17);

  const add = (i: number, delta: number) => {
    for (let k = i + 1; k < tree.length; k += k & -k) tree[k]! += delta;
  };
  const rebuild = (capacity: number) => {
    const old = heights;
    heights = new Float64Array(capacity);
    heights.set(old.subarray(0, length));
    tree = new Float64Array(capacity + 1);
    // Rows past the end count 0, but the nodes above them also cover rows before it.
    for (let k = 1; k <= capacity; k++) {
      tree[k]! += heights[k - 1]!;
      const up = k + (k & -k);
      if (up <= capacity) tree[up]! += tree[k]!;
    }
  };

  return {
    get length() {
      return length;
    },
    resize(next) {
      if (next < length) {
        length = 0;
        heights.fill(0);
        tree.fill(0);
      }
      if (next > heights.length) rebuild(Math.max(next, heights.length * 2));
      for (; length < next; length++) {
        heights[length] = estimate;
        add(length, estimate);
      }
    },
    set(i, height) {
      const delta = height - heights[i]!;
      if (delta === 0) return 0;
      heights[i] = height;
      add(i, delta);
      return delta;
    },
    offsetOf(i) {
      let sum = 0;
      for (let k = Math.min(i, length); k > 0; k -= k & -k) sum += tree[k]!;
      return sum;
    },
    indexAt(offset) {
      // Descends the tree: the last row whose top is at or above `offset`.
      let at = 0;
      let rest = offset;
      for (let step = 1 << Math.floor(Math.log2(tree.length - 1)); step > 0; step >>= 1) {
        const next = at + step;
        if (next <= length && tree[next]! <= rest) {
          at = next;
          rest -= tree[next]!;
        }
      }
      return Math.max(0, Math.min(at, length - 1));
    },
  };
}
