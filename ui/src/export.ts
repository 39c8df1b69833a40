// Exports of one saved session: a plain-text transcript, a JSON document and a
// Markdown recap. The builders are pure so their output can be compared byte
// for byte; exportSession adds the save dialog and the file write.

import { save } from "./shell/dialog";
import { writeTextFile } from "./shell/fs";
import { speakerLabel } from "./store/transcript";
import type { SessionRow, TurnRow } from "./history";
import { formatMmSs } from "./format";

export type ExportFormat = "txt" | "json" | "md";

/** Every character outside A–Z, a–z, 0–9, "-" and "_" collapses, run by run, into one "_". */
export function exportFileName(title: string, format: ExportFormat): string {
  return `${title.replace(/[^A-Za-z0-9_-]+/g, "_")}.${format}`;
}

export function buildTxtExport(session: SessionRow, turns: readonly TurnRow[]): string {
  const header = `# ${session.title}\n# started ${new Date(session.started_at).toISOString()}\n\n`;
  const lines = turns.map((t) => `[${formatMmSs(t.t_start)}] ${speakerLabel(t.speaker)}: ${t.text}`);
  return `${header}${lines.join("\n")}\n`;
}

function parseRecapJson(recapJson: string | null): unknown {
  if (recapJson === null) return null;
  try {
    return JSON.parse(recapJson) as unknown;
  } catch {
    return null;
  }
}

export function buildJsonExport(session: SessionRow, turns: readonly TurnRow[], recapJson: string | null): string {
  const doc = {
    session: {
      id: session.id,
      title: session.title,
      started_at: session.started_at,
      ended_at: session.ended_at ?? null,
    },
    turns: turns.map((t) => ({
      t_start: t.t_start,
      t_end: t.t_end,
      source: t.source,
      speaker: t.speaker ?? null,
      text: t.text,
    })),
    recap: parseRecapJson(recapJson) ?? null,
  };
  return `${JSON.stringify(doc, null, 2)}\n`;
}

interface LooseRecap {
  decisions?: unknown;
  open_questions?: unknown;
  action_items?: unknown;
  followup_draft?: unknown;
}

interface LooseActionItem {
  text?: unknown;
  owner?: unknown;
  due?: unknown;
}

// A stored recap may come from an older build or be hand-edited; anything that
// is not the expected shape reads as empty rather than breaking the export.
function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function bulletsOrNone(items: string[]): string[] {
  return items.length === 0 ? ["_None._"] : items.map((item) => `- ${item}`);
}

export function buildMdExport(session: SessionRow, recapJson: string | null): string {
  const parsed = parseRecapJson(recapJson);
  const recap: LooseRecap = parsed !== null && typeof parsed === "object" ? (parsed as LooseRecap) : {};
  const draft = typeof recap.followup_draft === "string" ? recap.followup_draft : "";
  const actions = listOf<LooseActionItem>(recap.action_items).map((item) => {
    let line = String(item?.text ?? "");
    if (item?.owner) line += ` _(owner: ${String(item.owner)})_`;
    if (item?.due) line += ` _(due: ${String(item.due)})_`;
    return line;
  });

  return [
    `# ${session.title}`,
    "",
    `_${new Date(session.started_at).toLocaleString()}_`,
    "",
    "## Decisions",
    ...bulletsOrNone(listOf<string>(recap.decisions)),
    "",
    "## Open questions",
    ...bulletsOrNone(listOf<string>(recap.open_questions)),
    "",
    "## Action items",
    ...bulletsOrNone(actions),
    "",
    "## Follow-up draft",
    "",
    draft.trim() === "" ? "_No draft._" : draft,
    "",
  ].join("\n");
}

/**
 * Asks where to put the export and writes it there. A cancelled dialog writes
 * nothing; a failing dialog or write is not shown to the user.
 */
export async function exportSession(
  format: ExportFormat,
  session: SessionRow,
  turns: readonly TurnRow[],
  recapJson: string | null,
): Promise<void> {
  try {
    const path = await save({
      title: `Export as .${format}`,
      defaultPath: exportFileName(session.title, format),
      filters: [{ name: format.toUpperCase(), extensions: [format] }],
    });
    if (path === null || path === undefined) return;
    const text =
      format === "txt"
        ? buildTxtExport(session, turns)
        : format === "json"
          ? buildJsonExport(session, turns, recapJson)
          : buildMdExport(session, recapJson);
    await writeTextFile(path, text);
  } catch (error) {
    console.error("exportSession failed:", error);
  }
}
