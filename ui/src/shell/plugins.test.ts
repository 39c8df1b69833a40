import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "./fake";
import * as app from "./app";
import * as dialog from "./dialog";
import * as fs from "./fs";
import * as globalShortcut from "./globalShortcut";
import * as opener from "./opener";
import * as path from "./path";
import * as proc from "./process";
import { Database } from "./sql";
import * as updater from "./updater";
import {
  getAllWebviews,
  getAllWindows,
  getCurrentWindow,
  availableMonitors,
  primaryMonitor,
  cursorPosition,
} from "./window";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell({ windowLabel: "overlay" });
});

afterEach(() => {
  shell.uninstall();
});

// Each call, the command it must send, its arguments, a scripted reply and what the caller gets back.
const calls: [string, () => Promise<unknown>, string, unknown, unknown, unknown][] = [
  ["app.getName", () => app.getName(), "plugin:app|name", undefined, "Quorvel AI", "Quorvel AI"],
  ["app.getVersion", () => app.getVersion(), "plugin:app|version", undefined, "0.3.0", "0.3.0"],
  ["app.getIdentifier", () => app.getIdentifier(), "plugin:app|identifier", undefined, "ai.x", "ai.x"],
  [
    "app.getShellName",
    () => app.getShellName(),
    "plugin:app|shell_version",
    undefined,
    { name: "s", version: "1.2.3" },
    "s",
  ],
  [
    "app.getShellVersion",
    () => app.getShellVersion(),
    "plugin:app|shell_version",
    undefined,
    { name: "s", version: "1.2.3" },
    "1.2.3",
  ],
  ["app.getBundleType", () => app.getBundleType(), "plugin:app|bundle_type", undefined, "executable", "executable"],
  [
    "dialog.message",
    () => dialog.message("Saved", "Export"),
    "plugin:dialog|message",
    { message: "Saved", title: "Export", kind: undefined, buttons: "Ok" },
    true,
    undefined,
  ],
  [
    "dialog.ask",
    () => dialog.ask("Quit?", { title: "Quit Quorvel?", kind: "warning" }),
    "plugin:dialog|message",
    { message: "Quit?", title: "Quit Quorvel?", kind: "warning", buttons: "YesNo" },
    false,
    false,
  ],
  [
    "dialog.confirm",
    () => dialog.confirm("Sure?"),
    "plugin:dialog|message",
    { message: "Sure?", title: undefined, kind: undefined, buttons: "OkCancel" },
    true,
    true,
  ],
  [
    "dialog.open",
    () => dialog.open({ title: "Pick", multiple: true }),
    "plugin:dialog|open",
    { title: "Pick", multiple: true },
    ["/a", "/b"],
    ["/a", "/b"],
  ],
  [
    "dialog.save",
    () => dialog.save({ title: "Export as .md", defaultPath: "s.md", filters: [{ name: "MD", extensions: ["md"] }] }),
    "plugin:dialog|save",
    { title: "Export as .md", defaultPath: "s.md", filters: [{ name: "MD", extensions: ["md"] }] },
    null,
    null,
  ],
  ["fs.exists", () => fs.exists("/h/a"), "plugin:fs|exists", { path: "/h/a" }, true, true],
  [
    "fs.mkdir",
    () => fs.mkdir("/h/d", { recursive: true }),
    "plugin:fs|mkdir",
    { path: "/h/d", options: { recursive: true } },
    null,
    undefined,
  ],
  [
    "fs.mkdir (plain)",
    () => fs.mkdir("/h/d"),
    "plugin:fs|mkdir",
    { path: "/h/d", options: { recursive: false } },
    null,
    undefined,
  ],
  [
    "fs.readDir",
    () => fs.readDir("/h"),
    "plugin:fs|read_dir",
    { path: "/h" },
    [{ name: "a", isDirectory: false, isFile: true, isSymlink: false }],
    [{ name: "a", isDirectory: false, isFile: true, isSymlink: false }],
  ],
  [
    "fs.readFile",
    () => fs.readFile("/h/b"),
    "plugin:fs|read_file",
    { path: "/h/b" },
    [0, 255],
    Uint8Array.from([0, 255]),
  ],
  ["fs.readTextFile", () => fs.readTextFile("/h/t"), "plugin:fs|read_text_file", { path: "/h/t" }, "hé", "hé"],
  [
    "fs.writeTextFile",
    () => fs.writeTextFile("/h/t", "x\ny"),
    "plugin:fs|write_text_file",
    { path: "/h/t", data: "x\ny" },
    null,
    undefined,
  ],
  [
    "opener.openUrl",
    () => opener.openUrl("https://a.example"),
    "plugin:opener|open_url",
    { url: "https://a.example" },
    null,
    undefined,
  ],
  [
    "opener.revealItemInDir",
    () => opener.revealItemInDir("/h/x"),
    "plugin:opener|reveal_item_in_dir",
    { path: "/h/x" },
    null,
    undefined,
  ],
  [
    "path.appConfigDir",
    () => path.appConfigDir(),
    "plugin:path|resolve_directory",
    { directory: "AppConfig" },
    "/c",
    "/c",
  ],
  ["path.appDataDir", () => path.appDataDir(), "plugin:path|resolve_directory", { directory: "AppData" }, "/d", "/d"],
  [
    "path.documentDir",
    () => path.documentDir(),
    "plugin:path|resolve_directory",
    { directory: "Document" },
    "/D",
    "/D",
  ],
  [
    "path.join",
    () => path.join("/a", "b", "c.txt"),
    "plugin:path|join",
    { paths: ["/a", "b", "c.txt"] },
    "/a/b/c.txt",
    "/a/b/c.txt",
  ],
  ["path.normalize", () => path.normalize("/a/../b"), "plugin:path|normalize", { path: "/a/../b" }, "/b", "/b"],
  ["path.resolve", () => path.resolve("a"), "plugin:path|resolve", { paths: ["a"] }, "/w/a", "/w/a"],
  [
    "path.basename",
    () => path.basename("/a/b.txt", ".txt"),
    "plugin:path|basename",
    { path: "/a/b.txt", ext: ".txt" },
    "b",
    "b",
  ],
  ["path.dirname", () => path.dirname("/a/b"), "plugin:path|dirname", { path: "/a/b" }, "/a", "/a"],
  ["path.extname", () => path.extname("/a/b.md"), "plugin:path|extname", { path: "/a/b.md" }, "md", "md"],
  ["path.isAbsolute", () => path.isAbsolute("a"), "plugin:path|is_absolute", { path: "a" }, false, false],
  ["process.exit", () => proc.exit(3), "plugin:process|exit", { code: 3 }, null, undefined],
  ["process.exit (default)", () => proc.exit(), "plugin:process|exit", { code: 0 }, null, undefined],
  ["process.relaunch", () => proc.relaunch(), "plugin:process|restart", undefined, null, undefined],
  [
    "globalShortcut.isRegistered",
    () => globalShortcut.isRegistered("F13"),
    "plugin:global-shortcut|is_registered",
    { shortcut: "F13" },
    true,
    true,
  ],
  [
    "getAllWebviews",
    () => getAllWebviews(),
    "plugin:webview|get_all_webviews",
    undefined,
    [{ label: "overlay", windowLabel: "overlay" }],
    [{ label: "overlay", windowLabel: "overlay" }],
  ],
  ["primaryMonitor", () => primaryMonitor(), "plugin:window|primary_monitor", undefined, null, null],
  ["availableMonitors", () => availableMonitors(), "plugin:window|available_monitors", undefined, [], []],
  [
    "cursorPosition",
    () => cursorPosition(),
    "plugin:window|cursor_position",
    undefined,
    { x: 1, y: 2 },
    { x: 1, y: 2 },
  ],
];

