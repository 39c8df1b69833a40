import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import type { DeepgramState } from "../shell/commands";
import { ACTIONS } from "../actions";
import { resetShortcuts } from "../shortcuts";
import { createSessionStore, SessionStoreContext, type SessionStore } from "../store/session";
import { LiveView } from "./LiveView";

// Named stand-ins, so a test can tell which icon each place draws.
vi.mock("../icons", () => ({
  Icon: ({ name, size }: { name: string; size?: number }) => <svg data-icon={name} data-size={size ?? 16} />,
}));

let shell: FakeShell;
const EVERY_KEY = ACTIONS.flatMap((a) => a.shortcuts);
// The page's session record, as the page's root holds it: listening from before the view is shown.
let record: SessionStore;
let unlistenRecord: () => void;

beforeEach(() => {
  localStorage.clear();
  resetShortcuts({ available: true, working: EVERY_KEY });
  shell = installFakeShell();
  record = createSessionStore();
  unlistenRecord = record.listen();
  shell.reply("screen_protection_status", { overlay: true, main: false, demo: false });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  unlistenRecord();
  shell.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function show(props: { recording?: boolean; onOpenSettings?: () => void } = {}) {
  const view = render(
    <SessionStoreContext value={record}>
      <LiveView recording={props.recording ?? false} onOpenSettings={props.onOpenSettings ?? (() => {})} />
    </SessionStoreContext>,
  );
  await act(async () => {}); // listeners and the protection status settle
  return view;
}

/** Delivers an event from the core to the page, as the shell would. */
async function deliver(event: string, payload: unknown) {
  await act(async () => shell.emit(event, payload));
}

const q = (selector: string) => document.querySelector(selector);
const all = (selector: string) => [...document.querySelectorAll(selector)];
const texts = (selector: string) => all(selector).map((e) => e.textContent);
const section = (key: string) => q(`[data-section="${key}"]`);

describe("the waiting panel", () => {
  it("is all the scroll area shows at first, with no clear button, footer or end button", async () => {
    await show();
    expect(q(".overlay-scroll")?.children).toHaveLength(1);
    expect(q(".overlay-waiting .overlay-empty-title")?.textContent).toBe("Listening for openings");
    expect(screen.queryByLabelText("Clear history")).toBeNull();
    expect(q(".overlay-footer")).toBeNull();
    expect(q(".overlay-end-session")).toBeNull();
    expect(q(".rec-dot")).toBeNull();
  });

  it("while recording the title has the dot and the end button ends the session with its recap", async () => {
    shell.reply("stop_mic", null);
    shell.reply("stop_system_audio", null);
    shell.reply("backend_session_end", null);
    await Promise.resolve();
    shell.emit("recording-state", { source: "mic", state: "on" });
    await show({ recording: true });
    expect(q(".overlay-title .rec-dot")?.getAttribute("data-tip")).toBe("Recording");
    const end = screen.getByText("End session");
    expect(end.getAttribute("data-tip")).toBe("Stop recording and end the session");
    await act(async () => fireEvent.click(end));
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "screen_protection_status",
      "stop_mic",
      "stop_system_audio",
      "backend_session_end",
    ]);
  });
});

describe("the line about the capture", () => {
  const line = () => q(".overlay-capture-line")?.textContent ?? null;

  it("names a source that went off, and a microphone that hears nothing for 20 s while levels come", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date", "setInterval", "clearInterval"] });
    await Promise.resolve();
    shell.emit("recording-state", { source: "mic", state: "on" });
    shell.emit("recording-state", { source: "system", state: "on" });
    await show({ recording: true });
    expect(line()).toBeNull();

    // The live view shows no levels; with none coming it claims nothing of the microphone.
    await act(() => vi.advanceTimersByTimeAsync(25_000));
    expect(line()).toBeNull();

    // Muted at the source while something shows the levels: they keep coming, all of them silent.
    shell.reply("set_levels_wanted", null);
    const meters = record.wantLevels();
    // The record checks every 3 s: the first check past 20 s of silence from the want.
    for (let t = 0; t < 24_000; t += 1_000) {
      await deliver("audio-level", { levels: [{ rms: 0, source: "mic", sample_rate: 48000 }] });
      await act(() => vi.advanceTimersByTimeAsync(1_000));
    }
    expect(line()).toBe("Microphone silent — no sound has reached it for 20 s");

    await deliver("audio-error", { message: "microphone stopped: the device is gone", source: "mic" });
    await deliver("recording-state", { source: "mic", state: "off" });
    expect(line()).toBe("Microphone off — microphone stopped: the device is gone");
    expect(screen.getByText("End session")).toBeTruthy();
    meters();
  });
});

