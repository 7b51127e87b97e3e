#!/usr/bin/env node
// The room server of the testbed: socket.io 4 on the namespace "/lumolite" (plain, TLS with the run's test CA,
// and TLS with a self-signed certificate), the HTTP scheduling endpoints "/config" and "/usersig" on the plain
// and TLS ports, and one HTTP control endpoint (JSON) through which tests script it and read what it received.
//
//   node room_server.js --port P --tls-port T --self-signed-port S --control-port C
//                       [--ping-interval ms] [--ping-timeout ms]
// Certificates: KELO_SERVER_CERT / KELO_SERVER_KEY and KELO_SELF_SIGNED_CERT / KELO_SELF_SIGNED_KEY.
//
// Control endpoint (127.0.0.1:C):
//   GET  /records          what was received: connections, events, client acks, disconnects, http requests
//                          (method, path, query, body, content_type, headers as received: "raw_headers" is the
//                          [name, value, ...] list with the client's spelling, "headers" lower-cased, address)
//   GET  /clients          the sockets connected now
//   POST /script           {"acks": {"<event>" | "<event>@<roomId>": {"reply": [...]} | {"code", "msg", "data"}
//                                     | {"none": true} | {"drop": true}, with optional "delay_ms"}
//                                     (null removes a script),
//                           "connect": {"refuse": "<message>"} | null (a query key "refuse" does the same
//                           for one connection),
//                           "http": {"/config" | "/usersig": {"status", "body", "delay_ms"} | null},
//                           "http_queue": {"/config" | "/usersig" | "<path>@<key>": [{"status", "body", "delay_ms"}
//                                          | {"close": true, "delay_ms"}, ...] | null}}
//                          An "http_queue" entry answers one request of its path and is used up, in order (a
//                          "close" entry closes the connection without an answer); when a path's queue is empty,
//                          its "http" script (or the default answer) applies. Each POST appends to the queue. A
//                          "<path>@<key>" queue (key: the "roomId" of a "/config" body, the "userId" query value of
//                          "/usersig") serves only the requests with that key and is tried first.
//                          An answer with "stream": {"bytes", "chunk_bytes", "interval_ms", "max_ms"} sends its
//                          status and headers at once, then "chunk_bytes" (default 1) bytes of "x" every
//                          "interval_ms" (default 0: as fast as the client reads) until "bytes" are out (then it
//                          ends; without "bytes" the body is chunked and never ends) or "max_ms" (default 120000)
//                          have passed (then the connection is closed). Each such answer is recorded under
//                          "http_streams": {path, key, written, duration_ms and one of ended, client_closed,
//                          timed_out}.
//                          "ack_queue": {"<event>" | "<event>@<roomId>": [<ack script>, ...] | null}: one entry per
//                          request, in order, each with its own "delay_ms"; used before the "acks" script. Each
//                          POST appends.
//                          "getstats": {"period_ms": n} (every joined member; 0 stops) |
//                                      {"room": roomId, "period_ms": n} (that room only; a null period: back to
//                                      the server-wide one)
//   Room state: every user's tracks, kept from "publish" (its "tracks" and "sessionId") and "unpublish", are
//   listed in the join and "getUserList" replies ({"userId", "sessionId", "tracks": [{"trackId", "mediaType"}]}),
//   announced to the other members as "trackPublish" {"srcUserId", "trackId", "mediaType", "sessionId"} and
//   "trackUnpublish", and dropped when the user leaves; "mute"/"unmute" reach the others as "trackMute"/
//   "trackUnmute" {"srcUserId", "trackId", "mediaType"}.
//   Media endpoint: a member that emits "mediaEndpoint" {"roomId"} becomes that room's media endpoint; the other
//   members' "publish", "unpublish", "subscribe" and "unsubscribe" then reach it as "mediaRequest" {"event",
//   "userId", "payload"} with an acknowledgement, and its answer {"sdp", "mediaServer"} returns to the requester
//   as [{"code": 0, "data": {"sdp", "mediaServer"}}] (an answer with a non-zero "code" returns that code and
//   "msg"). Without an endpoint these requests get [{"code": 0, "data": {"sdp": "server-answer:<event>"}}].
//   The endpoint's own "publish"/"unpublish" only announce its tracks; the join answers of the room's other
//   members name it as "mediaServer" (the "mediaServer" text of its "mediaEndpoint", default "127.0.0.1").
//   POST /send             {"event", "args": [...], "to": sid | "user": userId (default: all), "ack": bool,
//                           "timeout_ms", "repeat": n} → {"sent": n, "acks": [{"sid", "args"} | {"sid", "timeout": true}]}
//                          "repeat" sends the event n times to each target (acknowledgements are not asked then),
//                          with "{i}" in the event's name and in every text of "args" replaced by the count
//                          0 … n-1.
//   POST /disconnect       {"to" | "user" (default: all), "mode": "namespace" (DISCONNECT packet) | "close"}
//   POST /reset            forget records and scripts (the "getstats" period goes back to 3000 ms)
//
// Like a room service, the server asks every joined member for its statistics: "getstats" {} with an
// acknowledgement request, every 3000 ms unless a "getstats" script changes the period. Each request is
// recorded under "getstats": {sid, userId, roomId, args (the acknowledgement) | timeout: true}.
"use strict";

