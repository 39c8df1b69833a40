// A stand-in for the speech service's live listen endpoint on 127.0.0.1: a WebSocket server (written here, no
// library) that checks the query and the Authorization header, counts the audio it receives, and answers with an
// interim after one second and a final "Results" message after two seconds of audio, one script line each,
// speakers alternating. With `voicedOnly`, only frames that carry sound count, so the pace follows what was played
// into the app rather than how long it has been capturing. The level of every frame that holds one constant value is
// noted, so a test can see a constant it played arrive. With `closeSilentAfterMs`, a connection that has received no
// audio for that long is closed by the stand-in, as the real service closes a link that gets no audio.
import http from "node:http";
import { createHash } from "node:crypto";

export const QUERY =
  "model=nova-2&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&diarize=true";
const BYTES_PER_SECOND = 16000 * 2;

function frame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, len]);
  else if (len < 65536) head = Buffer.from([0x80 | opcode, 126, len >> 8, len & 255]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

function results(kind, start, end, speaker, text) {
  const words = text.split(" ").map((w, i, all) => ({
    word: w.toLowerCase(),
    start: start + ((end - start) * i) / all.length,
    end: start + ((end - start) * (i + 1)) / all.length,
    confidence: 0.98,
    speaker,
    punctuated_word: w,
  }));
  return JSON.stringify({
    type: "Results",
    channel_index: [0, 1],
    duration: end - start,
    start,
    is_final: kind === "final",
    speech_final: kind === "final",
    channel: { alternatives: [{ transcript: text, confidence: 0.98, words }] },
  });
}

export const SCRIPT = [
  "Thanks everyone for joining today.",
  "Can we ship the beta on Friday?",
  "I think so, if the tests pass.",
  "Who will send the summary?",
  "I will write it up tonight.",
  "Great, then we are done here.",
];

// Frames quieter than this (RMS of 16-bit samples) are silence: a null sink's monitor gives exact zeros.
const VOICED_RMS = 100;

// A frame whose samples all lie within STEADY_SPREAD of each other, above zero: what a constant level gives, and
// neither silence (exact zeros) nor speech or a tone (which swing both ways) do. Its level is the samples' mean.
const STEADY_SPREAD = 8;

function steadyLevel(payload) {
  const n = Math.floor(payload.length / 2);
  if (n === 0) return null;
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const v = payload.readInt16LE(i * 2);
    if (v < min) min = v;
    if (v > max) max = v;
    sum += v;
  }
  return min > 0 && max - min <= STEADY_SPREAD ? sum / n : null;
}

function rms(payload) {
  const n = Math.floor(payload.length / 2);
  if (n === 0) return 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const v = payload.readInt16LE(i * 2);
    sum += v * v;
  }
  return Math.sqrt(sum / n);
}

// The n-th line of the whole run (across reconnects); past the script's end the lines are numbered, so every
// final of a run has a text of its own.
export const lineAt = (lines, n) => (n < lines.length ? lines[n] : `Point number ${n + 1} is noted.`);

