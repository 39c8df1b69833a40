import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import { scriptHomeShell } from "../test/homeShell";
import { ACTIONS } from "../actions";
import { resetShortcuts } from "../shortcuts";
import { createSessionStore, SessionStoreContext } from "../store/session";
import { HomeView, osText } from "./HomeView";

// Each case mounts whole views; on a loaded machine that takes longer than the default allows.
vi.setConfig({ testTimeout: 30_000 });

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  resetShortcuts({ available: true, working: ACTIONS.flatMap((a) => a.shortcuts) });
  shell = installFakeShell({ windowLabel: "overlay" });
  scriptHomeShell(shell);
});
afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.restoreAllMocks();
});

/** The home view under the page's session record; `recording`: the core has reported a capture on. */
async function mount(props: { recording?: boolean; onGoLive?: () => void } = {}) {
  const record = createSessionStore();
  record.listen();
  await Promise.resolve();
  if (props.recording) shell.emit("recording-state", { source: "mic", state: "on" });
  const view = render(
    <SessionStoreContext value={record}>
      <HomeView recording={props.recording ?? false} onGoLive={props.onGoLive ?? (() => {})} />
    </SessionStoreContext>,
  );
  await act(async () => {});
  return view;
}
const protection = (overlay: boolean, demo: boolean) =>
  act(async () => shell.emit("screen-protection", { overlay, main: false, demo }));
const chip = () => document.querySelector<HTMLElement>(".visibility-chip")!;
const alerts = () => [...document.querySelectorAll(".alert-card")].map((a) => a.className);

describe("mount actions", () => {
  it("resets the body, asks the versions, registers the device and asks the protection status", async () => {
    document.body.style.background = "transparent";
    document.body.style.margin = "0";
    await mount();
    expect(document.body.style.background).toBe("");
    expect(document.body.style.margin).toBe("");
    expect(
      shell.calls.map((c) => c.cmd).filter((c) => !c.includes("audio_devices") && !c.startsWith("plugin:global")),
    ).toEqual([
      // The capture card's meters want levels while the home view shows them.
      "set_levels_wanted",
      "plugin:app|version",
      "plugin:app|shell_version",
      "plugin:app|shell_version",
      "backend_register",
      "screen_protection_status",
    ]);
    expect(shell.listenerCount("screen-protection")).toBe(1);
    cleanup();
    expect(shell.listenerCount("screen-protection")).toBe(0);
  });

  it("the footer shows the versions and the system", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15",
    );
    await mount();
    expect(screen.getByText(/^v/).textContent).toBe("v0.3.0 · quorvel-shell 1.2.3 · macOS 10.15.7");
  });

  it("failed version queries read as error", async () => {
    shell.fail("plugin:app|version", "nope");
    shell.fail("plugin:app|shell_version", "nope");
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    await mount();
    expect(screen.getByText(/^v/).textContent).toBe("verror · error · Linux x86_64");
  });
});

describe("osText", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit", "MacIntel", "macOS 10.15.7"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14.4) AppleWebKit", "MacIntel", "macOS 14.4"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7_1)", "MacIntel", "macOS 10.15.7"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 11)", "MacIntel", "MacIntel"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", "Linux x86_64"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "", "unknown"],
  ])("%s on %j → %s", (ua, platform, text) => expect(osText(ua, platform)).toBe(text));
});

