// A stand-in for the maker's service on 127.0.0.1: device registration, service sessions, chat completion for
// nudges and recaps, and vision. It checks the bearer token, records every request, and can be scripted per path
// (a status and body, a stall) to exercise the app's failure paths.
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function nudgesReply(turn) {
  const body = {
    ask: ['What timeline does the team have in mind?'],
    clarify: ['Which customers are affected by the change?'],
    next_steps: ['Write down the owners of each follow-up.'],
    answers: [],
  };
  const text = JSON.stringify(body);
  // Models sometimes fence their JSON; the app must read both.
  return turn % 2 === 0 ? text : '```json\n' + text + '\n```';
}

function recapReply() {
  return JSON.stringify({
    decisions: ['Ship the beta on Friday.'],
    open_questions: ['Who reviews the release notes?'],
    action_items: [{ text: 'Send the summary to the team', owner: 'S1', due: 'Friday' }],
    followup_draft: 'Thanks all — we ship the beta on Friday; I will send the summary.',
  });
}

export async function startService({ port = 0, deviceToken = `dt-${randomUUID()}`, sttToken = `stt-${randomUUID()}` } = {}) {
  const requests = [];
  const scripted = new Map(); // path -> [{status, body, stallMs}] consumed in order
  let chatTurns = 0;
  let sessions = 0;

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const record = { method: req.method, path: req.url, headers: req.headers, body: raw, at: Date.now() };
      requests.push(record);
      const send = (status, obj) => {
        const text = typeof obj === 'string' ? obj : JSON.stringify(obj);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
        res.end(text);
      };
      const queue = scripted.get(req.url);
      if (queue && queue.length) {
        const step = queue.shift();
        if (step.stallMs) await new Promise((r) => setTimeout(r, step.stallMs));
        if (step.destroy) return req.socket.destroy();
        return send(step.status ?? 200, step.body ?? '');
      }
      if (req.method !== 'POST') return send(405, { error: 'method not allowed' });
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        return send(400, { error: 'body is not JSON' });
      }
      if (req.url === '/v1/register') {
        if (req.headers.authorization !== undefined) return send(400, { error: 'register takes no Authorization' });
        if (typeof body.deviceId !== 'string' || !body.deviceId) return send(400, { error: 'deviceId required' });
        return send(200, { token: deviceToken });
      }
      if (req.headers.authorization !== `Bearer ${deviceToken}`) return send(401, { error: 'unauthorized' });
      switch (req.url) {
        case '/v1/session/start':
          sessions += 1;
          return send(200, { sessionId: `sess-${sessions}`, stt: { provider: 'deepgram', token: sttToken, expiresIn: 3600 } });
        case '/v1/session/end':
          return send(200, { ok: true });
        case '/v1/llm/chat': {
          const system = (body.messages ?? []).find((m) => m.role === 'system')?.content ?? '';
          chatTurns += 1;
          const isRecap = /recap|follow-?up/i.test(system) && !/nudge/i.test(system);
          return send(200, { content: isRecap ? recapReply() : nudgesReply(chatTurns) });
        }
        case '/v1/vision': {
          const png = Buffer.from(String(body.imageB64 ?? ''), 'base64');
          if (png.length < 8 || !png.subarray(0, 8).equals(PNG_MAGIC)) return send(400, { error: 'imageB64 is not a PNG' });
          const width = png.readUInt32BE(16);
          const height = png.readUInt32BE(20);
          return send(200, {
            content: JSON.stringify({ subject: 'A screenshot', answer: `The screen is ${width}×${height} pixels.` }),
          });
        }
        default:
          return send(404, { error: 'not found' });
      }
    });
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const { port: bound } = server.address();
  return {
    url: `http://127.0.0.1:${bound}`,
    deviceToken,
    sttToken,
    requests,
    requestsTo: (path) => requests.filter((r) => r.path === path),
    // Answers the next request(s) to `path` with these steps instead of the normal reply.
    script: (path, ...steps) => scripted.set(path, [...(scripted.get(path) ?? []), ...steps]),
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
  };
}
