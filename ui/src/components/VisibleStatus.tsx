// Where this desktop cannot keep the window out of screen captures it is always
// visible to recordings and there is nothing to switch: each view says so with
// this status, never with a control (no button, no tab stop, no hover or pressed
// face). The caller gives its own look (`className`) and content.

import type { ReactNode } from "react";

interface Props {
  /** The view's own look for its visibility control; the status keeps its size and colours. */
  className: string;
  /** What the status says to assistive technology. */
  label: string;
  tip: string;
  tipSide?: "start" | "above";
  children: ReactNode;
}

export function VisibleStatus({ className, label, tip, tipSide, children }: Props) {
  return (
    <span
      className={`${className} visible-status`}
      role="status"
      aria-label={label}
      data-tip={tip}
      data-tip-side={tipSide}
    >
      {children}
    </span>
  );
}
