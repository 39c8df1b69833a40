// One line of a card: a label on the left, its value on the right.

import type { ReactNode } from "react";

interface Props {
  label: ReactNode;
  /** The value holds blocks (a meter): its box is a div, not a span. */
  block?: boolean;
  children?: ReactNode;
}

export function Row({ label, block = false, children }: Props) {
  const Value = block ? "div" : "span";
  return (
    <div className="row">
      <span className="row-label">{label}</span>
      <Value className="row-value">{children}</Value>
    </div>
  );
}