const fs = require("fs");
const http = require("http");
const https = require("https");
const { Server } = require("socket.io");
const sioParser = require("socket.io-parser");

const NSP = "/lumolite";
// socket.io reserves the event name "disconnect"; the room protocol uses it as an ordinary event. On the wire
// it stays "disconnect"; inside this server it goes by this alias.
const DISCONNECT_ALIAS = "kelo:disconnect-event";
const RELAYED = new Set(["invite", "offer", "answer", "candidate", "disconnect", "customData"]);

function parseArgs(argv) {
  // A client that misses a ping's answer by more than pingTimeout is dropped. 1500 ms dropped clients
  // that were only busy (a gateway simulator under a sanitizer on a loaded machine), and the room
  // then saw the gateway leave and join again in the middle of a publication; a frozen server is
  // still noticed by its clients within 6.5 s. The timeout is scaled by the run's time factor
  // (KELO_TEST_TIME_SCALE, as the tests' waits are): a simulator stopped for 9 s is dropped at 5 s, and
  // the operator then sees the gateway leave and join its rooms again in the middle of a test.
  const scale = Math.max(1, Number(process.env.KELO_TEST_TIME_SCALE) || 1);
  const out = { pingInterval: 1500, pingTimeout: Math.round(5000 * scale) };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "").replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    out[key] = Number(argv[i + 1]);
  }
  for (const k of ["port", "tlsPort", "selfSignedPort", "controlPort"]) {
    if (!Number.isInteger(out[k]) || out[k] <= 0) {
      console.error("room_server: missing --" + k);
      process.exit(2);
    }
  }
  return out;
}

const opts = parseArgs(process.argv);

