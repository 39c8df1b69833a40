// The local history through the shell's real SQL access: nothing on disk while history is off, and a final turn
// written to copilot.db as it arrives once history is on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, sleep, waitFor } from './lib/app.mjs';

function findDatabase(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findDatabase(path);
      if (found) return found;
    } else if (entry.name === 'copilot.db') return path;
  }
  return null;
}

const final = (text, t) => ({ kind: 'final', speaker: 0, t_start: t, t_end: t + 1, text, latency_ms: 5, confidence: 0.9 });
const deliver = (app, ev) => app.execAsync('await window.__shell.emit("transcript-event", args[0]);', ev);

const turnsInDatabase = async (app) => {
  const r = await app.invoke('plugin:sql|select', {
    db: 'sqlite:copilot.db',
    query: 'SELECT session_id, t_start, source, speaker, text FROM turns ORDER BY t_start ASC',
    values: [],
  });
  assert.ok(r.ok, JSON.stringify(r));
  return r.value;
};

async function homeWithSql(t, app) {
  await waitFor(() => app.exec('return !!document.querySelector(".brand-lockup")'), { what: 'the home view' });
  const probe = await app.invoke('plugin:sql|select', { db: 'sqlite:none.db', query: 'SELECT 1', values: [] });
  if (!probe.ok && probe.error === 'Command plugin:sql|select not found') {
    t.skip('this build has no SQL access yet');
    return false;
  }
  return true;
}

test('with history on, each final turn is written to copilot.db as it arrives', async (t) => {
  const app = await launch();
  try {
    if (!(await homeWithSql(t, app))) return;
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final('kept', 3));
    await deliver(app, final('earlier in the stream', 2));
    await waitFor(() => findDatabase(app.profile.config), { what: 'copilot.db' });
    const turns = await waitFor(async () => {
      const rows = await turnsInDatabase(app);
      return rows.length === 2 ? rows : null;
    }, { what: 'two turns' });
    assert.equal(turns[0].session_id, turns[1].session_id);
    assert.deepEqual(
      turns.map(({ t_start, source, speaker, text }) => ({ t_start, source, speaker, text })),
      [
        { t_start: 2, source: 'mixed', speaker: 0, text: 'earlier in the stream' },
        { t_start: 3, source: 'mixed', speaker: 0, text: 'kept' },
      ],
    );
  } finally {
    await app.close();
  }
});

test('with history off nothing reaches the disk, and a session begun while off keeps its turns off the disk after switching on', async (t) => {
  const app = await launch();
  try {
    if (!(await homeWithSql(t, app))) return;
    await app.exec(`window.__appendFailures = [];
      const original = console.error;
      console.error = (...a) => { if (a[0] === 'appendTurn failed:') window.__appendFailures.push(String(a[1])); original(...a); };`);
    await deliver(app, final('while off', 1));
    await sleep(500);
    assert.equal(findDatabase(app.profile.config), null);

    // The running session's live id was made while history was off and names no row: SQLite refuses its turns.
    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final('after switching on', 2));
    const failures = await waitFor(async () => {
      const f = await app.exec('return window.__appendFailures');
      return f.length > 0 ? f : null;
    }, { what: 'the refused turn' });
    assert.match(failures[0], /FOREIGN KEY/);
    assert.deepEqual(await turnsInDatabase(app), []);
  } finally {
    await app.close();
  }
});
