'use strict';
// Service simulator: plays the remote-operation service on MQTT for tests and the demo.
//
// It answers what devices ask the service ("kelo/server"): registration (1 -> 2), gateway list
// (7 -> 8), gateway information (1014 -> 1015) and RTC configuration (19 -> 20), each with a
// scriptable answer, code, delay or silence; it sends what the service or a gateway would send
// (kick-out 16, gateway messages 6 and 10, anything else) on request; and it records every envelope
// that reaches "kelo/server" or a simulated gateway ("kelo/<gw>", "kelo/<gw>_<n>", n a signed number) with its arrival
// time. A second, raw TCP listener plays a broker that refuses every CONNECT with return code 4
// (bad user name or password), a case a real broker does not produce.
//
//   node sim.js --mqtt-port P [--mqtt-host 127.0.0.1] --control-port C [--refuse-port R]
//               [--mqtt-user U --mqtt-password W]
//
// Control endpoint, HTTP on 127.0.0.1:C, JSON in and out (see testbed/service/README.md).
const http = require('http');
const net = require('net');
const { performance } = require('perf_hooks');
const mqtt = require('mqtt');

function parseArgs(argv) {
  const out = {};
  for (let i = 2; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error('bad argument ' + argv[i]);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  return out;
}

const args = parseArgs(process.argv);
const MQTT_HOST = args['mqtt-host'] || '127.0.0.1';
const MQTT_PORT = Number(args['mqtt-port']);
const CONTROL_PORT = Number(args['control-port']);
const REFUSE_PORT = args['refuse-port'] ? Number(args['refuse-port']) : 0;
const SERVICE_ID = 'server';
const MAX_RECORDS = 20000;

function log(...parts) {
  console.log(new Date().toISOString(), ...parts);
}

// ---- scripted state -------------------------------------------------------------------------

function defaultGateways() {
  return [
    { deviceID: 'gw_sim_1', name: 'sim gateway 1', type: 'gateway', status: 'online', streams: 2,
      Ver: 'v2.4.0_r1s', ability: 1 },
    { deviceID: 'gw_sim_2', name: 'sim gateway 2', type: 'gateway', status: 'online', streams: 2,
      Ver: 'v2.4.0_r1p', ability: 1 },
  ];
}

function defaultScript() {
  return {
    // mode "answer" or "silent"; delay_ms before the answer; body: a text sent as "msg" instead of
    // the built answer.
    registration: { mode: 'answer', delay_ms: 0, report_interval: 60, monitor_interval: 2, timestamp: null,
                     body: null },
    gwlist: { mode: 'answer', delay_ms: 0, body: null },
    gwinfo: { mode: 'answer', delay_ms: 0, code: 0, message: 'success', unknown_code: 3,
              unknown_message: 'device not found', body: null },
    rtc: { mode: 'answer', delay_ms: 0, code: 0, signalings: ['ws://127.0.0.1:9/'], lumoData: '', body: null },
  };
}

let gateways = defaultGateways();
let script = defaultScript();
// Overrides for requests from one device id ({"for": id, ...} in POST /script), so that tests
// sharing one simulator do not script each other's answers.
let perSource = new Map();

function scriptFor(source, kind) {
  const own = perSource.get(source);
  return Object.assign({}, script[kind], own && own[kind] ? own[kind] : {});
}
let records = [];
let nextSeq = 1;
let refusals = [];
const timers = new Set();

function later(ms, fn) {
  const t = setTimeout(() => { timers.delete(t); fn(); }, Math.max(0, ms || 0));
  timers.add(t);
}

// ---- MQTT side ------------------------------------------------------------------------------

const client = mqtt.connect({
  host: MQTT_HOST, port: MQTT_PORT, protocol: 'mqtt', protocolVersion: 4,
  clientId: 'kelo-service-sim-' + process.pid, clean: true, reconnectPeriod: 500,
  username: args['mqtt-user'], password: args['mqtt-password'],
});
let mqttReady = false;

client.on('connect', () => {
  client.subscribe('kelo/#', { qos: 0 }, (err) => {
    if (err) { log('subscribe failed', err.message); return; }
    mqttReady = true;
    log('subscribed kelo/#');
  });
});
client.on('close', () => { mqttReady = false; });
client.on('error', (err) => log('mqtt error', err.message));

function publishEnvelope(target, source, type, msg, topic) {
  const envelope = { target: target, source: source, type: type, msg: msg };
  const text = JSON.stringify(envelope, null, '\t');
  client.publish(topic || 'kelo/' + target, text, { qos: 0, retain: false });
  return envelope;
}

function answer(to, type, msg) {
  publishEnvelope(to, SERVICE_ID, type, msg);
}

function watchedTopic(topic) {
  if (topic === 'kelo/' + SERVICE_ID) return true;
  for (const gw of gateways) {
    const base = 'kelo/' + gw.deviceID;
    if (topic === base) return true;
    if (topic.startsWith(base + '_') && /^-?[0-9]+$/.test(topic.slice(base.length + 1))) return true;
  }
  return false;
}

function record(topic, payload, packet) {
  const rec = { seq: nextSeq++, at_ms: Date.now(), mono_ms: Math.round(performance.now()), topic: topic,
                retained: !!packet.retain };
  const text = payload.toString('utf8');
  let env = null;
  try { env = JSON.parse(text); } catch (e) { env = null; }
  if (env && typeof env === 'object' && typeof env.target === 'string' && typeof env.source === 'string' &&
      typeof env.type === 'number' && typeof env.msg === 'string') {
    Object.assign(rec, { target: env.target, source: env.source, type: env.type, msg: env.msg });
    rec.raw = text;
  } else {
    rec.raw = text;
    rec.error = 'not an envelope';
  }
  records.push(rec);
  if (records.length > MAX_RECORDS) records.splice(0, records.length - MAX_RECORDS);
  return rec;
}

function parseBody(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

function handleServiceRequest(rec) {
  const from = rec.source;
  if (!from || from.includes('+') || from.includes('#')) return;
  if (rec.type === 1) {
    const s = scriptFor(from, 'registration');
    if (s.mode === 'silent') return;
    const body = s.body !== null && s.body !== undefined ? String(s.body) : JSON.stringify({
      report_interval: s.report_interval, monitor_interval: s.monitor_interval,
      timestamp: s.timestamp === null || s.timestamp === undefined ? Math.floor(Date.now() / 1000) : s.timestamp,
    });
    later(s.delay_ms, () => answer(from, 2, body));
  } else if (rec.type === 7) {
    const s = scriptFor(from, 'gwlist');
    if (s.mode === 'silent') return;
    const body = s.body !== null && s.body !== undefined ? String(s.body) : JSON.stringify({
      gateways: gateways.map((g) => ({ deviceID: g.deviceID, version: g.Ver })),
    });
    later(s.delay_ms, () => answer(from, 8, body));
  } else if (rec.type === 1014) {
    const s = scriptFor(from, 'gwinfo');
    if (s.mode === 'silent') return;
    let body = s.body;
    if (body === null || body === undefined) {
      const req = parseBody(rec.msg) || {};
      const gw = gateways.find((g) => g.deviceID === req.DeviceID);
      if (!gw) {
        body = JSON.stringify({ Code: s.unknown_code, Message: s.unknown_message });
      } else {
        body = JSON.stringify({ Code: s.code, Message: s.message, deviceID: gw.deviceID, name: gw.name,
                                type: gw.type, status: gw.status, streams: gw.streams,
                                timestamp: Math.floor(Date.now() / 1000), Ver: gw.Ver, ability: gw.ability });
      }
    }
    later(s.delay_ms, () => answer(from, 1015, String(body)));
  } else if (rec.type === 19) {
    const s = scriptFor(from, 'rtc');
    if (s.mode === 'silent') return;
    let body = s.body;
    if (body === null || body === undefined) {
      const req = parseBody(rec.msg) || {};
      body = JSON.stringify({ roomId: req.roomID === undefined ? '' : req.roomID, code: s.code,
                              signalings: s.signalings, lumoData: s.lumoData });
    }
    later(s.delay_ms, () => answer(from, 20, String(body)));
  }
}

client.on('message', (topic, payload, packet) => {
  if (!watchedTopic(topic)) return;
  const rec = record(topic, payload, packet);
  if (topic === 'kelo/' + SERVICE_ID && !rec.error) handleServiceRequest(rec);
});

// ---- broker that refuses every CONNECT with return code 4 ----------------------------------

function connectClientId(buf) {
  // Fixed header, remaining length (varint), protocol name, level, flags, keep-alive, client id.
  let i = 1;
  let mult = 1;
  let len = 0;
  let byte;
  do {
    if (i >= buf.length) return null;
    byte = buf[i++];
    len += (byte & 127) * mult;
    mult *= 128;
  } while (byte & 128 && i < 5);
  if (buf.length < i + len) return null;
  const nameLen = buf.readUInt16BE(i);
  i += 2 + nameLen + 1 + 1 + 2;
  const level = buf[i - 4];
  if (level === 5) {  // MQTT 5: properties before the payload
    let plen = 0;
    mult = 1;
    do { byte = buf[i++]; plen += (byte & 127) * mult; mult *= 128; } while (byte & 128);
    i += plen;
  }
  const idLen = buf.readUInt16BE(i);
  return { level: level, clientId: buf.slice(i + 2, i + 2 + idLen).toString('utf8') };
}

if (REFUSE_PORT) {
  const refuser = net.createServer((sock) => {
    let data = Buffer.alloc(0);
    sock.on('error', () => {});
    sock.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (data[0] !== 0x10) { sock.destroy(); return; }
      let parsed = null;
      try { parsed = connectClientId(data); } catch (e) { parsed = null; }
      if (!parsed) return;  // wait for the rest of the packet
      refusals.push({ at_ms: Date.now(), client_id: parsed.clientId, level: parsed.level });
      // CONNACK: 3.1.1 return code 4; MQTT 5 reason code 0x86 (bad user name or password).
      const connack = parsed.level === 5 ? Buffer.from([0x20, 0x03, 0x00, 0x86, 0x00]) : Buffer.from([0x20, 0x02, 0x00, 0x04]);
      sock.end(connack);
    });
  });
  refuser.listen(REFUSE_PORT, '127.0.0.1', () => log('refusing broker on', REFUSE_PORT));
}

