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

test('final turns reach copilot.db only while history is on', async (t) => {
  const app = await launch();
  try {
    await waitFor(() => app.exec('return !!document.querySelector(".brand-lockup")'), { what: 'the home view' });
    const probe = await app.invoke('plugin:sql|select', { db: 'sqlite:none.db', query: 'SELECT 1', values: [] });
    if (!probe.ok && probe.error === 'Command plugin:sql|select not found') {
      t.skip('this build has no SQL access yet');
      return;
    }

    await deliver(app, final('while off', 1));
    await sleep(500);
    assert.equal(findDatabase(app.profile.config), null);

    await app.exec('localStorage.setItem("quorvelai.save_transcripts", "true")');
    await deliver(app, final('kept', 3));
    await deliver(app, final('earlier in the stream', 2));
    const file = await waitFor(() => findDatabase(app.profile.config), { what: 'copilot.db' });
    const turns = await waitFor(
      async () => {
        const r = await app.invoke('plugin:sql|select', {
          db: 'sqlite:copilot.db',
          query: 'SELECT session_id, t_start, source, speaker, text FROM turns ORDER BY t_start ASC',
          values: [],
        });
        return r.ok && r.value.length === 2 ? r.value : null;
      },
      { what: 'two turns in ' + file },
    );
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
