// A MongoDB server stand-in for the tests, written from the wire protocol's public description:
// it speaks enough of it for the real shell (mongosh) to connect, authenticate and run
// db.serverStatus(), on 127.0.0.1 at an ephemeral port.
//
// Speaks: OP_MSG (section kinds 0 and 1, checksum flag tolerated) and the legacy OP_QUERY
// handshake answered with OP_REPLY; BSON (every type a client sends; answers use double, string,
// document, array, binary, bool, date, null, int32 and int64); hello/isMaster as a standalone
// server without topologyVersion (so clients poll instead of streaming); buildInfo; SCRAM-SHA-256
// (RFC 5802/7677) with one user on the admin database; connectionStatus (showPrivileges);
// serverStatus with the types a real server uses, its counters advancing on every call.
// Everything else it is asked is answered with CommandNotFound and logged.
// Does not implement: compression (OP_COMPRESSED), TLS, SCRAM-SHA-1 or any other mechanism,
// SASLprep beyond ASCII passwords, moreToCome/exhaust, sessions, cursors, any data.
//
// Usage: node fake_mongod.js DIR. DIR/config.json is read at every authentication and every
// serverStatus (so a test can change them between runs):
//   { "user": "u", "password": "p", "counters": {"insert": "5", ...}, "step": {"insert": 3, ...},
//     "statusDelayMs": 0, "clusterMonitor": true }
// It writes DIR/port once it listens, appends one line per command to DIR/commands.log
// ("<connection> <command> <db>", and "auth ok"/"auth failed") and writes each serverStatus
// answer as DIR/status-<n>.json, 64-bit integers as {"$numberLong": "..."}.
'use strict';
const net = require('net');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const dir = process.argv[2];
const config = () => JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
const logLine = (line) => fs.appendFileSync(path.join(dir, 'commands.log'), line + '\n');

// ---- BSON ----------------------------------------------------------------------------------
class Int32 { constructor(v) { this.value = v; } }
class Double { constructor(v) { this.value = v; } }

function cstring(buf, at) {
  const end = buf.indexOf(0, at);
  if (end < 0) throw new Error('unterminated cstring');
  return [buf.toString('utf8', at, end), end + 1];
}

function decodeDocument(buf, at = 0) {
  const size = buf.readInt32LE(at);
  const end = at + size - 1;
  const doc = {};
  let p = at + 4;
  while (p < end) {
    const type = buf[p++];
    let name;
    [name, p] = cstring(buf, p);
    let v;
    switch (type) {
      case 0x01: v = buf.readDoubleLE(p); p += 8; break;
      case 0x02: case 0x0d: case 0x0e: {
        const n = buf.readInt32LE(p);
        v = buf.toString('utf8', p + 4, p + 4 + n - 1);
        p += 4 + n;
        break;
      }
      case 0x03: case 0x04: {
        const n = buf.readInt32LE(p);
        v = decodeDocument(buf, p);
        if (type === 0x04) v = Object.values(v);
        p += n;
        break;
      }
      case 0x05: {
        const n = buf.readInt32LE(p);
        v = Buffer.from(buf.subarray(p + 5, p + 5 + n));
        p += 5 + n;
        break;
      }
      case 0x06: case 0x0a: case 0x7f: case 0xff: v = null; break;
      case 0x07: v = buf.toString('hex', p, p + 12); p += 12; break;
      case 0x08: v = buf[p] !== 0; p += 1; break;
      case 0x09: v = new Date(Number(buf.readBigInt64LE(p))); p += 8; break;
      case 0x0b: { let a; [a, p] = cstring(buf, p); [v, p] = cstring(buf, p); v = a; break; }
      case 0x10: v = buf.readInt32LE(p); p += 4; break;
      case 0x11: v = buf.readBigUInt64LE(p); p += 8; break;
      case 0x12: v = buf.readBigInt64LE(p); p += 8; break;
      case 0x13: v = buf.toString('hex', p, p + 16); p += 16; break;
      default: throw new Error('unsupported BSON type 0x' + type.toString(16));
    }
    doc[name] = v;
  }
  return doc;
}