describe("visibility chip and alerts", () => {
  // status reply (or a failure), then the chip text, its warning form, and the alert shown
  it.each([
    ["protected", { overlay: true, main: false, demo: false }, "Invisible in recordings", false, []],
    [
      "protection off",
      { overlay: false, main: false, demo: false },
      "Invisible in recordings",
      false,
      ["card alert-card alert-danger"],
    ],
    [
      "demo on",
      { overlay: false, main: false, demo: true },
      "Visible in recordings",
      true,
      ["card alert-card alert-accent"],
    ],
    ["status unknown", null, "Invisible in recordings", false, []],
  ])("%s", async (_name, status, text, warn, shown) => {
    if (status) shell.reply("screen_protection_status", status);
    else shell.fail("screen_protection_status", "state not managed");
    await mount();
    expect(chip().textContent).toBe(text);
    expect(chip().classList.contains("warn")).toBe(warn);
    expect(alerts()).toEqual(shown);
  });

  it("texts and tooltips of both forms", async () => {
    await mount();
    expect(chip().dataset.tip).toBe(
      "Quorvel is invisible in screen shares and recordings. Click to make it visible (for filming demos).",
    );
    await protection(false, false);
    expect(document.querySelector(".alert-danger")!.textContent).toBe(
      "Screen-capture protection is OFF. The private overlay could appear in a screen-share, so it will stay hidden until this is fixed. Restart Quorvel; update macOS if it persists.",
    );
    await protection(false, true);
    expect(chip().dataset.tip).toBe("Quorvel is visible in screen recordings. Click to make it invisible.");
    expect(document.querySelector(".alert-accent .note")!.textContent).toBe(
      "Quorvel is visible in screen recordings. Anyone you screen-share with can see your cues. Make it invisible before any real meeting — resets to invisible on restart.",
    );
    expect(chip().querySelectorAll("svg").length).toBe(2);
  });

  it("the chip asks for the opposite and waits for the core's event to change", async () => {
    shell.reply("set_demo_visibility", null);
    await mount();
    fireEvent.click(chip());
    await act(async () => {});
    expect(shell.callsTo("set_demo_visibility").map((c) => c.args)).toEqual([{ visible: true }]);
    expect(chip().textContent).toBe("Invisible in recordings");
    await protection(false, true);
    fireEvent.click(screen.getByText("Make invisible"));
    fireEvent.click(chip());
    expect(shell.callsTo("set_demo_visibility").map((c) => c.args)).toEqual([
      { visible: true },
      { visible: false },
      { visible: false },
    ]);
    await protection(true, false);
    expect(alerts()).toEqual([]);
  });

  it("a refused switch is written to the console and the chip stays", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("set_demo_visibility", "set_content_protected(false): no window");
    await mount();
    fireEvent.click(chip());
    await act(async () => {});
    expect(error).toHaveBeenCalledWith("set_demo_visibility failed:", "set_content_protected(false): no window");
    expect(chip().textContent).toBe("Invisible in recordings");
  });
});

describe("where this desktop cannot hide windows from captures", () => {
  const UNAVAILABLE = { overlay: false, main: false, demo: false, unavailable: true };
  /** Every text and tooltip the view shows, the fold-out open. */
  function everythingShown(): string {
    const titles = [...document.querySelectorAll<HTMLElement>("[data-tip]")].map((e) => e.dataset.tip);
    return [document.body.textContent, ...titles].join("\n");
  }

  it.each([
    ["demo off", false],
    ["demo on", true],
  ])("with %s nothing claims invisibility or names macOS, and a status, not a switch, says so", async (_case, demo) => {
    shell.reply("screen_protection_status", { ...UNAVAILABLE, demo });
    shell.reply("set_demo_visibility", null);
    await mount();
    fireEvent.click(screen.getByText("▸ Settings & history"));
    expect(everythingShown()).not.toMatch(/invisible|hidden from|stay hidden|macOS/i);

    // Not a control: no button, no tab stop, nothing that looks pressable.
    expect(screen.getByRole("status", { name: "Visible in recordings" })).toBe(chip());
    expect(chip().tagName).not.toBe("BUTTON");
    expect(chip().tabIndex).toBe(-1);
    expect(screen.queryByRole("button", { name: /recordings/ })).toBeNull();
    expect(chip().className).toBe("visibility-chip warn visible-status");
    expect(chip().textContent).toBe("Visible in recordings");
    expect(chip().classList.contains("warn")).toBe(true);
    expect(chip().dataset.tip).toBe(
      "This desktop cannot hide windows from screen shares: Quorvel is visible in screen shares, screenshots and recordings.",
    );
    expect(alerts()).toEqual(["card alert-card alert-danger"]);
    expect(document.querySelector(".alert-danger")!.textContent).toBe(
      "Quorvel is visible in screen shares and recordings. This desktop cannot hide windows from screen capture, so anyone who sees your shared screen sees your cues. Share a single window, not the whole screen, in real meetings.",
    );
    expect(document.querySelectorAll(".tutorial-list li")[2]!.textContent).toBe(
      "Mind your screen share — Quorvel never joins the call, but this desktop cannot hide it from screen-shares: whoever sees your shared screen sees the overlay.",
    );
    fireEvent.click(chip());
    await act(async () => {});
    expect(shell.callsTo("set_demo_visibility")).toEqual([]);
  });

  it("the capture card's consent notice is told too", async () => {
    shell.reply("screen_protection_status", UNAVAILABLE);
    shell.reply("enumerate_audio_devices", [{ id: "mic", name: "Mic", is_default: true }]);
    await mount();
    fireEvent.click(screen.getByText("Start session"));
    await act(async () => {});
    expect(screen.getByRole("heading", { name: "Before you record" })).toBeTruthy();
    expect(everythingShown()).not.toMatch(/invisible|hidden from|stay hidden|macOS/i);
  });

  it("follows the event: a status saying protection is not available changes every text", async () => {
    await mount();
    expect(chip().textContent).toBe("Invisible in recordings");
    await act(async () => shell.emit("screen-protection", UNAVAILABLE));
    expect(chip().textContent).toBe("Visible in recordings");
    expect(everythingShown()).not.toMatch(/invisible|macOS/i);
  });
});