describe("nudge lists", () => {
  it("shows numbered items, newest first, with counts, ages and the update time", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date", "setInterval", "clearInterval"] });
    await show();
    await deliver("nudges-updated", {
      ask: ["Ask about the budget", "Who signs off?"],
      clarify: [],
      next_steps: ["Send the deck"],
      answers: [{ q: "When do we launch?", a: "In May." }],
    });
    expect(q(".overlay-waiting")).toBeNull();
    expect(all(".overlay-section").map((s) => s.getAttribute("data-section"))).toEqual([
      "answers",
      "ask",
      "next_steps",
    ]);
    expect(section("ask")?.querySelector(".overlay-section-toggle")?.textContent).toBe("Ask (2)");
    expect(texts('[data-section="ask"] .bullet-index')).toEqual(["1.", "2."]);
    expect(texts('[data-section="ask"] .bullet-text')).toEqual(["Ask about the budget", "Who signs off?"]);
    expect(all('[data-section="ask"] li').map((li) => li.className)).toEqual(["fresh", ""]);
    expect(texts('[data-section="answers"] .answer-q')).toEqual(["Q: When do we launch?"]);
    expect(texts('[data-section="answers"] .answer-a')).toEqual(["A: In May."]);
    expect(texts(".bullet-age")).toEqual(["just now", "just now", "just now", "just now"]);
    expect(q(".overlay-updated")?.textContent).toBe("updated 0s ago");

    await act(async () => vi.advanceTimersByTime(3000));
    expect(q(".overlay-updated")?.textContent).toBe("updated 3s ago");
    expect(texts('[data-section="ask"] .bullet-age')).toEqual(["3s ago", "3s ago"]);

    await act(async () => vi.advanceTimersByTime(60_000));
    await deliver("nudges-updated", { ask: ["ask about the budget!"], clarify: [], next_steps: [], answers: [] });
    expect(texts('[data-section="ask"] .bullet-text')).toEqual(["ask about the budget!", "Who signs off?"]);
    expect(texts('[data-section="ask"] .bullet-age')).toEqual(["just now", "1m ago"]);
    expect(q(".overlay-updated")?.textContent).toBe("updated 0s ago");
  });

  it("a reply with missing lists and markup is merged and drawn as plain text", async () => {
    await show();
    await deliver("nudges-updated", { clarify: ["<img src=x onerror=alert(1)> & <b>bold</b>"] });
    const text = q('[data-section="clarify"] .bullet-text');
    expect(text?.textContent).toBe("<img src=x onerror=alert(1)> & <b>bold</b>");
    expect(text?.children).toHaveLength(0);
    expect(q(".overlay-scroll img, .overlay-scroll b")).toBeNull();
  });

  it("clear empties the lists and the screen, and the waiting panel returns", async () => {
    await show();
    await deliver("nudges-updated", { ask: ["A"], clarify: [], next_steps: [], answers: [] });
    await deliver("screen-analysis-error", { message: "boom" });
    fireEvent.click(screen.getByLabelText("Clear history"));
    expect(q(".overlay-waiting")).not.toBeNull();
    expect(q(".overlay-footer")).toBeNull();
    expect(screen.queryByLabelText("Clear history")).toBeNull();
  });

  it("collapsing a section hides its list and remembers it across views", async () => {
    const view = await show();
    await deliver("nudges-updated", { ask: ["A"], clarify: ["C"], next_steps: [], answers: [] });
    const toggle = section("ask")!.querySelector(".overlay-section-toggle")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(section("ask")?.querySelector("ol")).toBeNull();
    expect(toggle.textContent).toBe("Ask (1)");
    expect(JSON.parse(localStorage.getItem("quorvelai.collapsed_sections")!)).toEqual({ ask: true });
    fireEvent.click(section("clarify")!.querySelector(".overlay-section-toggle")!);
    expect(JSON.parse(localStorage.getItem("quorvelai.collapsed_sections")!)).toEqual({ ask: true, clarify: true });

    view.unmount();
    await show();
    await deliver("nudges-updated", { ask: ["A"], clarify: [], next_steps: ["N"], answers: [] });
    expect(section("ask")?.querySelector("ol")).toBeNull();
    expect(section("next_steps")?.querySelector("ol")).not.toBeNull();
  });

  it.each(["not json", "null", "[true]", '"text"'])(
    "an unreadable collapsed map %j starts every section expanded",
    async (stored) => {
      localStorage.setItem("quorvelai.collapsed_sections", stored);
      await show();
      await deliver("nudges-updated", { ask: ["A"], clarify: [], next_steps: [], answers: [] });
      expect(section("ask")?.querySelector("ol")).not.toBeNull();
    },
  );
});