describe("plug-in calls", () => {
  it.each(calls)(
    "%s sends its command and arguments and returns the reply",
    async (_name, call, cmd, args, reply, result) => {
      shell.reply(cmd, reply);
      await expect(call()).resolves.toEqual(result);
      expect(shell.calls).toEqual([{ cmd, args }]);
    },
  );

  it("passes a refusal through as the error text", async () => {
    shell.fail("plugin:fs|write_text_file", "forbidden path: /tmp/x");
    await expect(fs.writeTextFile("/tmp/x", "")).rejects.toBe("forbidden path: /tmp/x");
  });
});

describe("window", () => {
  const windowCalls: [
    string,
    (w: ReturnType<typeof getCurrentWindow>) => Promise<unknown>,
    string,
    Record<string, unknown>,
    unknown,
  ][] = [
    ["isVisible", (w) => w.isVisible(), "is_visible", {}, true],
    ["isFocused", (w) => w.isFocused(), "is_focused", {}, false],
    ["isMaximized", (w) => w.isMaximized(), "is_maximized", {}, false],
    ["isMinimized", (w) => w.isMinimized(), "is_minimized", {}, false],
    ["isFullscreen", (w) => w.isFullscreen(), "is_fullscreen", {}, false],
    ["isDecorated", (w) => w.isDecorated(), "is_decorated", {}, false],
    ["isAlwaysOnTop", (w) => w.isAlwaysOnTop(), "is_always_on_top", {}, true],
    ["title", (w) => w.title(), "title", {}, "Quorvel AI"],
    ["theme", (w) => w.theme(), "theme", {}, "dark"],
    ["scaleFactor", (w) => w.scaleFactor(), "scale_factor", {}, 2],
    ["innerSize", (w) => w.innerSize(), "inner_size", {}, { width: 640, height: 760 }],
    ["outerSize", (w) => w.outerSize(), "outer_size", {}, { width: 640, height: 760 }],
    ["innerPosition", (w) => w.innerPosition(), "inner_position", {}, { x: 4, y: 5 }],
    ["outerPosition", (w) => w.outerPosition(), "outer_position", {}, { x: 4, y: 5 }],
    ["currentMonitor", (w) => w.currentMonitor(), "current_monitor", {}, null],
    ["show", (w) => w.show(), "show", {}, undefined],
    ["hide", (w) => w.hide(), "hide", {}, undefined],
    ["setFocus", (w) => w.setFocus(), "set_focus", {}, undefined],
    ["startDragging", (w) => w.startDragging(), "start_dragging", {}, undefined],
    ["setAlwaysOnTop", (w) => w.setAlwaysOnTop(true), "set_always_on_top", { value: true }, undefined],
    ["setSize", (w) => w.setSize(420, 600), "set_size", { value: { width: 420, height: 600 } }, undefined],
  ];

  it.each(windowCalls)("%s addresses the window by its label", async (_name, call, op, extra, reply) => {
    shell.reply(`plugin:window|${op}`, reply);
    await expect(call(getCurrentWindow())).resolves.toEqual(reply);
    expect(shell.calls).toEqual([{ cmd: `plugin:window|${op}`, args: { label: "overlay", ...extra } }]);
  });

  it("lists the windows as handles that address each one", async () => {
    shell.reply("plugin:window|get_all_windows", ["overlay", "main"]);
    shell.handle("plugin:window|is_visible", (args) => (args as { label: string }).label === "main");
    const windows = await getAllWindows();
    expect(windows.map((w) => w.label)).toEqual(["overlay", "main"]);
    await expect(windows[1]!.isVisible()).resolves.toBe(true);
    await expect(windows[0]!.isVisible()).resolves.toBe(false);
  });

  it('names the page\'s window "main" when the shell gave no label', () => {
    shell.uninstall();
    shell = installFakeShell();
    expect(getCurrentWindow().label).toBe("main");
  });
});