const onPlatform = (platform: string) => vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);

describe("tutorial", () => {
  it("shows on a fresh install; Got it hides it for good", async () => {
    onPlatform("MacIntel");
    await mount();
    expect(screen.getByText("How Quorvel works")).toBeTruthy();
    const items = [...document.querySelectorAll(".tutorial-list li")].map((li) => li.textContent);
    expect(items).toEqual([
      "Start a session — pick a meeting type below. Quorvel listens to your mic and call audio locally.",
      "Get live cues — the overlay shows what to Ask, what to Clarify, and Next steps while you talk. Press ✨ for an instant suggestion, 📷 to analyze what's on screen.",
      "Stay invisible — Quorvel never joins the call and is hidden from screen-shares by default. The chip above switches visibility for filming demos.",
      "End session — you get an automatic summary: decisions, open questions, action items, and a follow-up draft. The full per-speaker transcript appears below it.",
      'Keep or forget — nothing is saved unless you turn on "Save transcripts" (Settings) or save a single session from the Transcript card. Export as .txt, .md, or .json.',
      "Shortcuts — ⌘⇧/ toggle overlay · ⌘⇧. panic stop.",
    ]);
    fireEvent.click(screen.getByText("Got it"));
    expect(screen.queryByText("How Quorvel works")).toBeNull();
    expect(localStorage.getItem("quorvelai.tutorial_dismissed")).toBe("true");
    cleanup();
    await mount();
    expect(screen.queryByText("How Quorvel works")).toBeNull();
  });

  it.each([
    ["MacIntel", "Shortcuts — ⌘⇧/ toggle overlay · ⌘⇧. panic stop."],
    ["Linux x86_64", "Shortcuts — Ctrl+Shift+/ toggle overlay · Ctrl+Shift+. panic stop."],
  ])("on %s names the shortcuts in that platform's keys", async (platform, line) => {
    onPlatform(platform);
    await mount();
    expect(document.querySelectorAll(".tutorial-list li")[5]!.textContent).toBe(line);
  });

  it.each([
    [
      "the toggle key taken",
      { available: true, working: ["CmdOrCtrl+Shift+."] },
      "Shortcuts — Ctrl+Shift+. panic stop.",
    ],
    [
      "no global shortcuts on this desktop",
      { available: false, working: [] },
      "Shortcuts — Global shortcuts are not available on this desktop — use the buttons in the window.",
    ],
  ])("with %s names only the keys that work", async (_case, state, line) => {
    onPlatform("Linux x86_64");
    resetShortcuts(state);
    await mount();
    expect(document.querySelectorAll(".tutorial-list li")[5]!.textContent).toBe(line);
    fireEvent.click(screen.getByText("▸ Settings & history"));
    const card = screen.getByRole("heading", { name: "Shortcuts" }).closest(".card")!;
    expect([...card.querySelectorAll(".row")].map((r) => r.textContent)).toEqual(
      state.available ? ["Panic stopCtrl+Shift+."] : [],
    );
    expect(card.querySelector(".shortcuts-unavailable") !== null).toBe(!state.available);
  });

  it("shows again for any other stored value", async () => {
    localStorage.setItem("quorvelai.tutorial_dismissed", "yes");
    await mount();
    expect(screen.getByText("How Quorvel works")).toBeTruthy();
  });
});

