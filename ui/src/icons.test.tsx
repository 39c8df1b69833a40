import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { Icon } from "./icons";

afterEach(cleanup);

const NAMES = [
  "camera",
  "chevronDown",
  "chevronRight",
  "eye",
  "eyeOff",
  "minus",
  "settings",
  "shield",
  "sparkles",
  "trash",
  "waveform",
  "x",
];

it.each(NAMES)("%s is a decorative line drawing in the current colour", (name) => {
  const { container } = render(<Icon name={name} size={20} />);
  const svg = container.querySelector("svg")!;
  expect(svg).not.toBeNull();
  expect(
    Object.fromEntries(
      [
        "viewBox",
        "fill",
        "stroke",
        "stroke-width",
        "stroke-linecap",
        "stroke-linejoin",
        "aria-hidden",
        "focusable",
        "width",
      ].map((a) => [a, svg.getAttribute(a)]),
    ),
  ).toEqual({
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": "1.9",
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    focusable: "false",
    width: "20",
  });
  expect(svg.children.length).toBeGreaterThan(0);
});

it.each(["", "toString", "Camera", "gear"])("%j draws nothing", (name) => {
  expect(render(<Icon name={name} />).container.innerHTML).toBe("");
});

it("is 16 pixels unless told otherwise", () => {
  expect(
    render(<Icon name="x" />)
      .container.querySelector("svg")!
      .getAttribute("height"),
  ).toBe("16");
});
