// The summary of one bench run: every "figure: name | value | aim" line of its log as one table, the machine's
// load through the run, and the figures derived from two others.
// Usage: node scripts/bench-table.mjs <log of scripts/run-bench>
import { readFileSync } from "node:fs";

const text = readFileSync(process.argv[2], "utf8");
const rows = [];
for (const line of text.split("\n")) {
  const m = line.match(/^figure: (.*?) \| (.*?) \| (.*)$/);
  if (m) rows.push([m[1], m[2], m[3]]);
}
// Google Benchmark lines of core_bench: the converter against libsoxr HQ, timed in turn in one benchmark per rate.
for (const line of text.split("\n")) {
  const m = line.match(/^BM_OursVsSoxrHQ\/rate:(\d+)\s.*\bvs_soxr=([\d.]+)/);
  if (!m) continue;
  const snr = line.match(/\bsnr_db=([\d.]+)/);
  rows.push([
    `converter throughput vs libsoxr HQ, ${Number(m[1]) / 1000} kHz stereo → 16 kHz`,
    `${Number(m[2]).toFixed(2)}×${snr ? `, ${Number(snr[1]).toFixed(1)} dB through the 16-bit step` : ""}`,
    m[1] === "48000" ? "≥ 1.0×, ≥ 90 dB" : "reported",
  ]);
}
// The capture callback's worst time per delivery, with the main thread idle and busy.
for (const line of text.split("\n")) {
  const m = line.match(/^BM_CaptureCallbackWorst\/busy:(\d)\S*\s.*\bworst_us=([\d.]+)/);
  if (!m) continue;
  const mean = line.match(/\bmean_us=([\d.]+)/);
  rows.push([
    `capture callback, worst delivery${m[1] === "1" ? " with a busy main thread" : ""}`,
    `${Number(m[2]).toFixed(0)} µs${mean ? ` (mean ${Number(mean[1]).toFixed(1)} µs)` : ""}`,
    "reported: no lock, so no wait on the main thread",
  ]);
}
const cores = (name) => {
  const row = rows.find((r) => r[0] === name);
  const m = row?.[1].match(/^([\d.]+) cores/);
  return m ? Number(m[1]) : null;
};
const base = "core + web process CPU while both sources capture, live view shown";
const full = cores(base);
const still = cores(`${base} (reduced motion)`);
if (full !== null && still)
  rows.push(["CPU while capturing, animations vs reduced motion", `${(full / still).toFixed(2)}×`, "≤ 1.3×"]);

const loads = [...text.matchAll(/load average: ([\d.]+)/g)].map((m) => m[1]);
console.log(`load averages (1 min) through the run: ${loads.join(", ")}`);
console.log("| figure | this run | aim |");
console.log("|---|---|---|");
for (const [name, value, aim] of rows) console.log(`| ${name} | ${value} | ${aim} |`);