describe("sql", () => {
  it("loads a database and addresses it by the path the shell answered", async () => {
    shell.handle("plugin:sql|load", (args) => (args as { db: string }).db);
    shell.reply("plugin:sql|execute", { rowsAffected: 1, lastInsertId: 7 });
    shell.reply("plugin:sql|select", [{ id: 7, name: "a'; DROP" }]);
    shell.reply("plugin:sql|close", true);

    const db = await Database.load("sqlite:copilot.db");
    await expect(db.execute("INSERT INTO t(name) VALUES ($1)", ["a'; DROP"])).resolves.toEqual({
      rowsAffected: 1,
      lastInsertId: 7,
    });
    await expect(db.select<{ id: number; name: string }>("SELECT * FROM t WHERE id = $1", [7])).resolves.toEqual([
      { id: 7, name: "a'; DROP" },
    ]);
    await expect(Database.get("sqlite:copilot.db").execute("DELETE FROM t")).resolves.toBeDefined();
    await expect(db.close()).resolves.toBe(true);

    expect(shell.calls.map((c) => c.args)).toEqual([
      { db: "sqlite:copilot.db" },
      { db: "sqlite:copilot.db", query: "INSERT INTO t(name) VALUES ($1)", values: ["a'; DROP"] },
      { db: "sqlite:copilot.db", query: "SELECT * FROM t WHERE id = $1", values: [7] },
      { db: "sqlite:copilot.db", query: "DELETE FROM t", values: [] },
      { db: "sqlite:copilot.db" },
    ]);
  });
});