// ---- control endpoint -----------------------------------------------------------------------

function merge(target, patch) {
  for (const k of Object.keys(patch)) {
    if (!(k in target)) throw new Error('unknown key ' + k);
    target[k] = patch[k];
  }
}

function applyScript(body) {
  if (body.for !== undefined) {
    if (typeof body.for !== 'string') throw new Error('"for" must be a device id');
    const own = perSource.get(body.for) || {};
    for (const key of Object.keys(body)) {
      if (key === 'for') continue;
      if (!(key in script)) throw new Error('unknown script part ' + key);
      for (const k of Object.keys(body[key])) if (!(k in script[key])) throw new Error('unknown key ' + k);
      own[key] = Object.assign(own[key] || {}, body[key]);
    }
    perSource.set(body.for, own);
    return;
  }
  for (const key of Object.keys(body)) {
    if (key === 'gateways') {
      if (!Array.isArray(body.gateways)) throw new Error('gateways must be an array');
      gateways = body.gateways.map((g) => Object.assign({ type: 'gateway', status: 'online', streams: 1,
                                                          Ver: 'v2.4.0_r1s', ability: 1, name: g.deviceID }, g));
    } else if (key in script) {
      merge(script[key], body[key]);
    } else {
      throw new Error('unknown script part ' + key);
    }
  }
}