// Plain numbers: int32 when they are integers that fit, double otherwise; BigInt: int64.
function encodeDocument(doc) {
  const parts = [];
  for (const [name, value] of Object.entries(doc)) {
    if (value === undefined) continue;
    const key = Buffer.from(name + '\0', 'utf8');
    let type, body;
    if (value === null) { type = 0x0a; body = Buffer.alloc(0); }
    else if (value instanceof Int32) { type = 0x10; body = Buffer.alloc(4); body.writeInt32LE(value.value); }
    else if (value instanceof Double) { type = 0x01; body = Buffer.alloc(8); body.writeDoubleLE(value.value); }
    else if (typeof value === 'bigint') { type = 0x12; body = Buffer.alloc(8); body.writeBigInt64LE(value); }
    else if (typeof value === 'number') {
      if (Number.isInteger(value) && value >= -(2 ** 31) && value < 2 ** 31) {
        type = 0x10; body = Buffer.alloc(4); body.writeInt32LE(value);
      } else { type = 0x01; body = Buffer.alloc(8); body.writeDoubleLE(value); }
    } else if (typeof value === 'boolean') { type = 0x08; body = Buffer.from([value ? 1 : 0]); }
    else if (typeof value === 'string') {
      const s = Buffer.from(value, 'utf8');
      type = 0x02; body = Buffer.alloc(4 + s.length + 1);
      body.writeInt32LE(s.length + 1); s.copy(body, 4);
    } else if (value instanceof Date) { type = 0x09; body = Buffer.alloc(8); body.writeBigInt64LE(BigInt(value.getTime())); }
    else if (Buffer.isBuffer(value)) {
      type = 0x05; body = Buffer.alloc(5 + value.length);
      body.writeInt32LE(value.length); body[4] = 0; value.copy(body, 5);
    } else if (Array.isArray(value)) { type = 0x04; body = encodeDocument(Object.assign({}, value)); }
    else { type = 0x03; body = encodeDocument(value); }
    parts.push(Buffer.from([type]), key, body);
  }
  const content = Buffer.concat(parts);
  const out = Buffer.alloc(4 + content.length + 1);
  out.writeInt32LE(out.length);
  content.copy(out, 4);
  return out;
}

// For the status files: 64-bit integers in the extended JSON form, so no digit is lost.
const toJson = (doc) => JSON.stringify(doc, (k, v) =>
  typeof v === 'bigint' ? { $numberLong: v.toString() }
    : v instanceof Int32 || v instanceof Double ? v.value : v);

// ---- SCRAM-SHA-256 (RFC 5802, RFC 7677) ------------------------------------------------------
const H = (data) => crypto.createHash('sha256').update(data).digest();
const HMAC = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const xor = (a, b) => Buffer.from(a.map((x, i) => x ^ b[i]));
const attrs = (text) => Object.fromEntries(text.split(',').map((kv) => [kv[0], kv.slice(2)]));
const saslName = (name) => name.replace(/=2C/g, ',').replace(/=3D/g, '=');
const salt = crypto.randomBytes(16);
const iterations = 4096;

function saslStart(conn, cmd) {
  if (cmd.mechanism !== 'SCRAM-SHA-256') return authFailed(conn);
  const clientFirst = cmd.payload.toString('utf8');
  const bare = clientFirst.replace(/^[^,]*,[^,]*,/, '');  // after the GS2 header
  const a = attrs(bare);
  const serverFirst = `r=${a.r}${crypto.randomBytes(18).toString('base64')},s=${salt.toString('base64')},i=${iterations}`;
  conn.scram = { user: saslName(a.n), bare, serverFirst, nonce: attrs(serverFirst).r };
  return { conversationId: 1, done: false, payload: Buffer.from(serverFirst), ok: 1 };
}

