import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The core embeds dist/ as a fixed table: index.html, one script module and one
// style sheet under /assets/, and the SVGs from public/. Anything that would add
// a file (chunks, preload polyfill, split or inlined CSS) stays switched off.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Whole-view renders are slow on a small or busy machine; a slow render is not a failure.
    testTimeout: 30000,
  },
});