// `onSent({ kind, start, text, at })`, when given, hears of every Results frame as it is written; `at` is the wall
// clock in ms (performance.timeOrigin + performance.now()) just before the write, so a reader can time the frame.
export async function startSpeech({
  port = 0,
  token,
  lines = SCRIPT,
  voicedOnly = false,
  closeSilentAfterMs = null,
  onSent,
} = {}) {
  const connections = [];
  // sentFinals: {text, speaker, start, end, conn, at} in sending order; conn counts accepted sessions from 1.
  // steadyLevels: the level of each steady frame (see steadyLevel), in arrival order.
  const state = {
    upgrades: 0,
    refused: 0,
    audioBytes: 0,
    voicedBytes: 0,
    frames: 0,
    closeStream: 0,
    dropped: 0,
    silentCloses: 0,
    sentFinals: [],
    steadyLevels: [],
  };
  let dropNext = false;
  let refuseAll = false;
  let nextLine = 0;

  const server = http.createServer((req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on("upgrade", (req, socket) => {
    const url = new URL(req.url, "http://x");
    const ok =
      !refuseAll &&
      url.pathname === "/v1/listen" &&
      url.search.slice(1) === QUERY &&
      (!token || req.headers.authorization === `Token ${token}`);
    if (!ok) {
      state.refused += 1;
      socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    state.upgrades += 1;
    const accept = createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const conn = { socket, buf: Buffer.alloc(0), bytes: 0, index: state.upgrades, line: null, open: true };
    connections.push(conn);
    hearSilence(conn);
    socket.on("data", (d) => {
      conn.buf = Buffer.concat([conn.buf, d]);
      for (;;) {
        if (conn.buf.length < 2) return;
        const op = conn.buf[0] & 0x0f;
        let len = conn.buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (conn.buf.length < 4) return;
          len = conn.buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (conn.buf.length < 10) return;
          len = Number(conn.buf.readBigUInt64BE(2));
          off = 10;
        }
        const masked = conn.buf[1] & 0x80;
        const need = off + (masked ? 4 : 0) + len;
        if (conn.buf.length < need) return;
        let payload = conn.buf.subarray(off + (masked ? 4 : 0), need);
        if (masked) {
          const mask = conn.buf.subarray(off, off + 4);
          payload = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        }
        conn.buf = conn.buf.subarray(need);
        if (op === 0x2) onAudio(conn, payload);
        else if (op === 0x1) {
          if (payload.toString().includes("CloseStream")) state.closeStream += 1;
        } else if (op === 0x8) {
          socket.end(frame(0x8, Buffer.alloc(0)));
          return;
        } else if (op === 0x9) socket.write(frame(0xa, payload));
      }
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      conn.open = false;
      clearTimeout(conn.silence);
    });
  });

  // (Re)starts the connection's count of time without audio, when the stand-in has one.
  function hearSilence(conn) {
    if (closeSilentAfterMs === null) return;
    clearTimeout(conn.silence);
    conn.silence = setTimeout(() => {
      if (!conn.open) return;
      conn.open = false;
      state.silentCloses += 1;
      // 1011 and a reason, as the service words its own close of a silent link.
      const reason = Buffer.from("no audio received");
      conn.socket.end(frame(0x8, Buffer.concat([Buffer.from([0x03, 0xf3]), reason])));
    }, closeSilentAfterMs);
  }

  function onAudio(conn, payload) {
    if (!conn.open) return;
    hearSilence(conn);
    state.frames += 1;
    state.audioBytes += payload.length;
    const steady = steadyLevel(payload);
    if (steady !== null) state.steadyLevels.push(steady);
    if (voicedOnly && rms(payload) < VOICED_RMS) return;
    state.voicedBytes += payload.length;
    const before = Math.floor(conn.bytes / BYTES_PER_SECOND);
    conn.bytes += payload.length;
    const after = Math.floor(conn.bytes / BYTES_PER_SECOND);
    if (dropNext && after > before) {
      dropNext = false;
      state.dropped += 1;
      conn.open = false;
      conn.socket.destroy();
      return;
    }
    // Stream times restart at zero in every listen session, as the real service's do.
    for (let s = before + 1; s <= after; s++) {
      if (conn.line === null) conn.line = nextLine++;
      const text = lineAt(lines, conn.line);
      const start = s - 1 - ((s - 1) % 2);
      const speaker = conn.line % 2;
      const kind = s % 2 === 1 ? "interim" : "final";
      const shown = kind === "interim" ? text.split(" ").slice(0, 3).join(" ") : text;
      const message = Buffer.from(results(kind, start, start + 2, speaker, shown));
      onSent?.({ kind, start, text: shown, at: performance.timeOrigin + performance.now() });
      conn.socket.write(frame(0x1, message));
      if (kind === "final") {
        state.sentFinals.push({ text, speaker, start, end: start + 2, conn: conn.index, at: Date.now() });
        conn.line = null;
      }
    }
  }

  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  const { port: bound } = server.address();
  return {
    url: `ws://127.0.0.1:${bound}/v1/listen`,
    state,
    // Listen sessions whose connection is still open.
    openSessions: () => connections.filter((c) => c.open).length,
    // Cuts the connection once, at the next second of audio it counts.
    dropOnce: () => {
      dropNext = true;
    },
    // Refuses every upgrade with 401 while on, as the service does once a speech token has expired.
    refuse: (on) => {
      refuseAll = on;
    },
    // Cuts every open connection now.
    dropAll: () => {
      for (const c of connections.filter((c) => c.open)) {
        c.open = false;
        state.dropped += 1;
        c.socket.destroy();
      }
    },
    close: () =>
      new Promise((r) => {
        for (const c of connections) c.socket.destroy();
        server.close(() => r());
      }),
  };
}