// A parser that lets an EVENT named "disconnect" through in both directions.
class Encoder extends sioParser.Encoder {
  encode(obj) {
    if (obj.type === sioParser.PacketType.EVENT && Array.isArray(obj.data) && obj.data[0] === DISCONNECT_ALIAS) {
      obj = Object.assign({}, obj, { data: ["disconnect"].concat(obj.data.slice(1)) });
    }
    return super.encode(obj);
  }
}
class Decoder extends sioParser.Decoder {
  decodeString(str) {
    if (str.charAt(0) === "2") {
      let i = 1;
      if (str.charAt(i) === "/") {
        const comma = str.indexOf(",", i);
        i = comma < 0 ? str.length : comma + 1;
      }
      while (i < str.length && str.charAt(i) >= "0" && str.charAt(i) <= "9") i++;
      const m = /^\[\s*"disconnect"/.exec(str.slice(i));
      if (m) str = str.slice(0, i) + '["' + DISCONNECT_ALIAS + '"' + str.slice(i + m[0].length);
    }
    return super.decodeString(str);
  }
}
const parser = { protocol: sioParser.protocol, PacketType: sioParser.PacketType, Encoder, Decoder };

// ---- state ----
const GETSTATS_PERIOD_MS = 3000;
let seq = 0;
let records;
let script;
let endpoints; // roomId -> the media endpoint's info
function reset() {
  records = { connections: [], events: [], client_acks: [], disconnects: [], http: [], getstats: [],
              http_streams: [] };
  script = { acks: {}, ack_queue: {}, connect: null, http: {}, http_queue: {},
             getstats: { period_ms: GETSTATS_PERIOD_MS, rooms: {} } };
  endpoints = new Map();
}
reset();
function record(kind, entry) {
  entry.seq = ++seq;
  entry.time = Date.now();
  records[kind].push(entry);
  return entry;
}

const sockets = new Map(); // sid -> { socket, server, userId, roomId }
function roomUsers(roomId) {
  const users = [];
  for (const info of sockets.values()) {
    if (info.roomId === roomId && info.userId) {
      const tracks = [...info.tracks.values()].map((t) => ({ trackId: t.trackId, mediaType: t.mediaType }));
      users.push({ userId: info.userId, sessionId: info.sessionId, tracks });
    }
  }
  return users;
}
function leaveRoom(info) {
  if (!info.roomId) return;
  info.socket.leave(info.roomId);
  info.socket.to(info.roomId).emit("userLeave", { srcUserId: info.userId });
  if (endpoints.get(info.roomId) === info) endpoints.delete(info.roomId);
  info.tracks.clear();
  info.sessionId = "";
  info.roomId = null;
}
const MEDIA_REQUESTS = new Set(["publish", "unpublish", "subscribe", "unsubscribe"]);
// Keeps the user's tracks and tells the other members.
function applyTracks(info, name, data) {
  if ((name !== "publish" && name !== "unpublish") || !info.roomId || !data || !Array.isArray(data.tracks)) return;
  if (name === "publish") info.sessionId = String(data.sessionId || "");
  for (const t of data.tracks) {
    if (!t || typeof t !== "object") continue;
    const trackId = String(t.trackId || "");
    const mediaType = String(t.mediaType || "");
    if (name === "publish") {
      info.tracks.set(trackId, { trackId, mediaType });
      info.socket.to(info.roomId).emit("trackPublish", { srcUserId: info.userId, trackId, mediaType,
                                                         sessionId: info.sessionId });
    } else if (info.tracks.delete(trackId)) {
      info.socket.to(info.roomId).emit("trackUnpublish", { srcUserId: info.userId, trackId, mediaType });
    }
  }
}
// Asks the room's media endpoint; resolves to the acknowledgement list for the requester.
function askEndpoint(endpoint, info, name, data) {
  return new Promise((resolve) => {
    endpoint.socket.timeout(10000).emit("mediaRequest", { event: name, userId: info.userId, payload: data },
      (err, answer) => {
        if (err || !answer || typeof answer !== "object") return resolve([{ code: 500, msg: "no media answer" }]);
        if (answer.code) return resolve([{ code: answer.code, msg: String(answer.msg || "") }]);
        const out = { sdp: String(answer.sdp || "") };
        if (answer.mediaServer !== undefined) out.mediaServer = answer.mediaServer;
        resolve([{ code: 0, data: out }]);
      });
  });
}
function findUser(userId, roomId) {
  for (const info of sockets.values()) {
    if (info.userId === userId && (roomId === undefined || info.roomId === roomId)) return info;
  }
  return null;
}
function targets(body) {
  const all = [...sockets.values()];
  if (body.to) return all.filter((i) => i.socket.id === body.to);
  if (body.user) return all.filter((i) => i.userId === body.user);
  return all;
}
const wireName = (name) => (name === "disconnect" ? DISCONNECT_ALIAS : name);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- room protocol ----
function defaultReply(info, name, payload) {
  const data = payload && typeof payload === "object" ? payload : {};
  const ok = { code: 0, msg: "ok" };
  switch (name) {
    case "join":
    case "rejoin": {
      leaveRoom(info);
      info.userId = String(data.userId || "");
      info.roomId = String(data.roomId || "");
      info.socket.join(info.roomId);
      info.socket.to(info.roomId).emit("userJoin", { srcUserId: info.userId });
      const endpoint = endpoints.get(info.roomId);
      const mediaServer = endpoint && endpoint !== info ? endpoint.mediaServer : "127.0.0.1";
      return [{ code: 0, msg: "ok",
                data: { mediaServer, iceServers: [], userList: roomUsers(info.roomId) } }];
    }
    case "leave":
      leaveRoom(info);
      return [ok];
    case "publish":
    case "unpublish":
      applyTracks(info, name, data);
      return [{ code: 0, msg: "ok", data: { sdp: "server-answer:" + name } }];
    case "subscribe":
    case "unsubscribe":
      return [{ code: 0, msg: "ok", data: { sdp: "server-answer:" + name } }];
    case "mute":
    case "unmute":
      if (info.roomId) {
        info.socket.to(info.roomId).emit(name === "mute" ? "trackMute" : "trackUnmute",
          { srcUserId: info.userId, trackId: String(data.trackId || ""), mediaType: String(data.mediaType || "") });
      }
      return [ok];
    case "mediaEndpoint":
      if (info.roomId || data.roomId) {
        const roomId = String(data.roomId || info.roomId);
        info.mediaServer = String(data.mediaServer || "127.0.0.1");
        endpoints.set(roomId, info);
      }
      return [ok];
    case "getUserList":
      return [{ code: 0, msg: "ok", data: { userList: info.roomId ? roomUsers(info.roomId) : [] } }];
    default:
      if (RELAYED.has(name)) {
        const target = findUser(String(data.srcUserId || ""), info.roomId);
        if (!target || !info.roomId) return [{ code: 1, msg: "user not found" }];
        const forwarded = Object.assign({}, data, { srcUserId: info.userId });
        target.socket.timeout(5000).emit(wireName(name), forwarded, (err, ...args) => {
          record("client_acks", { sid: target.socket.id, name, args: err ? null : args, timeout: !!err });
        });
        return [ok];
      }
      return [ok];
  }
}

async function onEvent(info, name, args) {
  let ack = null;
  if (args.length && typeof args[args.length - 1] === "function") ack = args.pop();
  const payload = args[0] && typeof args[0] === "object" ? args[0] : {};
  const roomId = info.roomId || (name === "join" || name === "rejoin" ? String(payload.roomId || "") : null);
  record("events", { server: info.server, sid: info.socket.id, userId: info.userId || payload.userId || null,
                     roomId, name, args, ack: !!ack });
  // A script for "<event>@<roomId>" applies to that room only and wins over one for "<event>".
  const queued = (roomId && script.ack_queue[name + "@" + roomId]) || script.ack_queue[name];
  const s = queued && queued.length ? queued.shift() : (roomId && script.acks[name + "@" + roomId]) || script.acks[name];
  if (s && s.drop) {
    info.socket.conn.close();
    return;
  }
  let reply;
  if (s && s.reply) {
    reply = s.reply;
    applyTracks(info, name, payload);
  } else if (s && (s.code !== undefined || s.data !== undefined || s.msg !== undefined)) {
    const el = { code: s.code === undefined ? 0 : s.code };
    if (s.msg !== undefined) el.msg = s.msg;
    if (s.data !== undefined) el.data = s.data;
    reply = [el];
    if (name === "join" || name === "rejoin" || RELAYED.has(name)) defaultReply(info, name, args[0]);
    applyTracks(info, name, payload);
  } else if (MEDIA_REQUESTS.has(name) && info.roomId && endpoints.has(info.roomId) &&
             endpoints.get(info.roomId) !== info) {
    applyTracks(info, name, payload);
    reply = await askEndpoint(endpoints.get(info.roomId), info, name, payload);
  } else {
    reply = defaultReply(info, name, args[0]);
  }
  if (s && s.delay_ms) await sleep(s.delay_ms);
  if (ack && !(s && s.none)) ack(...reply);
}

// ---- periodic statistics requests ----
function getstatsPeriod(roomId) {
  const own = script.getstats.rooms[roomId];
  return own !== undefined ? own : script.getstats.period_ms;
}
// One timer per socket: while the socket is in a room and the period is above 0 it asks for "getstats"
// each period; otherwise it looks again after a short while (a period change takes effect then).
function scheduleGetstats(info) {
  if (!sockets.has(info.socket.id)) return;
  const period = info.roomId ? getstatsPeriod(info.roomId) : 0;
  const wait = period > 0 ? period : 200;
  info.getstatsTimer = setTimeout(() => {
    const now = info.roomId ? getstatsPeriod(info.roomId) : 0;
    if (now > 0 && sockets.has(info.socket.id)) {
      const entry = { sid: info.socket.id, userId: info.userId, roomId: info.roomId };
      info.socket.timeout(5000).emit("getstats", {}, (err, ...args) => {
        if (err) entry.timeout = true;
        else entry.args = args;
        record("getstats", entry);
      });
    }
    scheduleGetstats(info);
  }, wait);
}

function attach(io, server) {
  io.of(NSP).use((socket, next) => {
    // A connection whose query carries "refuse" is refused with that text (tests of the CONNECT_ERROR path).
    const refuse = socket.handshake.query.refuse || (script.connect && script.connect.refuse);
    if (refuse) return next(new Error(String(refuse)));
    next();
  });
  io.of(NSP).on("connection", (socket) => {
    const info = { socket, server, userId: null, roomId: null, sessionId: "", tracks: new Map(),
                   getstatsTimer: null };
    sockets.set(socket.id, info);
    scheduleGetstats(info);
    record("connections", { server, sid: socket.id, nsp: NSP, address: socket.handshake.address,
                            query: socket.handshake.query, auth: socket.handshake.auth });
    socket.onAny((ev, ...args) => {
      onEvent(info, ev === DISCONNECT_ALIAS ? "disconnect" : ev, args).catch((e) => console.error(e));
    });
    socket.on("disconnect", (reason) => {
      sockets.delete(socket.id);
      clearTimeout(info.getstatsTimer);
      record("disconnects", { server, sid: socket.id, reason });
      leaveRoom(info);
    });
  });
}

// ---- scheduling endpoints ----
function schedulingHandler(server, ownUrl) {
  return (req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => { body += c; });
    req.on("end", async () => {
      const u = new URL(req.url, "http://127.0.0.1");
      const query = Object.fromEntries(u.searchParams.entries());
      record("http", { server, method: req.method, path: u.pathname, query, body,
                       content_type: req.headers["content-type"] || "", headers: req.headers,
                       raw_headers: req.rawHeaders, address: req.socket.remoteAddress });
      // A queue for "<path>@<key>" (key: the body's "roomId" for "/config", the "userId" query value for
      // "/usersig") serves only those requests and wins over the queue of the path.
      let key = query.userId;
      if (u.pathname === "/config") {
        try { key = JSON.parse(body).roomId; } catch (e) { key = undefined; }
      }
      const own = key !== undefined ? script.http_queue[u.pathname + "@" + key] : undefined;
      const queue = own && own.length ? own : script.http_queue[u.pathname];
      const s = queue && queue.length ? queue.shift() : script.http[u.pathname];
      if (s && s.close) {
        if (s.delay_ms) await sleep(s.delay_ms);
        req.socket.destroy();
        return;
      }
      if (s && s.stream) {
        if (s.delay_ms) await sleep(s.delay_ms);
        return streamAnswer(res, s.status === undefined ? 200 : s.status, s.stream, u.pathname, key);
      }
      let status = 404;
      let out = { code: 404, msg: "not found" };
      if (u.pathname === "/config" && req.method === "POST") {
        status = 200;
        out = { code: 0, msg: "ok", data: { signalings: [ownUrl] } };
      } else if (u.pathname === "/usersig" && req.method === "GET") {
        status = 200;
        out = "usersig-" + (query.sdkAppId || "") + "-" + (query.userId || "");
      }
      if (s) {
        if (s.status !== undefined) status = s.status;
        if (s.body !== undefined) out = s.body;
        if (s.delay_ms) await sleep(s.delay_ms);
      }
      const text = typeof out === "string" ? out : JSON.stringify(out);
      res.writeHead(status, { "content-type": typeof out === "string" ? "text/plain" : "application/json" });
      res.end(text);
    });
  };
}

