// A stand-in for the maker's service on 127.0.0.1: device registration, service sessions, chat completion for
// nudges and recaps, and vision. It checks the bearer token, records every request, and can be scripted per path
// (a status and body, a stall, a dropped connection) to exercise the app's failure paths.
import http from "node:http";
import { randomBytes } from "node:crypto";

const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Tokens that cannot turn up anywhere by chance, so a test can search files and logs for them.
export const newToken = (kind) => `quorvel-${kind}-token-${randomBytes(12).toString("hex")}`;

export const NUDGES = {
  ask: ["What timeline does the team have in mind?"],
  clarify: ["Which customers are affected by the change?"],
  next_steps: ["Write down the owners of each follow-up."],
  answers: [],
};

export const RECAP = {
  decisions: ["Ship the beta on Friday."],
  open_questions: ["Who reviews the release notes?"],
  action_items: [{ text: "Send the summary to the team", owner: "S1", due: "Friday" }],
  followup_draft: "Thanks all — we ship the beta on Friday; I will send the summary.",
};

function nudgesReply(turn) {
  const text = JSON.stringify(NUDGES);
  // Models sometimes fence their JSON; the app must read both.
  return turn % 2 === 0 ? text : "```json\n" + text + "\n```";
}

// Which feature a chat request serves, told by the reply schema its system prompt asks for.
export function chatKind(body) {
  const system = (body?.messages ?? []).find((m) => m.role === "system")?.content ?? "";
  if (system.includes("followup_draft")) return "recap";
  if (system.includes("next_steps")) return "nudges";
  return "other";
}

export async function startService({ port = 0, deviceToken = newToken("device"), sttToken = newToken("speech") } = {}) {
  const requests = [];
  // path -> steps consumed in order: {status, body, stallMs, hold, destroy, kind}. A step with `kind` only applies to
  // chat requests of that kind ('nudges' or 'recap'); other requests pass it by. A step with `hold` (a name) waits
  // until `release(name)`.
  const scripted = new Map();
  const stalls = new Set();
  const holds = new Map(); // name -> release
  const releasedEarly = new Set();
  let nudgeTurns = 0;
  let sessions = 0;

  const takeStep = (path, kind) => {
    const queue = scripted.get(path);
    if (!queue) return null;
    const i = queue.findIndex((s) => !s.kind || s.kind === kind);
    return i < 0 ? null : queue.splice(i, 1)[0];
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        body = undefined;
      }
      const kind = req.url === "/v1/llm/chat" ? chatKind(body) : undefined;
      const record = {
        method: req.method,
        path: req.url,
        headers: req.headers,
        body: raw,
        json: body,
        kind,
        at: Date.now(),
      };
      requests.push(record);
      const send = (status, obj) => {
        record.status = status;
        record.answeredAt = Date.now();
        if (res.destroyed) return;
        const text = typeof obj === "string" ? obj : JSON.stringify(obj);
        res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
        res.end(text);
      };
      const step = takeStep(req.url, kind);
      if (step) {
        record.scripted = step;
        if (step.stallMs) {
          await new Promise((r) => {
            const timer = setTimeout(() => {
              stalls.delete(timer);
              r();
            }, step.stallMs);
            stalls.add(timer);
          });
        }
        if (step.hold !== undefined && !releasedEarly.delete(step.hold))
          await new Promise((r) => holds.set(step.hold, r));
        if (step.destroy) return req.socket.destroy();
        return send(step.status ?? 200, step.body ?? "");
      }
      if (req.method !== "POST") return send(405, { error: "method not allowed" });
      if (body === undefined) return send(400, { error: "body is not JSON" });
      if (req.url === "/v1/register") {
        if (req.headers.authorization !== undefined) return send(400, { error: "register takes no Authorization" });
        if (typeof body.deviceId !== "string" || !body.deviceId) return send(400, { error: "deviceId required" });
        return send(200, { token: deviceToken });
      }
      if (req.headers.authorization !== `Bearer ${deviceToken}`) return send(401, { error: "unauthorized" });
      switch (req.url) {
        case "/v1/session/start":
          sessions += 1;
          return send(200, {
            sessionId: `sess-${sessions}`,
            stt: { provider: "deepgram", token: sttToken, expiresIn: 3600 },
          });
        case "/v1/session/end":
          return send(200, { ok: true });
        case "/v1/llm/chat": {
          if (kind === "recap") return send(200, { content: JSON.stringify(RECAP) });
          nudgeTurns += 1;
          return send(200, { content: nudgesReply(nudgeTurns) });
        }
        case "/v1/vision": {
          const png = Buffer.from(String(body.imageB64 ?? ""), "base64");
          if (png.length < 24 || !png.subarray(0, 8).equals(PNG_MAGIC))
            return send(400, { error: "imageB64 is not a PNG" });
          const width = png.readUInt32BE(16);
          const height = png.readUInt32BE(20);
          return send(200, {
            content: JSON.stringify({ subject: "A screenshot", answer: `The screen is ${width}×${height} pixels.` }),
          });
        }
        default:
          return send(404, { error: "not found" });
      }
    });
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  const { port: bound } = server.address();
  return {
    url: `http://127.0.0.1:${bound}`,
    deviceToken,
    sttToken,
    requests,
    requestsTo: (path) => requests.filter((r) => r.path === path),
    chats: (kind) => requests.filter((r) => r.path === "/v1/llm/chat" && r.kind === kind),
    // Answers the next matching request(s) to `path` with these steps instead of the normal reply.
    script: (path, ...steps) => scripted.set(path, [...(scripted.get(path) ?? []), ...steps]),
    // Lets the request held under `name` be answered (now, or when it comes).
    release: (name) => {
      const r = holds.get(name);
      holds.delete(name);
      if (r) r();
      else releasedEarly.add(name);
    },
    close: () =>
      new Promise((r) => {
        for (const go of holds.values()) go();
        holds.clear();
        for (const t of stalls) clearTimeout(t);
        stalls.clear();
        server.closeAllConnections?.();
        server.close(() => r());
      }),
  };
}
