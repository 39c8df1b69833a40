// Runs the local stand-ins of the maker's service and the speech service on 127.0.0.1 until it is stopped, for
// scripts/demo. Writes their addresses as one JSON line to the file named by its first argument once both listen.
// Usage: node scripts/demo-standins.mjs ADDRESS_FILE
import { writeFileSync } from "node:fs";
import { startService } from "../tests/standins/service.mjs";
import { startSpeech } from "../tests/standins/speech.mjs";

const out = process.argv[2];
if (!out) {
  console.error("usage: node scripts/demo-standins.mjs ADDRESS_FILE");
  process.exit(2);
}

const service = await startService();
// Only sound counts, so lines come while someone speaks (or the demo's WAV plays), not while the room is silent.
const speech = await startSpeech({ token: service.sttToken, voicedOnly: true });
writeFileSync(out, JSON.stringify({ service: service.url, listen: speech.url }) + "\n");

// What the stand-ins have served so far, whenever it changes.
let last = "";
const report = setInterval(() => {
  const now =
    `[demo] stand-ins: ${service.requestsTo("/v1/register").length} registrations, ` +
    `${service.requestsTo("/v1/session/start").length} sessions, ${speech.state.sentFinals.length} transcript lines, ` +
    `${service.chats("nudges").length} nudge requests, ${service.chats("recap").length} recaps`;
  if (now !== last) console.log(now);
  last = now;
}, 2000);

const stop = async () => {
  clearInterval(report);
  await service.close();
  await speech.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