describe("the screen section", () => {
  it("goes loading, then done with prose and code blocks drawn as text", async () => {
    await show();
    await deliver("screen-analysis-pending", { startedAt: 5 });
    expect(q(".overlay-screen .overlay-empty")?.textContent).toBe("Capturing + analyzing…");
    const capture = screen.getByLabelText("Capture screen") as HTMLButtonElement;
    expect(capture.disabled).toBe(true);
    expect(capture.querySelector(".overlay-spinner")?.getAttribute("aria-hidden")).toBe("true");
    expect(q(".overlay-waiting")).toBeNull();

    await deliver("screen-analysis-done", {
      subject: "<i>Query</i> editor",
      answer: "The query:\n```sql\nSELECT '<b>' FROM t;\n```\n<script>x</script>\n```\nplain\n```\n```js\nunclosed",
    });
    expect(capture.disabled).toBe(false);
    expect(q(".screen-subject")?.textContent).toBe("<i>Query</i> editor");
    const parts = all(".screen-answer > *").map((e) => [
      e.tagName,
      e.className,
      e.getAttribute("data-lang"),
      e.textContent,
    ]);
    expect(parts).toEqual([
      ["P", "screen-prose", null, "The query:\n"],
      ["PRE", "screen-code", "sql", "SELECT '<b>' FROM t;\n"],
      ["P", "screen-prose", null, "\n<script>x</script>\n"],
      ["PRE", "screen-code", "code", "plain\n"],
      ["P", "screen-prose", null, "\n```js\nunclosed"],
    ]);
    expect(q(".screen-answer script, .screen-answer b, .screen-subject i")).toBeNull();
  });

  it.each([
    ["NO_ACTIVE_SESSION", "Start a session first, then capture the screen."],
    ["vision 500 Internal Server Error: x", "vision 500 Internal Server Error: x"],
  ])("an error %j reads %j", async (message, shown) => {
    await show();
    await deliver("screen-analysis-error", { message });
    expect(q(".overlay-empty.overlay-empty-left.overlay-error")?.textContent).toBe(shown);
  });

  it("with only a done analysis the clear button shows, and dismiss brings back the waiting panel", async () => {
    await show();
    await deliver("screen-analysis-done", { subject: "S", answer: "A" });
    expect(q(".overlay-waiting")).toBeNull();
    expect(screen.getByLabelText("Clear history")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(q(".overlay-screen")).toBeNull();
    expect(q(".overlay-waiting")).not.toBeNull();
  });

  it("the capture button announces pending and done, and the view follows its own events", async () => {
    vi.spyOn(Date, "now").mockReturnValue(42);
    localStorage.setItem("quorvelai.profile", "Designer");
    localStorage.setItem("quorvelai.meeting_type", "1on1");
    shell.reply("capture_and_analyze_screen", { subject: "Figma", answer: "A frame" });
    await show();
    await act(async () => fireEvent.click(screen.getByLabelText("Capture screen")));
    expect(shell.callsTo("capture_and_analyze_screen")[0]?.args).toEqual({
      profile: "Designer",
      hint: "meeting mode: 1on1",
    });
    expect(shell.emitted).toEqual([
      { event: "screen-analysis-pending", payload: { startedAt: 42 } },
      { event: "screen-analysis-done", payload: { subject: "Figma", answer: "A frame" } },
    ]);
    expect(q(".screen-subject")?.textContent).toBe("Figma");
  });

  it("a failed capture becomes the error event", async () => {
    shell.fail("capture_and_analyze_screen", "no_active_session");
    await show();
    await act(async () => fireEvent.click(screen.getByLabelText("Capture screen")));
    expect(shell.emitted.at(-1)).toEqual({ event: "screen-analysis-error", payload: { message: "no_active_session" } });
    expect(q(".overlay-error")?.textContent).toBe("Start a session first, then capture the screen.");
  });
});

describe("the header", () => {
  it("lists the buttons of the table in order", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    await show();
    await deliver("nudges-updated", { ask: ["A"], clarify: [], next_steps: [], answers: [] });
    const buttons = all(".overlay-header-actions > button").map((b) => [
      b.className,
      b.getAttribute("data-tip"),
      b.getAttribute("aria-label"),
      b.querySelector("svg")?.getAttribute("data-icon"),
      b.querySelector("svg")?.getAttribute("data-size"),
    ]);
    expect(buttons).toEqual([
      [
        "overlay-close overlay-visibility",
        "Invisible in screen recordings — click to make visible (demo)",
        "Make visible to recordings",
        "eyeOff",
        "20",
      ],
      ["overlay-close", "Generate a question + answer now (F14 · ⌥G · ⌘⇧G)", "Generate now", "sparkles", "20"],
      [
        "overlay-close overlay-capture-btn",
        "Capture screen + analyze (F13 · ⌥X · ⌘⇧X)",
        "Capture screen",
        "camera",
        "20",
      ],
      ["overlay-close", "Clear nudge history", "Clear history", "trash", "20"],
      ["overlay-close", "Settings & sessions", "Settings", "settings", "20"],
      ["overlay-close", "Hide overlay (⌘⇧/ brings it back)", "Hide overlay", "minus", "20"],
      ["overlay-close overlay-quit", "Quit Quorvel", "Quit", "x", "20"],
    ]);
    expect(q(".overlay-title-mark svg")?.getAttribute("data-icon")).toBe("waveform");
    expect(q(".overlay-header")?.textContent).toBe("Quorvel AI");
  });

  it("away from a Mac the tooltips name the Ctrl and Alt keys", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    await show();
    expect(
      ["Generate now", "Capture screen", "Hide overlay"].map((l) => screen.getByLabelText(l).getAttribute("data-tip")),
    ).toEqual([
      "Generate a question + answer now (F14 · Alt+G · Ctrl+Shift+G)",
      "Capture screen + analyze (F13 · Alt+X · Ctrl+Shift+X)",
      "Hide overlay (Ctrl+Shift+/ brings it back)",
    ]);
  });

  it.each([
    [
      "a keyboard without F13 and F14",
      EVERY_KEY.filter((k) => k !== "F13" && k !== "F14"),
      [
        "Generate a question + answer now (Alt+G · Ctrl+Shift+G)",
        "Capture screen + analyze (Alt+X · Ctrl+Shift+X)",
        "Hide overlay (Ctrl+Shift+/ brings it back)",
      ],
      "Alt+X analyzes the shared screen when you need visual context.",
    ],
    [
      "a desktop without global shortcuts",
      [],
      ["Generate a question + answer now", "Capture screen + analyze", "Hide overlay"],
      "The camera button analyzes the shared screen when you need visual context.",
    ],
  ])("on %s the tips and the hint name only the keys that work", async (_case, working, tips, hint) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    resetShortcuts({ available: working.length > 0, working });
    await show();
    expect(
      ["Generate now", "Capture screen", "Hide overlay"].map((l) => screen.getByLabelText(l).getAttribute("data-tip")),
    ).toEqual(tips);
    expect(q(".overlay-empty-hint")?.textContent).toBe(hint);
  });

  it("names a key once its registration comes through", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    resetShortcuts();
    await show();
    expect(screen.getByLabelText("Capture screen").getAttribute("data-tip")).toBe("Capture screen + analyze");
    act(() => resetShortcuts({ available: true, working: ["Alt+X"] }));
    expect(screen.getByLabelText("Capture screen").getAttribute("data-tip")).toBe("Capture screen + analyze (Alt+X)");
    expect(q(".overlay-empty-hint")?.textContent).toBe(
      "Alt+X analyzes the shared screen when you need visual context.",
    );
  });

  it("the demo button asks for the opposite and changes only on screen-protection", async () => {
    shell.reply("screen_protection_status", { overlay: false, main: false, demo: true });
    shell.reply("set_demo_visibility", null);
    await show();
    const button = screen.getByLabelText("Make invisible to recordings");
    expect(button.className).toBe("overlay-close overlay-visibility warn");
    expect(button.getAttribute("data-tip")).toBe("Visible in screen recordings — click to make invisible");
    await act(async () => fireEvent.click(button));
    expect(shell.callsTo("set_demo_visibility")[0]?.args).toEqual({ visible: false });
    expect(button.className).toContain("warn");
    await deliver("screen-protection", { overlay: true, main: false, demo: false });
    expect(button.className).toBe("overlay-close overlay-visibility");
    expect(button.getAttribute("aria-label")).toBe("Make visible to recordings");
  });

  it("where this desktop cannot hide windows, a status says the window is visible, and nothing offers a switch", async () => {
    shell.reply("screen_protection_status", { overlay: false, main: false, demo: false, unavailable: true });
    shell.reply("set_demo_visibility", null);
    await show();
    const button = screen.getByRole("status", { name: "Visible to recordings" });
    // Not a control: no button, no tab stop, nothing that looks pressable.
    expect(button.tagName).not.toBe("BUTTON");
    expect(button.tabIndex).toBe(-1);
    expect(screen.queryByRole("button", { name: /recordings/ })).toBeNull();
    expect(button.className).toBe("overlay-close overlay-visibility warn visible-status");
    expect(button.getAttribute("data-tip")).toBe(
      "Visible in screen recordings — this desktop cannot hide windows from screen shares",
    );
    expect(button.querySelector("svg")?.getAttribute("data-icon")).toBe("eye");
    const titles = all("[data-tip]")
      .map((e) => e.getAttribute("data-tip"))
      .join("\n");
    expect(`${document.body.textContent}\n${titles}`).not.toMatch(/invisible|macOS/i);
    await act(async () => fireEvent.click(button));
    expect(shell.callsTo("set_demo_visibility")).toEqual([]);
  });

  it("a refused demo switch only writes its console line", async () => {
    shell.fail("set_demo_visibility", "set_content_protected(false): no window");
    await show();
    await act(async () => fireEvent.click(screen.getByLabelText("Make visible to recordings")));
    expect(console.error).toHaveBeenCalledWith(
      "set_demo_visibility failed:",
      "set_content_protected(false): no window",
    );
    expect(screen.getByLabelText("Make visible to recordings").className).not.toContain("warn");
  });

  it("a failed protection status leaves the demo flag off", async () => {
    shell.fail("screen_protection_status", "boom");
    await show();
    expect(screen.getByLabelText("Make visible to recordings")).toBeTruthy();
  });

  it("generate, settings, hide and quit do what their buttons say", async () => {
    const onOpenSettings = vi.fn();
    shell.reply("plugin:window|hide", null);
    shell.reply("quit_app", null);
    await show({ onOpenSettings });
    await act(async () => fireEvent.click(screen.getByLabelText("Generate now")));
    expect(shell.emitted).toEqual([{ event: "force-nudge-now", payload: {} }]);
    fireEvent.click(screen.getByLabelText("Settings"));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(screen.getByLabelText("Hide overlay")));
    await act(async () => fireEvent.click(screen.getByLabelText("Quit")));
    expect(shell.calls.slice(1).map((c) => c.cmd)).toEqual(["plugin:window|hide", "quit_app"]);
  });

  it("the header and its title are the window's drag region", async () => {
    await show();
    expect(q(".overlay-header")?.hasAttribute("data-shell-drag-region")).toBe(true);
    expect(q(".overlay-title")?.hasAttribute("data-shell-drag-region")).toBe(true);
  });
});

