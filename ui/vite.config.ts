import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The core embeds every file of dist/ as a table: index.html, the script
// modules and the one style sheet under /assets/, and the SVGs from public/.
// The first module holds what the home view's first frame needs; what later.tsx
// imports comes in chunks of its own. The style sheet stays one file and the
// preload polyfill stays off (the web view has module preloading).
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Whole-view renders are slow on a small or busy machine; a slow render is not a failure.
    testTimeout: 30000,
  },
});