// An answer whose body comes slowly, without end, or in bulk (see "stream" in the header).
function streamAnswer(res, status, st, path, key) {
  const entry = { path, key: key === undefined ? null : key, written: 0, ended: false, client_closed: false };
  const started = Date.now();
  const total = st.bytes === undefined ? null : Number(st.bytes);
  const chunk = Buffer.alloc(Math.max(1, Number(st.chunk_bytes) || 1), "x");
  const interval = Math.max(0, Number(st.interval_ms) || 0);
  const maxMs = st.max_ms === undefined ? 120000 : Number(st.max_ms);
  const headers = { "content-type": "application/json" };
  if (total !== null) headers["content-length"] = String(total);
  res.writeHead(status, headers);
  res.flushHeaders();
  let done = false;
  const finish = (how) => {
    if (done) return;
    done = true;
    entry[how] = true;
    entry.duration_ms = Date.now() - started;
    record("http_streams", entry);
  };
  res.on("close", () => { if (!entry.ended) finish("client_closed"); });
  const step = () => {
    if (done) return;
    if (Date.now() - started >= maxMs) {
      finish("timed_out");
      res.socket && res.socket.destroy();
      return;
    }
    if (total !== null && entry.written >= total) {
      entry.ended = true;
      res.end();
      finish("ended");
      return;
    }
    const piece = total === null ? chunk : chunk.subarray(0, Math.min(chunk.length, total - entry.written));
    entry.written += piece.length;
    const more = res.write(piece);
    if (interval > 0) setTimeout(step, interval);
    else if (more) setImmediate(step);
    else res.once("drain", step);
  };
  step();
}