function doSend(body) {
  if (body.raw !== undefined) {
    if (typeof body.topic !== 'string') throw new Error('raw needs a topic');
    client.publish(body.topic, String(body.raw), { qos: 0, retain: !!body.retain });
    return { topic: body.topic };
  }
  if (typeof body.target !== 'string' || typeof body.type !== 'number') throw new Error('send needs target and type');
  let msg = body.msg === undefined ? '' : body.msg;
  if (typeof msg !== 'string') msg = JSON.stringify(msg);
  const source = typeof body.source === 'string' ? body.source : SERVICE_ID;
  const env = publishEnvelope(body.target, source, body.type, msg, body.topic);
  return { envelope: env };
}

function selectRecords(query) {
  const since = Number(query.get('since') || 0);
  const type = query.get('type');
  const source = query.get('source');
  const topic = query.get('topic');
  return records.filter((r) => r.seq > since && (type === null || r.type === Number(type)) &&
                               (source === null || r.source === source) && (topic === null || r.topic === topic));
}

function reply(res, code, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const control = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let body = {};
    try {
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.length) body = JSON.parse(text);
      if (req.method === 'GET' && url.pathname === '/health') {
        return reply(res, 200, { ok: true, mqtt: mqttReady });
      } else if (req.method === 'GET' && url.pathname === '/records') {
        const list = selectRecords(url.searchParams);
        return reply(res, 200, { records: list, next: nextSeq - 1 });
      } else if (req.method === 'GET' && url.pathname === '/refusals') {
        return reply(res, 200, { refusals: refusals });
      } else if (req.method === 'GET' && url.pathname === '/script') {
        const own = url.searchParams.get('for');
        return reply(res, 200, { script: script, gateways: gateways,
                                 own: own === null ? undefined : (perSource.get(own) || {}) });
      } else if (req.method === 'POST' && url.pathname === '/script') {
        applyScript(body);
        return reply(res, 200, { ok: true, script: script, gateways: gateways });
      } else if (req.method === 'POST' && url.pathname === '/send') {
        if (!mqttReady) return reply(res, 503, { ok: false, error: 'not connected to the broker' });
        const sent = doSend(body);
        return reply(res, 200, Object.assign({ ok: true }, sent));
      } else if (req.method === 'POST' && url.pathname === '/reset') {
        if (typeof body.for === 'string') {  // only this device's overrides
          perSource.delete(body.for);
          return reply(res, 200, { ok: true, next: nextSeq - 1 });
        }
        for (const t of timers) clearTimeout(t);
        timers.clear();
        perSource = new Map();
        records = [];
        refusals = [];
        script = defaultScript();
        gateways = defaultGateways();
        return reply(res, 200, { ok: true, next: nextSeq - 1 });
      }
      return reply(res, 404, { ok: false, error: 'no such endpoint ' + req.method + ' ' + url.pathname });
    } catch (e) {
      return reply(res, 400, { ok: false, error: e.message });
    }
  });
});
control.listen(CONTROL_PORT, '127.0.0.1', () => log('control on', CONTROL_PORT));

function shutdown() {
  for (const t of timers) clearTimeout(t);
  client.end(true);
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