describe("the line while transcription is down", () => {
  const report = (state: DeepgramState["state"], message: string | null = null): DeepgramState => ({ state, message });
  const refused = report("error", "deepgram connect failed: HTTP error: 401 Unauthorized");
  const REFUSED_LINE = "Transcription interrupted — refused (401 Unauthorized), retrying…";
  const RECONNECTING_LINE = "Transcription interrupted — reconnecting…";
  // At a time in ms: a report from the core, "show" to render the view, or the line expected then (null: none).
  type Step = [number, DeepgramState | "show"] | [number, "line", string | null];

  beforeEach(async () => {
    vi.useFakeTimers({ now: 1_000_000 });
  });

  it.each<[string, Step[]]>([
    [
      "refused reconnects after a close: the status, once the link has been down for 3 s",
      [
        [0, "show"],
        [0, report("connecting")],
        [300, report("open")],
        [20_000, report("closed", "Session ended: remote close")],
        [20_000, report("reconnecting")],
        [21_000, report("connecting")],
        [21_010, refused],
        [21_010, report("reconnecting")],
        [22_999, "line", null],
        [23_000, "line", REFUSED_LINE],
        [23_010, report("connecting")],
        [23_020, refused],
        [40_000, "line", REFUSED_LINE],
      ],
    ],
    [
      "a reconnect within the grace shows nothing",
      [
        [0, "show"],
        [0, report("open")],
        [1000, report("closed", "Session ended: stream ended")],
        [1000, report("reconnecting")],
        [1999, "line", null],
        [2000, report("connecting")],
        [2100, report("open")],
        [60_000, "line", null],
      ],
    ],
    [
      "the line goes when the link opens, and a later outage starts its own grace",
      [
        [0, "show"],
        [0, report("open")],
        [1000, report("closed", "Session ended: remote close")],
        [1000, report("reconnecting")],
        [4000, "line", RECONNECTING_LINE],
        [9000, report("connecting")],
        [9100, report("open")],
        [9100, "line", null],
        [10_000, report("closed", "Session ended: remote close")],
        [12_999, "line", null],
        [13_000, "line", RECONNECTING_LINE],
      ],
    ],
    [
      "an upgrade that gets no answer, begun before the view was shown",
      [
        [0, report("connecting")],
        [500, "show"],
        [2999, "line", null],
        [3000, "line", RECONNECTING_LINE],
        [10_000, report("error", "deepgram connect failed: timed out after 10 s")],
        [10_000, "line", "Transcription interrupted — no answer from the speech service, retrying…"],
      ],
    ],
    [
      "any other failure is named as the core words it",
      [
        [0, "show"],
        [0, report("error", "deepgram connect failed: Connection refused")],
        [3000, "line", "Transcription interrupted — deepgram connect failed: Connection refused, retrying…"],
      ],
    ],
    [
      "the end of the session takes it away",
      [
        [0, "show"],
        [0, refused],
        [5000, "line", REFUSED_LINE],
        [6000, report("idle")],
        [6000, "line", null],
        [60_000, "line", null],
      ],
    ],
  ])("%s", async (_name, steps) => {
    const start = Date.now();
    for (const step of steps) {
      await act(async () => vi.advanceTimersByTimeAsync(step[0] - (Date.now() - start)));
      if (step[1] === "show") await show({ recording: true });
      else if (step[1] === "line") expect(q(".overlay-link-down")?.textContent ?? null).toBe(step[2]);
      else await deliver("deepgram-state", step[1]);
    }
    expect(all(".overlay-link-down").length).toBeLessThanOrEqual(1);
  });
});

it("makes the page body transparent while shown and restores it afterwards", async () => {
  document.body.style.background = "";
  const view = await show();
  expect(document.body.style.background).toBe("transparent");
  expect(document.body.style.margin).toBe("0px");
  view.unmount();
  expect(document.body.style.background).toBe("");
  expect(document.body.style.margin).toBe("");
});

it("stops listening when it goes away", async () => {
  const view = await show();
  view.unmount();
  for (const e of [
    "nudges-updated",
    "screen-analysis-pending",
    "screen-analysis-done",
    "screen-analysis-error",
    "screen-protection",
  ]) {
    expect(shell.listenerCount(e)).toBe(0);
  }
});
