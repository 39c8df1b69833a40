import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { pauseAnimationsWhileHidden } from "./motion";
import { startTranscriptListener } from "./store/transcript";
import { loadTheRest } from "./later";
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

// The rest of the page loads once the first view has painted.
requestAnimationFrame(() => setTimeout(() => void loadTheRest(), 0));
