import { expect, it } from "vitest";
import { createRowHeights } from "./rowHeights";

/** The same answers the slow way: a plain array of heights. */
function reference(heights: number[]) {
  const offsetOf = (i: number) => heights.slice(0, i).reduce((a, h) => a + h, 0);
  const indexAt = (offset: number) => {
    let i = 0;
    while (i < heights.length - 1 && offsetOf(i + 1) <= offset) i++;
    return i;
  };
  return { offsetOf, indexAt };
}

it("agrees with a plain list through growth past its capacity, measured rows and a restart", () => {
  const rows = createRowHeights(28);
  const plain: number[] = [];
  const check = () => {
    const ref = reference(plain);
    for (let i = 0; i <= plain.length; i++) expect(rows.offsetOf(i)).toBe(ref.offsetOf(i));
    const total = ref.offsetOf(plain.length);
    for (let offset = -5; offset <= total + 5; offset += 7) expect(rows.indexAt(offset)).toBe(ref.indexAt(offset));
  };
  // Grows 3, then past 16 and 32 (the capacity doubles and the tree is rebuilt), measuring some rows between.
  for (const [length, measured] of [
    [3, [[1, 50]]],
    [
      20,
      [
        [0, 30],
        [17, 80],
      ],
    ],
    [
      70,
      [
        [40, 18],
        [69, 100],
      ],
    ],
  ] as [number, [number, number][]][]) {
    rows.resize(length);
    while (plain.length < length) plain.push(28);
    for (const [i, h] of measured) {
      expect(rows.set(i, h)).toBe(h - plain[i]!);
      expect(rows.set(i, h)).toBe(0);
      plain[i] = h;
    }
    check();
  }
  // A shorter list (a cleared transcript) starts afresh with estimates only.
  rows.resize(5);
  plain.length = 0;
  plain.push(28, 28, 28, 28, 28);
  check();
  expect(rows.length).toBe(5);
});

it("an empty list has no height and answers row 0", () => {
  const rows = createRowHeights(28);
  expect(rows.offsetOf(0)).toBe(0);
  expect(rows.indexAt(100)).toBe(0);
});
