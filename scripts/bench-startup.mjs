// Start-up time (process start -> first frame the page draws, as the shell reports it) and resident memory of
// the core process and its web process, over several runs of the real executable under the current DISPLAY.
// Usage: node scripts/bench-startup.mjs <executable> [runs]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const exe = process.argv[2];
const runs = Number(process.argv[3] ?? 10);

function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function children(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d), ...children(Number(d)));
    } catch {
      /* gone */
    }
  }
  return out;
}

function commOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const paints = [];
const coreRss = [];
const webRss = [];
for (let i = 0; i < runs; i++) {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
  const child = spawn(exe, [], {
    env: { ...process.env, QUORVEL_REPORT_FIRST_PAINT: '1', HOME: home, XDG_DATA_HOME: join(home, 'data'),
           XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const ms = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('no first paint within 20 s')), 20000);
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/\[shell\] first paint ([\d.]+) ms/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  await new Promise((r) => setTimeout(r, 1500)); // let the page settle before reading memory
  paints.push(ms);
  coreRss.push(rssKiB(child.pid));
  webRss.push(children(child.pid).filter((p) => commOf(p).startsWith('WebKitWebProces')).reduce((a, p) => a + rssKiB(p), 0));
  child.kill('SIGKILL');
  await new Promise((r) => child.on('exit', r));
}
const mib = (k) => (k / 1024).toFixed(1);
console.log(`startup: first paint median ${median(paints).toFixed(1)} ms over ${runs} runs (min ${Math.min(...paints).toFixed(1)}, max ${Math.max(...paints).toFixed(1)})`);
console.log(`memory after start: core RSS median ${mib(median(coreRss))} MiB, web process RSS median ${mib(median(webRss))} MiB`);