function saslContinue(conn, cmd) {
  const s = conn.scram;
  conn.scram = null;
  if (!s) return authFailed(conn);
  const clientFinal = cmd.payload.toString('utf8');
  const withoutProof = clientFinal.replace(/,p=[^,]*$/, '');
  const a = attrs(clientFinal);
  const c = config();
  const salted = crypto.pbkdf2Sync(String(c.password || ''), salt, iterations, 32, 'sha256');
  const clientKey = HMAC(salted, 'Client Key');
  const authMessage = `${s.bare},${s.serverFirst},${withoutProof}`;
  const signature = HMAC(H(clientKey), authMessage);
  const proof = Buffer.from(a.p || '', 'base64');
  const ok = s.user === c.user && a.r === s.nonce && proof.length === 32 &&
    H(xor(proof, signature)).equals(H(clientKey));
  if (!ok) return authFailed(conn);
  conn.authenticated = true;
  logLine(`${conn.id} auth ok`);
  const serverSig = HMAC(HMAC(salted, 'Server Key'), authMessage);
  return { conversationId: 1, done: true, payload: Buffer.from('v=' + serverSig.toString('base64')), ok: 1 };
}

function authFailed(conn) {
  logLine(`${conn.id} auth failed`);
  return { ok: 0, errmsg: 'Authentication failed.', code: 18, codeName: 'AuthenticationFailed' };
}

// ---- commands ------------------------------------------------------------------------------
const started = Date.now();
let statusCalls = 0;
let connections = 0;
const counters = {};

function hello(conn) {
  return {
    helloOk: true, ismaster: true, isWritablePrimary: true, maxBsonObjectSize: 16777216,
    maxMessageSizeBytes: 48000000, maxWriteBatchSize: 100000, localTime: new Date(),
    logicalSessionTimeoutMinutes: 30, connectionId: conn.id, minWireVersion: 0,
    maxWireVersion: 21, readOnly: false, saslSupportedMechs: ['SCRAM-SHA-256'], ok: new Double(1),
  };
}

function serverStatus() {
  const c = config();
  const names = ['insert', 'query', 'update', 'delete', 'getmore', 'command'];
  for (const n of names) {
    if (counters[n] === undefined) counters[n] = BigInt((c.counters || {})[n] || 0);
    counters[n] += BigInt((c.step || {})[n] || 0);
  }
  statusCalls += 1;
  const now = Date.now();
  const doc = {
    host: 'fake-mongod', version: '7.0.14', process: 'mongod', pid: BigInt(process.pid),
    uptime: new Double((now - started) / 1000), uptimeMillis: BigInt(now - started),
    localTime: new Date(now),
    connections: { current: new Int32(connections), available: new Int32(838860 - connections),
      totalCreated: new Int32(statusCalls + 2), active: new Int32(1) },
    logicalSessionRecordCache: { activeSessionsCount: new Int32(statusCalls % 5),
      sessionsCollectionJobCount: new Int32(0) },
    mem: { bits: new Int32(64), resident: new Int32(80 + statusCalls), virtual: new Int32(2600),
      supported: true },
    opcounters: Object.fromEntries(names.map((n) => [n, counters[n]])),
    ok: new Double(1),
  };
  fs.writeFileSync(path.join(dir, `status-${statusCalls}.json`), toJson(doc));
  return doc;
}

// The signed-in user and, with showPrivileges, its privileges: clusterMonitor's serverStatus on
// the cluster unless config.json says "clusterMonitor": false (roles are not enforced).
function connectionStatus(conn, cmd) {
  const c = config();
  const users = conn.authenticated ? [{ user: c.user, db: 'admin' }] : [];
  const authInfo = { authenticatedUsers: users, authenticatedUserRoles: [] };
  if (cmd.showPrivileges) {
    authInfo.authenticatedUserPrivileges = !conn.authenticated ? []
      : c.clusterMonitor === false ? [{ resource: { db: 'app', collection: '' }, actions: ['find'] }]
        : [{ resource: { cluster: true }, actions: ['connPoolStats', 'serverStatus', 'top'] }];
  }
  return { authInfo, ok: new Double(1) };
}

const notFound = (name) => ({ ok: 0, errmsg: `no such command: '${name}'`, code: 59,
  codeName: 'CommandNotFound' });