function makeServer(server, port) {
  let h;
  if (server === "plain") {
    h = http.createServer(schedulingHandler(server, "http://127.0.0.1:" + port));
  } else {
    const cert = server === "tls" ? process.env.KELO_SERVER_CERT : process.env.KELO_SELF_SIGNED_CERT;
    const key = server === "tls" ? process.env.KELO_SERVER_KEY : process.env.KELO_SELF_SIGNED_KEY;
    h = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key), minVersion: "TLSv1.2" },
                           schedulingHandler(server, "https://127.0.0.1:" + port));
  }
  const io = new Server(h, { parser, pingInterval: opts.pingInterval, pingTimeout: opts.pingTimeout,
                             serveClient: false, cors: { origin: false } });
  attach(io, server);
  h.listen(port, "127.0.0.1");
  return io;
}

const servers = [makeServer("plain", opts.port), makeServer("tls", opts.tlsPort),
                 makeServer("selfsigned", opts.selfSignedPort)];

// ---- control endpoint ----
async function control(req, body) {
  const u = new URL(req.url, "http://127.0.0.1");
  if (req.method === "GET" && u.pathname === "/records") return records;
  if (req.method === "GET" && u.pathname === "/clients") {
    return [...sockets.values()].map((i) => ({ sid: i.socket.id, server: i.server, userId: i.userId,
                                               roomId: i.roomId, address: i.socket.handshake.address }));
  }
  if (req.method !== "POST") return null;
  if (u.pathname === "/reset") {
    reset();
    return { ok: true };
  }
  if (u.pathname === "/script") {
    for (const [k, v] of Object.entries(body.ack_queue || {})) {
      if (v === null) delete script.ack_queue[k];
      else script.ack_queue[k] = (script.ack_queue[k] || []).concat(Array.isArray(v) ? v : [v]);
    }
    for (const part of ["acks", "http"]) {
      for (const [k, v] of Object.entries(body[part] || {})) {
        if (v === null) delete script[part][k];
        else script[part][k] = v;
      }
    }
    for (const [k, v] of Object.entries(body.http_queue || {})) {
      if (v === null) delete script.http_queue[k];
      else script.http_queue[k] = (script.http_queue[k] || []).concat(Array.isArray(v) ? v : [v]);
    }
    if (body.connect !== undefined) script.connect = body.connect;
    const g = body.getstats;
    if (g && typeof g === "object") {
      if (g.room !== undefined) {
        if (g.period_ms === null) delete script.getstats.rooms[String(g.room)];
        else script.getstats.rooms[String(g.room)] = Number(g.period_ms) || 0;
      } else if (g.period_ms !== undefined) {
        script.getstats.period_ms = Number(g.period_ms) || 0;
      }
    }
    return { ok: true, script };
  }
  if (u.pathname === "/send") {
    const list = targets(body);
    const args = Array.isArray(body.args) ? body.args : [];
    const name = String(body.event || "");
    if (body.repeat !== undefined) {
      const n = Math.max(0, Number(body.repeat) || 0);
      const fill = (v, i) => typeof v === "string" ? v.split("{i}").join(String(i))
        : Array.isArray(v) ? v.map((x) => fill(x, i))
        : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x, i)])) : v;
      for (const info of list) {
        for (let i = 0; i < n; i++) info.socket.emit(wireName(fill(name, i)), ...fill(args, i));
      }
      return { ok: true, sent: list.length * n, acks: [] };
    }
    const waits = list.map((info) => new Promise((resolve) => {
      if (!body.ack) {
        info.socket.emit(wireName(name), ...args);
        return resolve(null);
      }
      info.socket.timeout(body.timeout_ms || 5000).emit(wireName(name), ...args, (err, ...resp) => {
        const entry = err ? { sid: info.socket.id, timeout: true } : { sid: info.socket.id, args: resp };
        record("client_acks", Object.assign({ name }, entry));
        resolve(entry);
      });
    }));
    const acks = (await Promise.all(waits)).filter((x) => x);
    return { ok: true, sent: list.length, acks };
  }
  if (u.pathname === "/disconnect") {
    const list = targets(body);
    for (const info of list) {
      if (body.mode === "close") info.socket.conn.close();
      else info.socket.disconnect(false);
    }
    return { ok: true, count: list.length };
  }
  return null;
}

http.createServer((req, res) => {
  let text = "";
  req.setEncoding("utf8");
  req.on("data", (c) => { text += c; });
  req.on("end", async () => {
    let body = {};
    try {
      body = text ? JSON.parse(text) : {};
    } catch (e) {
      res.writeHead(400, { "content-type": "application/json" });
      return res.end(JSON.stringify({ ok: false, error: "body is not JSON" }));
    }
    try {
      const out = await control(req, body);
      res.writeHead(out === null ? 404 : 200, { "content-type": "application/json" });
      res.end(JSON.stringify(out === null ? { ok: false, error: "unknown request" } : out));
    } catch (e) {
      res.writeHead(500, { "content-type": "application/json" });
      res.end(JSON.stringify({ ok: false, error: String(e) }));
    }
  });
}).listen(opts.controlPort, "127.0.0.1");

for (const sig of ["SIGTERM", "SIGINT"]) {
  process.on(sig, () => {
    for (const io of servers) io.close();
    process.exit(0);
  });
}
console.log("room_server: plain %d, tls %d, self-signed %d, control %d", opts.port, opts.tlsPort,
            opts.selfSignedPort, opts.controlPort);
