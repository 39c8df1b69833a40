import { beforeEach, describe, expect, it, vi } from "vitest";

const save = vi.fn();
const writeTextFile = vi.fn();
vi.mock("./shell/dialog", () => ({ save: (...a: unknown[]) => save(...a), ask: vi.fn() }));
vi.mock("./shell/fs", () => ({ writeTextFile: (...a: unknown[]) => writeTextFile(...a) }));
vi.mock("./shell/sql", () => ({ Database: { load: vi.fn() } }));

import { buildJsonExport, buildMdExport, buildTxtExport, exportFileName, exportSession } from "./export";
import type { SessionRow, TurnRow } from "./history";

const STARTED = Date.UTC(2025, 2, 4, 9, 5, 7, 250);

const session: SessionRow = {
  id: "5b0e3c1a-9d7e-4c1b-8a55-0f3c2b1d9e77",
  title: "Session 3/4/2025, 9:05:07 AM",
  started_at: STARTED,
  ended_at: STARTED + 125_000,
};

function turn(t_start: number, speaker: number | null, text: string, id = 1): TurnRow {
  return { id, session_id: session.id, t_start, t_end: t_start + 1.5, source: "mixed", speaker, text };
}

const recap = {
  decisions: ["Ship on Friday", "Keep the old API"],
  open_questions: [],
  action_items: [
    { text: "Send notes", owner: "Ana", due: null },
    { text: "Book room", owner: null, due: "Monday" },
  ],
  followup_draft: "Thanks all —\nnotes attached.",
};

describe("exportFileName", () => {
  it.each([
    ["Session 3/4/2025, 9:05:07 AM", "txt", "Session_3_4_2025_9_05_07_AM.txt"],
    ["already_fine-Name42", "json", "already_fine-Name42.json"],
    ["Résumé: «draft»", "md", "R_sum_draft_.md"],
    ["../../etc/passwd", "txt", "_etc_passwd.txt"],
  ] as const)("%s as %s", (title, format, name) => {
    expect(exportFileName(title, format)).toBe(name);
  });
});

describe("buildTxtExport", () => {
  it.each([
    [
      "turns with mm:ss, speaker labels and untouched text",
      [turn(65.9, 0, "Hi"), turn(70, null, "  who <b>is</b> this?  "), turn(6000, 2, "Late")],
      "# Session 3/4/2025, 9:05:07 AM\n# started 2025-03-04T09:05:07.250Z\n\n" +
        "[01:05] S1: Hi\n[01:10] ?:   who <b>is</b> this?  \n[100:00] S3: Late\n",
    ],
    ["no turns", [], "# Session 3/4/2025, 9:05:07 AM\n# started 2025-03-04T09:05:07.250Z\n\n\n"],
  ])("%s", (_case, turns, text) => {
    expect(buildTxtExport(session, turns)).toBe(text);
  });
});

describe("buildJsonExport", () => {
  const turns = [turn(65.9, 0, "Hi", 7), turn(70, null, "Yes", 8)];
  const turnsJson = `  "turns": [
    {
      "t_start": 65.9,
      "t_end": 67.4,
      "source": "mixed",
      "speaker": 0,
      "text": "Hi"
    },
    {
      "t_start": 70,
      "t_end": 71.5,
      "source": "mixed",
      "speaker": null,
      "text": "Yes"
    }
  ],`;
  const head = (endedAt: string) => `{
  "session": {
    "id": "5b0e3c1a-9d7e-4c1b-8a55-0f3c2b1d9e77",
    "title": "Session 3/4/2025, 9:05:07 AM",
    "started_at": ${STARTED},
    "ended_at": ${endedAt}
  },
${turnsJson}
`;

  it.each([
    ["no recap", session, null, `${head(String(STARTED + 125_000))}  "recap": null\n}\n`],
    ["an unparsable recap", session, "{not json", `${head(String(STARTED + 125_000))}  "recap": null\n}\n`],
    ["an unfinished session", { ...session, ended_at: null }, null, `${head("null")}  "recap": null\n}\n`],
    [
      "a stored recap, parsed",
      session,
      '{"decisions":["A"],"open_questions":[],"action_items":[],"followup_draft":""}',
      `${head(String(STARTED + 125_000))}  "recap": {
    "decisions": [
      "A"
    ],
    "open_questions": [],
    "action_items": [],
    "followup_draft": ""
  }
}
`,
    ],
  ])("%s", (_case, s, recapJson, text) => {
    expect(buildJsonExport(s, turns, recapJson)).toBe(text);
  });
});

describe("buildMdExport", () => {
  const top = `# Session 3/4/2025, 9:05:07 AM\n\n_${new Date(STARTED).toLocaleString()}_\n\n`;
  const empty =
    top +
    "## Decisions\n_None._\n\n## Open questions\n_None._\n\n## Action items\n_None._\n\n" +
    "## Follow-up draft\n\n_No draft._\n";

  it.each([
    [
      "a full recap",
      JSON.stringify(recap),
      top +
        "## Decisions\n- Ship on Friday\n- Keep the old API\n\n" +
        "## Open questions\n_None._\n\n" +
        "## Action items\n- Send notes _(owner: Ana)_\n- Book room _(due: Monday)_\n\n" +
        "## Follow-up draft\n\nThanks all —\nnotes attached.\n",
    ],
    [
      "no action items and a blank draft",
      JSON.stringify({ ...recap, action_items: [], followup_draft: "  \n " }),
      top +
        "## Decisions\n- Ship on Friday\n- Keep the old API\n\n## Open questions\n_None._\n\n" +
        "## Action items\n_None._\n\n## Follow-up draft\n\n_No draft._\n",
    ],
    ["no recap", null, empty],
    ["an unparsable recap", "{oops", empty],
    ["a recap of JSON null", "null", empty],
    ["a recap missing its members", "{}", empty],
  ])("%s", (_case, recapJson, text) => {
    expect(buildMdExport(session, recapJson)).toBe(text);
  });
});

describe("exportSession", () => {
  beforeEach(() => {
    save.mockReset();
    writeTextFile.mockReset();
  });

  it.each([
    ["txt", "TXT"],
    ["json", "JSON"],
    ["md", "MD"],
  ] as const)("asks with one %s filter and writes that format to the chosen path", async (format, filter) => {
    save.mockResolvedValue(`/home/u/out.${format}`);
    writeTextFile.mockResolvedValue(undefined);
    const turns = [turn(65.9, 0, "Hi")];

    await exportSession(format, session, turns, JSON.stringify(recap));

    expect(save).toHaveBeenCalledWith({
      title: `Export as .${format}`,
      defaultPath: `Session_3_4_2025_9_05_07_AM.${format}`,
      filters: [{ name: filter, extensions: [format] }],
    });
    const expected = {
      txt: buildTxtExport(session, turns),
      json: buildJsonExport(session, turns, JSON.stringify(recap)),
      md: buildMdExport(session, JSON.stringify(recap)),
    }[format];
    expect(writeTextFile).toHaveBeenCalledWith(`/home/u/out.${format}`, expected);
  });

  it("writes nothing when the dialog is cancelled", async () => {
    save.mockResolvedValue(null);
    await exportSession("md", session, [], null);
    expect(writeTextFile).not.toHaveBeenCalled();
  });

  it.each([
    ["the dialog", () => save.mockRejectedValue("dialog unavailable")],
    ["the write", () => (save.mockResolvedValue("/x.txt"), writeTextFile.mockRejectedValue("denied"))],
  ])("resolves quietly when %s fails", async (_case, script) => {
    script();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(exportSession("txt", session, [], null)).resolves.toBeUndefined();
    log.mockRestore();
  });
});