function answer(conn, cmd) {
  const name = Object.keys(cmd)[0];
  logLine(`${conn.id} ${name} ${cmd.$db || ''}`);
  switch (name.toLowerCase()) {
    case 'hello': case 'ismaster': return hello(conn);
    case 'buildinfo':
      return { version: '7.0.14', versionArray: [7, 0, 14, 0], gitVersion: 'fake', modules: [],
        bits: 64, maxBsonObjectSize: 16777216, ok: new Double(1) };
    case 'ping': case 'endsessions': return { ok: new Double(1) };
    case 'saslstart': return saslStart(conn, cmd);
    case 'saslcontinue': return saslContinue(conn, cmd);
    case 'serverstatus':
      if (config().user && !conn.authenticated) {
        return { ok: 0, errmsg: 'command serverStatus requires authentication', code: 13,
          codeName: 'Unauthorized' };
      }
      return serverStatus();
    case 'connectionstatus': return connectionStatus(conn, cmd);
    default: return notFound(name);
  }
}

// ---- messages ------------------------------------------------------------------------------
const OP_REPLY = 1, OP_QUERY = 2004, OP_MSG = 2013;
let nextRequestId = 1;

function header(length, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(length); h.writeInt32LE(nextRequestId++, 4);
  h.writeInt32LE(responseTo, 8); h.writeInt32LE(opCode, 12);
  return h;
}

function opMsgReply(requestId, doc) {
  const body = encodeDocument(doc);
  const flagsAndKind = Buffer.alloc(5);
  return Buffer.concat([header(16 + 5 + body.length, requestId, OP_MSG), flagsAndKind, body]);
}

function opReply(requestId, doc) {
  const body = encodeDocument(doc);
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(1, 16);  // numberReturned
  return Buffer.concat([header(16 + 20 + body.length, requestId, OP_REPLY), fixed, body]);
}

async function handle(conn, msg) {
  const requestId = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_MSG) {
    const flags = msg.readUInt32LE(16);
    const end = msg.length - (flags & 1 ? 4 : 0);
    let cmd = null;
    for (let p = 20; p < end;) {
      const kind = msg[p++];
      if (kind === 0) { cmd = decodeDocument(msg, p); p += msg.readInt32LE(p); continue; }
      const size = msg.readInt32LE(p);
      const [id, docsAt] = cstring(msg, p + 4);
      const docs = [];
      for (let q = docsAt; q < p + size; q += msg.readInt32LE(q)) docs.push(decodeDocument(msg, q));
      if (cmd) cmd[id] = docs;
      p += size;
    }
    const reply = answer(conn, cmd || {});
    if (reply.opcounters && config().statusDelayMs) {
      await new Promise((r) => setTimeout(r, config().statusDelayMs));
    }
    conn.socket.write(opMsgReply(requestId, reply));
  } else if (opCode === OP_QUERY) {
    const [, at] = cstring(msg, 20);
    const cmd = decodeDocument(msg, at + 8);
    conn.socket.write(opReply(requestId, answer(conn, cmd)));
  } else {
    logLine(`${conn.id} unsupported opCode ${opCode}`);
    conn.socket.destroy();
  }
}

let connectionIds = 0;
const server = net.createServer((socket) => {
  const conn = { id: ++connectionIds, socket, authenticated: false, scram: null };
  connections += 1;
  let pending = Buffer.alloc(0);
  let chain = Promise.resolve();
  socket.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 4 && pending.length >= pending.readInt32LE(0)) {
      const msg = pending.subarray(0, pending.readInt32LE(0));
      pending = pending.subarray(msg.length);
      chain = chain.then(() => handle(conn, msg)).catch((e) => {
        logLine(`${conn.id} error ${e.message}`);
        socket.destroy();
      });
    }
  });
  socket.on('close', () => { connections -= 1; });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  const tmp = path.join(dir, 'port.tmp');
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, path.join(dir, 'port'));
});
process.on('SIGTERM', () => process.exit(0));