describe("fs.readTextFileLines", () => {
  it("yields the lines the shell read, in order", async () => {
    shell.reply("plugin:fs|read_text_file_lines", ["one", "", "three"]);
    const seen: string[] = [];
    for await (const line of await fs.readTextFileLines("/h/t")) seen.push(line);
    expect(seen).toEqual(["one", "", "three"]);
    expect(shell.calls).toEqual([{ cmd: "plugin:fs|read_text_file_lines", args: { path: "/h/t" } }]);
  });
});

describe("updater", () => {
  it("answers null when the feed has nothing newer", async () => {
    shell.reply("plugin:updater|check", null);
    await expect(updater.check()).resolves.toBeNull();
  });

  it("offers the newer release and installs that version", async () => {
    shell.reply("plugin:updater|check", {
      version: "0.4.0",
      currentVersion: "0.3.0",
      body: "notes",
      date: "2026-01-01T00:00:00Z",
    });
    shell.reply("plugin:updater|download_and_install", null);
    shell.reply("plugin:updater|download", null);
    shell.reply("plugin:updater|install", null);

    const update = await updater.check();
    expect(update).toMatchObject({
      version: "0.4.0",
      currentVersion: "0.3.0",
      body: "notes",
      date: "2026-01-01T00:00:00Z",
    });
    await update!.downloadAndInstall();
    await update!.download();
    await update!.install();
    expect(shell.calls.slice(1)).toEqual([
      { cmd: "plugin:updater|download_and_install", args: { version: "0.4.0" } },
      { cmd: "plugin:updater|download", args: { version: "0.4.0" } },
      { cmd: "plugin:updater|install", args: { version: "0.4.0" } },
    ]);
  });

  it("passes an unverifiable package's refusal to the caller", async () => {
    shell.reply("plugin:updater|check", { version: "0.4.0", currentVersion: "0.3.0" });
    shell.fail("plugin:updater|download_and_install", "signature verification failed");
    const update = await updater.check();
    await expect(update!.downloadAndInstall()).rejects.toBe("signature verification failed");
  });
});

describe("globalShortcut", () => {
  it("delivers only its own accelerators' events to the handler, with their state", async () => {
    shell.reply("plugin:global-shortcut|register", null);
    const seen: globalShortcut.ShortcutEvent[] = [];
    await globalShortcut.register(["F13", "Alt+X"], (e) => seen.push(e));

    shell.emit(globalShortcut.SHORTCUT_EVENT, { shortcut: "F13", state: "Pressed" });
    shell.emit(globalShortcut.SHORTCUT_EVENT, { shortcut: "F14", state: "Pressed" });
    shell.emit(globalShortcut.SHORTCUT_EVENT, { shortcut: "Alt+X", state: "Released" });

    expect(seen).toEqual([
      { shortcut: "F13", state: "Pressed" },
      { shortcut: "Alt+X", state: "Released" },
    ]);
    expect(shell.callsTo("plugin:global-shortcut|register")).toEqual([
      { cmd: "plugin:global-shortcut|register", args: { shortcuts: ["F13", "Alt+X"] } },
    ]);
  });

  it("leaves no listener behind when the shell refuses the accelerator", async () => {
    shell.fail("plugin:global-shortcut|register", "accelerator F13 is already taken");
    await expect(globalShortcut.register("F13", () => {})).rejects.toBe("accelerator F13 is already taken");
    expect(shell.listenerCount(globalShortcut.SHORTCUT_EVENT)).toBe(0);
  });

  it("stops delivering after unregister", async () => {
    shell.reply("plugin:global-shortcut|register", null);
    shell.reply("plugin:global-shortcut|unregister", null);
    const seen: string[] = [];
    await globalShortcut.register("CmdOrCtrl+Shift+/", (e) => seen.push(e.state));
    shell.emit(globalShortcut.SHORTCUT_EVENT, { shortcut: "CmdOrCtrl+Shift+/", state: "Pressed" });
    await globalShortcut.unregister("CmdOrCtrl+Shift+/");
    shell.emit(globalShortcut.SHORTCUT_EVENT, { shortcut: "CmdOrCtrl+Shift+/", state: "Released" });

    expect(seen).toEqual(["Pressed"]);
    expect(shell.callsTo("plugin:global-shortcut|unregister")[0]?.args).toEqual({ shortcuts: ["CmdOrCtrl+Shift+/"] });
    expect(shell.listenerCount(globalShortcut.SHORTCUT_EVENT)).toBe(0);
  });
});
