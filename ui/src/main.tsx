import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { pauseAnimationsWhileHidden } from "./motion";
import { startTranscriptListener } from "./store/transcript";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

// The transcript outlives both views, so its listener belongs to the page.
void startTranscriptListener();
pauseAnimationsWhileHidden();

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
