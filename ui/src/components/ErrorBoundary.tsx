// Catches a rendering failure below it and shows a plain page in its place, so a
// fault in one view never leaves the window blank. Its look does not depend on
// the style sheet, which may be what failed.

import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** Names the guarded area in the fallback text. */
  label?: string;
  children?: ReactNode;
}

interface State {
  // Boxed, so that a thrown null or undefined still counts as a failure.
  caught: { error: unknown } | null;
}

function messageOf(error: unknown): string {
  if (typeof error === "object" && error !== null && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { caught: null };

  static getDerivedStateFromError(error: unknown): State {
    return { caught: { error } };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Quorvel UI crashed:", error, info.componentStack);
  }

  render(): ReactNode {
    const { caught } = this.state;
    if (caught === null) return this.props.children;
    return (
      <div
        role="alert"
        style={{
          minHeight: "100vh",
          padding: 24,
          boxSizing: "border-box",
          fontFamily: "system-ui, -apple-system, sans-serif",
          color: "#EDEDEF",
          background: "#050506",
        }}
      >
        <h2 style={{ margin: "0 0 8px" }}>Something went wrong</h2>
        <p style={{ color: "#8A8F98", margin: "0 0 16px" }}>
          Quorvel hit an unexpected error
          {this.props.label ? ` in the ${this.props.label}` : ""}. Your saved data is safe — try reopening.
        </p>
        <pre style={{ whiteSpace: "pre-wrap", fontSize: 12, color: "#ff8a8a" }}>{messageOf(caught.error)}</pre>
        {/* Drawn in full here: the system's button face is light, and the page's own text colour on it is not
            readable. The fallback is dark in both appearances. */}
        <button
          type="button"
          style={{
            marginTop: 12,
            padding: "7px 14px",
            font: "inherit",
            fontSize: 14,
            color: "#EDEDEF",
            background: "#26262b",
            border: "1px solid #4a4a52",
            borderRadius: 8,
            cursor: "pointer",
          }}
          onClick={() => this.setState({ caught: null })}
        >
          Dismiss
        </button>
      </div>
    );
  }
}
