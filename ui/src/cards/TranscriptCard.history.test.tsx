import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import BetterSqlite3 from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake";
import { serveSqlite, type SqliteBackend } from "../test/sqliteShell";
import type { Recap } from "../shell/commands";

vi.mock("../shell/dialog", () => ({ ask: vi.fn() }));
vi.mock("../shell/path", () => ({ appConfigDir: () => Promise.resolve("/home/ana/.config/ai.quorvel.app") }));

// A first render pays React's and jsdom's warm-up; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 30_000 });

const RECAP: Recap = { decisions: ["A"], open_questions: [], action_items: [], followup_draft: "" };
const AUTO = "Saved automatically — see Saved sessions below.";
const OFF = "Persistence is off — this transcript clears when a new call starts.";
const NOT_YET =
  "This transcript began while saving was off and is not saved yet — Save this session saves all of it. " +
  "Sessions are saved automatically from the next call.";
const SAVED = "Saved to sessions. This live view still clears when a new call starts.";

async function settle() {
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

const notes = () => [...document.querySelectorAll(".card p.note")].map((p) => p.textContent);
const saveButton = () =>
  screen.queryByRole("button", { name: /^Sav(e this session|ing…)$/ }) as HTMLButtonElement | null;

// A fresh page per test, with the shell's SQL served from a real SQLite file, so
// the live row, the mark and the refused turns are the history module's own.
describe("TranscriptCard and the history on disk", () => {
  let shell: FakeShell;
  let sqlite: SqliteBackend;
  let dir: string;
  let store: typeof import("../store/transcript");
  let session: typeof import("../store/session");
  let history: typeof import("../history");
  let Card: typeof import("./TranscriptCard").TranscriptCard;
  let Settings: typeof import("./SettingsCard").SettingsCard;
  // The page's session record, live from the first render: captures the core reports on.
  let record: import("../store/session").SessionStore;

  beforeEach(async () => {
    vi.resetModules();
    localStorage.clear();
    dir = mkdtempSync(join(tmpdir(), "quorvel-card-"));
    shell = installFakeShell();
    sqlite = serveSqlite(shell, join(dir, "config"));
    for (const cmd of ["stop_mic", "stop_system_audio", "backend_session_end"]) shell.reply(cmd, null);
    shell.reply("request_recap", RECAP);
    store = await import("../store/transcript");
    session = await import("../store/session");
    history = await import("../history");
    Card = (await import("./TranscriptCard")).TranscriptCard;
    Settings = (await import("./SettingsCard")).SettingsCard;
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.restoreAllMocks();
    rmSync(dir, { recursive: true, force: true });
  });

  /**
   * A final as the page takes it: into the store, and into the history the way the nudge engine writes it. Resolves
   * once its write is done.
   */
  function heard(text: string): Promise<void> {
    act(() =>
      store.addFinal({ kind: "final", speaker: 0, t_start: 1, t_end: 2, text, latency_ms: 10, confidence: 0.9 }),
    );
    return history
      .ensureLiveSession(record.getSnapshot().row)
      .then((id) => history.appendTurn(id, 1, 2, "mixed", 0, text))
      .catch(() => {});
  }

  const switchHistoryOn = () => fireEvent.click(screen.getByRole("checkbox", { name: "Save transcripts locally" }));
  const onDisk = (table: string) => {
    if (!sqlite.exists()) return 0;
    const db = sqlite.inspect();
    try {
      return (db.prepare(`SELECT COUNT(*) AS n FROM ${table}`).get() as { n: number }).n;
    } finally {
      db.close();
    }
  };

  const capturesOn = () => act(() => shell.emit("recording-state", { source: "mic", state: "on" }));

  async function renderCards() {
    record = session.createSessionStore();
    record.listen();
    render(
      <session.SessionStoreContext value={record}>
        <Card />
        <Settings />
      </session.SessionStoreContext>,
    );
    await settle();
    capturesOn();
  }

  it("before any final it saves automatically", async () => {
    await renderCards();
    switchHistoryOn();
    await heard("Hi");
    expect(notes()[0]).toBe(AUTO);
    expect(saveButton()).toBeNull();
  });

  it.each([
    ["while the session runs", false],
    ["after the session has ended", true],
  ])("after a final kept off disk it says the transcript is not saved yet and saves it %s", async (_case, ended) => {
    await renderCards();
    await heard("Hi");
    expect(notes()[0]).toBe(OFF);
    switchHistoryOn();
    await heard("Second");
    if (ended) await act(() => record.end());
    // Any redraw reads the mark again.
    act(() => store.setRecapState({ kind: "idle" }));
    expect(notes()[0]).toBe(NOT_YET);
    expect([onDisk("sessions"), onDisk("turns")]).toEqual([0, 0]);

    fireEvent.click(saveButton()!);
    await settle();
    // A running session's save becomes its live row, so from then on it is saved like any other.
    expect(notes()[0]).toBe(ended ? SAVED : AUTO);
    expect([onDisk("sessions"), onDisk("turns")]).toEqual([1, 2]);
    // Saved after its end, the session is saved finished: nothing is left to finish it later.
    const db = sqlite.inspect();
    try {
      expect(db.prepare("SELECT ended_at IS NOT NULL AS ended FROM sessions").get()).toEqual({ ended: ended ? 1 : 0 });
    } finally {
      db.close();
    }
  });

  it("a save during the session keeps the finals that come after it, and the row is finished when it ends", async () => {
    await renderCards();
    await heard("Hi");
    switchHistoryOn();
    fireEvent.click(saveButton()!);
    // A final while the save is still under way, and one after it.
    await heard("During");
    await settle();
    await heard("After");
    expect(notes()[0]).toBe(AUTO);
    expect(saveButton()).toBeNull();
    const texts = () => {
      const db = sqlite.inspect();
      try {
        return (db.prepare("SELECT text FROM turns ORDER BY id").all() as { text: string }[]).map((r) => r.text);
      } finally {
        db.close();
      }
    };
    const endedAt = () => {
      const db = sqlite.inspect();
      try {
        return (db.prepare("SELECT ended_at FROM sessions").get() as { ended_at: number | null }).ended_at;
      } finally {
        db.close();
      }
    };
    expect(texts()).toEqual(["Hi", "During", "After"]);
    expect(onDisk("sessions")).toBe(1);
    expect(endedAt()).toBeNull();
    await act(() => record.end());
    await settle();
    expect(endedAt()).not.toBeNull();
    expect(onDisk("sessions")).toBe(1);
  });

  it("a failed save during the session leaves it unsaved: later finals are not claimed as saved", async () => {
    await renderCards();
    await heard("Hi");
    switchHistoryOn();
    sqlite.failAt("execute", "INSERT INTO turns", 1, "disk I/O error");
    fireEvent.click(saveButton()!);
    // Nothing is claimed before the save has committed.
    expect(saveButton()?.textContent).toBe("Saving…");
    expect(notes()[0]).toBe(NOT_YET);
    await settle();
    await heard("After");
    expect(notes()[0]).toBe(NOT_YET);
    expect(document.querySelector(".card p.error")?.textContent).toBe("disk I/O error");
    expect([onDisk("sessions"), onDisk("turns")]).toEqual([0, 0]);
  });

  it("with history off the saved copy is a snapshot: later finals are shown as unsaved, and saving again updates it", async () => {
    await renderCards();
    await heard("Hi");
    fireEvent.click(saveButton()!);
    await settle();
    expect(notes()[0]).toBe(SAVED);
    await heard("Later");
    expect(notes()[0]).toBe("The saved copy holds 1 turn; 1 turn since is not saved — Save this session updates it.");
    await heard("More");
    expect(notes()[0]).toBe("The saved copy holds 1 turn; 2 turns since are not saved — Save this session updates it.");
    expect([onDisk("sessions"), onDisk("turns")]).toEqual([1, 1]);

    fireEvent.click(saveButton()!);
    await settle();
    expect(notes()[0]).toBe(SAVED);
    // The same copy, now whole: no second session.
    expect([onDisk("sessions"), onDisk("turns")]).toEqual([1, 3]);
  });

  it("the next session has a row of its own, unmarked: it saves automatically", async () => {
    await renderCards();
    await heard("Hi");
    switchHistoryOn();
    await act(() => record.end());
    capturesOn();
    await heard("Next call");
    expect(notes()[0]).toBe(AUTO);
    expect(onDisk("turns")).toBe(1);
  });

  describe("when its automatic writes do not go through", () => {
    const FULL = "database or disk is full";
    // Another program's connection to the same file.
    let other: BetterSqlite3.Database | null = null;
    beforeEach(() => localStorage.setItem("quorvelai.save_transcripts", "true"));
    afterEach(() => {
      other?.close();
      other = null;
    });
    const otherProgram = () => (other = new BetterSqlite3(sqlite.file, { timeout: 0 }));

    it("while another program holds the database it says what waits and why, and saved once it is written", async () => {
      await renderCards();
      await heard("one");
      const holder = otherProgram();
      holder.exec("BEGIN EXCLUSIVE");
      const writes = [heard("two"), heard("three")];
      await waitFor(() =>
        expect(notes()[0]).toBe(
          "Not saved yet — database is locked. 2 turns waiting to be written, in order, as soon as the database is free.",
        ),
      );
      expect(saveButton()).toBeNull();
      holder.exec("COMMIT");
      await act(() => Promise.all(writes));
      expect(notes()[0]).toBe(AUTO);
      expect(onDisk("turns")).toBe(3);
    });

    it("refused for good it names what is not saved and why, and Save this session saves all of it", async () => {
      await renderCards();
      await heard("one");
      const db = otherProgram();
      const refuse = (on: boolean) =>
        db.exec(
          ["turns", "recaps"]
            .map((t) =>
              on
                ? `CREATE TRIGGER full_${t} BEFORE INSERT ON ${t} BEGIN SELECT RAISE(ABORT, '${FULL}'); END;`
                : `DROP TRIGGER full_${t};`,
            )
            .join("") +
            (on
              ? `CREATE TRIGGER full_ends BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, '${FULL}'); END;`
              : "DROP TRIGGER full_ends;"),
        );
      refuse(true);
      await heard("two");
      await heard("three");
      expect(notes()[0]).toBe(`Not saved: 2 of 3 turns — ${FULL}. Save this session saves all of it.`);
      // The end, with its recap: neither reaches the disk.
      await act(() => record.end());
      expect(notes()[0]).toBe(
        `Not saved: 2 of 3 turns, the recap and the session's end — ${FULL}. Save this session saves all of it.`,
      );

      refuse(false);
      fireEvent.click(saveButton()!);
      await settle();
      expect(notes()[0]).toBe(AUTO);
      expect([onDisk("sessions"), onDisk("turns"), onDisk("recaps")]).toEqual([1, 3, 1]);
      expect(db.prepare("SELECT ended_at FROM sessions").pluck().get()).not.toBeNull();
    });
  });
});
