// The lint rules of the Node programs outside the page: the real-window tests and their stand-ins (tests/) and the
// tools of scripts/. `make lint` (scripts/lint) runs them with the ESLint of ui/node_modules, no warning allowed;
// the page keeps its own rules in ui/eslint.config.js.
import { createRequire } from "node:module";

// ESLint and its rule sets are installed once, for the page; this file borrows them from there.
const require = createRequire(new URL("./ui/package.json", import.meta.url));
const js = require("@eslint/js");

// What Node offers every module without an import.
const node = Object.fromEntries(
  [
    "AbortController",
    "AbortSignal",
    "Buffer",
    "URL",
    "URLSearchParams",
    "TextDecoder",
    "TextEncoder",
    "clearImmediate",
    "clearInterval",
    "clearTimeout",
    "console",
    "fetch",
    "performance",
    "process",
    "queueMicrotask",
    "setImmediate",
    "setInterval",
    "setTimeout",
    "structuredClone",
  ].map((name) => [name, "readonly"]),
);

export default [
  { ignores: ["ui/**", "core/**", "build*/**", "dist/**"] },
  {
    files: ["**/*.js", "**/*.mjs"],
    ...js.configs.recommended,
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: node },
  },
  {
    files: ["**/*.js", "**/*.mjs"],
    rules: {
      // A binding named with a leading underscore is unused on purpose, as in the page.
      "no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" },
      ],
    },
  },
];
