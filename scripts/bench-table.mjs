// The summary of one bench run: every "figure: name | value | aim" line of its log as one table, the machine's
// load through the run, and the figures derived from two others.
// Usage: node scripts/bench-table.mjs <log of scripts/run-bench>
import { readFileSync } from 'node:fs';

const text = readFileSync(process.argv[2], 'utf8');
const rows = [];
for (const line of text.split('\n')) {
  const m = line.match(/^figure: (.*?) \| (.*?) \| (.*)$/);
  if (m) rows.push([m[1], m[2], m[3]]);
}
// Google Benchmark lines: the converter's throughput against libsoxr, where core_bench reports it.
for (const line of text.split('\n')) {
  const m = line.match(/^(BM_\S*[Ss]oxr\S*)\s.*\bours_speedup=([\d.]+)/);
  if (m) rows.push([`converter throughput vs libsoxr HQ (${m[1]})`, `${m[2]}×`, '≥ 1.0×']);
}
const cores = (name) => {
  const row = rows.find((r) => r[0] === name);
  const m = row?.[1].match(/^([\d.]+) cores/);
  return m ? Number(m[1]) : null;
};
const base = 'core + web process CPU while both sources capture, live view shown';
const full = cores(base);
const still = cores(`${base} (reduced motion)`);
if (full !== null && still)
  rows.push(['CPU while capturing, animations vs reduced motion', `${(full / still).toFixed(2)}×`, '≤ 1.3×']);

const loads = [...text.matchAll(/load average: ([\d.]+)/g)].map((m) => m[1]);
console.log(`load averages (1 min) through the run: ${loads.join(', ')}`);
console.log('| figure | this run | aim |');
console.log('|---|---|---|');
for (const [name, value, aim] of rows) console.log(`| ${name} | ${value} | ${aim} |`);