describe("header, fold-out and footer", () => {
  it.each([true, false])("recording %s: back button and red dot only while recording", async (recording) => {
    const onGoLive = vi.fn();
    await mount({ recording, onGoLive });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Quorvel AI ");
    expect(document.querySelector(".rec-dot[data-tip='Recording']") !== null).toBe(recording);
    expect(screen.queryByText("‹ Back to live nudges") !== null).toBe(recording);
    if (recording) {
      fireEvent.click(screen.getByText("‹ Back to live nudges"));
      expect(onGoLive).toHaveBeenCalledTimes(1);
    }
  });

  it("dragging the header moves the window, but not from its buttons", async () => {
    await mount({ recording: true });
    fireEvent.mouseDown(document.querySelector(".brand-lockup")!, { button: 0 });
    fireEvent.mouseDown(screen.getByText("‹ Back to live nudges"), { button: 0 });
    fireEvent.mouseDown(document.querySelector(".brand-lockup")!, { button: 2 });
    expect(shell.callsTo("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("the fold-out opens and closes and holds the Shortcuts card", async () => {
    onPlatform("MacIntel");
    await mount();
    const toggle = screen.getByText("▸ Settings & history");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    const shortcutsHeading = () => screen.queryByRole("heading", { name: "Shortcuts" });
    expect(shortcutsHeading()).toBeNull();
    fireEvent.click(toggle);
    expect(toggle.textContent).toBe("▾ Settings & history");
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const card = shortcutsHeading()!.closest(".card")!;
    expect([...card.querySelectorAll(".row")].map((r) => r.textContent)).toEqual([
      "Toggle overlay⌘⇧/",
      "Panic stop⌘⇧.",
    ]);
    const rows = [...card.querySelectorAll(".row")].map((r) => [
      r.querySelector(".row-label")?.textContent,
      r.querySelector(".row-value kbd")?.textContent,
    ]);
    expect(rows).toEqual([
      ["Toggle overlay", "⌘⇧/"],
      ["Panic stop", "⌘⇧."],
    ]);
    expect(card.querySelector(".note")!.textContent).toBe(
      "The overlay is always-on-top, transparent, drag-anywhere on its header, and invisible to screen-capture APIs (Zoom/Meet/Teams screen-shares, screenshots, and screen recordings). Mic + Screen Recording permissions are prompted on first Start session; if denied, the Capture card surfaces a direct link to fix.",
    );
    fireEvent.click(toggle);
    expect(shortcutsHeading()).toBeNull();
  });

  it("Quit Quorvel quits at once when nothing records", async () => {
    shell.reply("quit_app", null);
    await mount();
    fireEvent.click(screen.getByText("Quit Quorvel"));
    await act(async () => {});
    expect(shell.callsTo("quit_app")).toHaveLength(1);
    expect(shell.callsTo("plugin:dialog|message")).toHaveLength(0);
  });

  it("Quit Quorvel while recording asks first", async () => {
    shell.reply("plugin:dialog|message", false);
    await mount({ recording: true });
    fireEvent.click(screen.getByText("Quit Quorvel"));
    await act(async () => {});
    expect(shell.callsTo("plugin:dialog|message")).toHaveLength(1);
    expect(shell.callsTo("quit_app")).toHaveLength(0);
  });
});
