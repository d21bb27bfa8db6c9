'use strict';
// Loopback stand-in for the Ziveve service: speaks the service's HTTP contract, records every
// request byte for byte and fails on command. Built-in modules only.
//
//   const { startServer } = require('./server');
//   const s = await startServer({ port: 0 });
//   s.faults.push('POST /v1/zired/results', { status: 500 }, { status: 200 });
//
// Standalone: `node tests/service/server.js --port N [--host H] [--tls-key F --tls-cert F]
// [--vpn-config F]` (F: the VPN settings of routes/vpn.js; `--help` lists the options)
// prints one JSON line {"port":N,"url":...} on stdout once it listens. Other processes steer it
// through the control routes under /__stand-in/ (faults, requests, state, reset).
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');

const CONTROL = '/__stand-in/';

// Switchable faults. A route key is "METHOD /path" (exact path) or "METHOD /prefix*".
// Each queued action serves one request; an empty queue means normal handling.
// An action: { status, body, headers, delayMs, delayBodyMs, cut: 'before-headers'|'after-headers',
//              malformed: true, oversize: bytes, hold: name }. A held request waits until
// POST /__stand-in/release {"hold": name}, then goes on with the rest of its action.
class Faults {
  constructor() { this.queues = new Map(); }
  push(route, ...actions) {
    if (!this.queues.has(route)) this.queues.set(route, []);
    this.queues.get(route).push(...actions);
  }
  set(route, actions) { this.queues.set(route, [...actions]); }
  clear() { this.queues.clear(); }
  take(method, pathname) {
    const exact = `${method} ${pathname}`;
    for (const [key, q] of this.queues) {
      const hit = key === exact || (key.endsWith('*') && exact.startsWith(key.slice(0, -1)));
      if (hit && q.length > 0) return q.shift();
    }
    return null;
  }
}

function freshState() {
  return {
    nodes: new Map(),      // nodeId -> { nodeToken, country, city, version, source, claim, ... }
    submissions: [],       // accepted result bodies: { nodeId, body: Buffer, payload }
    leaderboard: null,     // when set, served as is instead of the one built from nodes
    geolocation: { ip: '198.51.100.7', country: 'DE', city: 'Berlin', region: 'Berlin' },
    update: null,          // the update manifest and its packages (routes/updater.js)
    nextNode: 1,
  };
}

// The state a standalone stand-in keeps across runs when given a file (scripts/run does, so a
// second run knows the node it registered): nodes with their claims, the accepted batches and
// the node counter. Tests give no file and start empty.
const KEPT_SUBMISSIONS = 1000;

function loadStateFile(file, state) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch (e) {
    if (e.code === 'ENOENT') return;
    throw e;
  }
  const kept = JSON.parse(text);
  for (const [id, n] of Object.entries(kept.nodes ?? {})) state.nodes.set(id, n);
  for (const s of kept.submissions ?? []) {
    const body = Buffer.from(s.body, 'utf8');
    state.submissions.push({ nodeId: s.nodeId, body, payload: JSON.parse(s.body) });
  }
  if (Number.isInteger(kept.nextNode)) state.nextNode = kept.nextNode;
}

// Written whole to a fresh file beside it and renamed: a stand-in stopped mid-write keeps the
// last complete state. Private: it holds the nodes' tokens.
function saveStateFile(file, state) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const kept = {
    nodes: Object.fromEntries(state.nodes),
    submissions: state.submissions.slice(-KEPT_SUBMISSIONS)
      .map((s) => ({ nodeId: s.nodeId, body: s.body.toString('utf8') })),
    nextNode: state.nextNode,
  };
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(kept), { mode: 0o600 });
  fs.renameSync(tmp, file);
}

function loadRoutes() {
  const dir = path.join(__dirname, 'routes');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort()
    .map((f) => ({ name: f, mod: require(path.join(dir, f)) }));
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Serves one fault action; true when the action answered the request itself.
async function applyFault(action, req, res, ctx) {
  if (action.hold) await ctx.held(action.hold);
  if (action.delayMs) await sleep(action.delayMs);
  if (action.cut === 'before-headers') { req.socket.destroy(); return true; }
  if (action.status === undefined && !action.malformed && !action.oversize && !action.cut) return false;
  const status = action.status ?? 200;
  let body;
  if (action.malformed) body = Buffer.from('{"nodeId": "abc", "nodeToken": ');
  else if (action.oversize) body = Buffer.alloc(action.oversize, 0x61);
  else body = Buffer.from(action.body ?? '');
  const headers = { 'Content-Type': action.contentType ?? 'application/json', ...(action.headers ?? {}) };
  if (action.cut === 'after-headers') {
    headers['Content-Length'] = String(body.length + 1000);
    res.writeHead(status, headers);
    res.write(body.subarray(0, Math.min(body.length, 16)));
    setTimeout(() => req.socket.destroy(), 20);
    return true;
  }
  headers['Content-Length'] = String(body.length);
  res.writeHead(status, headers);
  if (action.delayBodyMs) { res.flushHeaders(); await sleep(action.delayBodyMs); }
  res.end(body);
  return true;
}

async function handleControl(req, res, body, ctx) {
  const what = req.url.slice(CONTROL.length).split('?')[0];
  const input = body.length ? JSON.parse(body.toString('utf8')) : {};
  switch (`${req.method} ${what}`) {
    case 'POST faults':   // { route, actions: [...] }
      ctx.faults.set(input.route, input.actions ?? []);
      return sendJson(res, 200, { ok: true });
    case 'GET requests':  // every recorded request, bodies in base64
      return sendJson(res, 200, ctx.requests.map((r) => ({
        method: r.method, url: r.url, rawHeaders: r.rawHeaders, body: r.body.toString('base64'), at: r.at,
      })));
    case 'POST state':    // merge: { nodes: {id: {...}}, leaderboard, geolocation }
      for (const [id, n] of Object.entries(input.nodes ?? {})) ctx.state.nodes.set(id, n);
      if ('leaderboard' in input) ctx.state.leaderboard = input.leaderboard;
      if ('geolocation' in input) ctx.state.geolocation = input.geolocation;
      if ('update' in input) ctx.state.update = input.update;
      return sendJson(res, 200, { ok: true });
    case 'GET state':
      return sendJson(res, 200, {
        nodes: Object.fromEntries(ctx.state.nodes),
        submissions: ctx.state.submissions.map((s) => ({ nodeId: s.nodeId, body: s.body.toString('utf8') })),
      });
    case 'POST release':  // { hold }: lets the requests held under that name go on
      ctx.release(input.hold);
      return sendJson(res, 200, { ok: true });
    case 'GET held':      // the names requests are held under now, one entry per request
      return sendJson(res, 200, ctx.holding());
    case 'POST reset':
      ctx.requests.length = 0;
      ctx.faults.clear();
      Object.assign(ctx.state, freshState());
      for (const { mod } of ctx.routes) if (mod.reset) await mod.reset(ctx);
      ctx.unhold();
      return sendJson(res, 200, { ok: true });
    default:
      // Route modules may have control routes of their own.
      for (const { mod } of ctx.routes) if (mod.control && (await mod.control(what, req, res, input, ctx))) return;
      return sendJson(res, 404, { error: 'unknown control route' });
  }
}

// Options other than these reach the route modules as ctx.options (e.g. vpnConfig).
function startServer({ port = 0, host = '127.0.0.1', tls, quiet = true, stateFile, ...options } = {}) {
  const routes = loadRoutes();
  const requests = [];
  const faults = new Faults();
  const ctx = { state: freshState(), faults, requests, routes, options, log: quiet ? () => {} : console.error };
  if (stateFile) loadStateFile(stateFile, ctx.state);
  const save = () => {
    if (!stateFile) return;
    try { saveStateFile(stateFile, ctx.state); } catch (e) { ctx.log(`stand-in: cannot keep the state in ${stateFile}: ${e.message}`); }
  };
  const waiting = [];  // { name, go }
  const released = new Set();
  ctx.held = (name) => (released.has(name) ? Promise.resolve() : new Promise((go) => waiting.push({ name, go })));
  ctx.holding = () => waiting.map((w) => w.name);
  ctx.unhold = () => {
    released.clear();
    for (const w of waiting.splice(0)) w.go();
  };
  ctx.release = (name) => {
    released.add(name);
    for (let i = waiting.length - 1; i >= 0; i--) if (waiting[i].name === name) waiting.splice(i, 1)[0].go();
  };

  const onRequest = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      try {
        if (req.url.startsWith(CONTROL)) {
          await handleControl(req, res, body, ctx);
          if (req.method !== 'GET') save();
          return;
        }
        requests.push({ method: req.method, url: req.url, rawHeaders: [...req.rawHeaders], body, at: Date.now() });
        const pathname = new URL(req.url, 'http://stand-in').pathname;
        const action = faults.take(req.method, pathname);
        if (action && (await applyFault(action, req, res, ctx))) return;
        for (const { mod } of routes) {
          if (await mod.handle(req, res, body, ctx)) {
            if (req.method !== 'GET') save();
            return;
          }
        }
        sendJson(res, 404, { error: 'not found' });
      } catch (e) {
        ctx.log(`stand-in: ${e.stack}`);
        if (!res.headersSent) sendJson(res, 500, { error: 'stand-in failure' });
        else res.destroy();
      }
    });
  };

  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, onRequest)
    : http.createServer(onRequest);
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const actual = server.address().port;
      const scheme = tls ? 'https' : 'http';
      resolve({
        port: actual,
        url: `${scheme}://${host}:${actual}`,
        requests,
        faults,
        state: ctx.state,
        ctx,
        close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { startServer, Faults };

const USAGE = `usage: node tests/service/server.js [options]

Loopback stand-in for the Ziveve service: the routes under tests/service/routes/ (registration,
results, claim, stats, leaderboard, VPN regions and sessions, the agent relay). Prints one JSON line {"port":N,"url":...}
once it listens; other processes steer it through the control routes under ${CONTROL}.

options:
  --port N           port to listen on (default 0: any free port)
  --host H           address to listen on (default 127.0.0.1)
  --tls-key FILE     serve HTTPS with this private key (PEM); needs --tls-cert
  --tls-cert FILE    serve HTTPS with this certificate chain (PEM); needs --tls-key
  --vpn-config FILE  the VPN settings of routes/vpn.js (a JSON object)
  --state-file FILE  keep nodes, claims and accepted batches in FILE across runs (read at start,
                     rewritten after each change); without it the stand-in starts empty
  --quiet            do not log requests to standard error
  --help             print this text and exit
`;

// The command line as options; an unknown or incomplete option gives an error text.
function parseArgs(args) {
  const out = { port: 0, host: '127.0.0.1', quiet: false, help: false };
  const valued = {
    '--port': 'port', '--host': 'host', '--tls-key': 'tlsKey', '--tls-cert': 'tlsCert', '--vpn-config': 'vpnConfig',
    '--state-file': 'stateFile',
  };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--help' || a === '-h') out.help = true;
    else if (a === '--quiet') out.quiet = true;
    else if (valued[a]) {
      if (i + 1 >= args.length) return { error: `${a} needs a value` };
      out[valued[a]] = args[++i];
    } else return { error: `unknown option ${a}` };
  }
  const port = Number(out.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) return { error: `bad port ${out.port}` };
  out.port = port;
  if (!out.help && !out.tlsKey !== !out.tlsCert) return { error: '--tls-key and --tls-cert go together' };
  return out;
}

module.exports.parseArgs = parseArgs;
module.exports.USAGE = USAGE;

if (require.main === module) {
  const o = parseArgs(process.argv.slice(2));
  if (o.error) {
    process.stderr.write(`stand-in: ${o.error}\n\n${USAGE}`);
    process.exit(2);
  }
  if (o.help) {
    process.stdout.write(USAGE);
    process.exit(0);
  }
  startServer({
    port: o.port,
    host: o.host,
    tls: o.tlsKey ? { key: fs.readFileSync(o.tlsKey), cert: fs.readFileSync(o.tlsCert) } : undefined,
    quiet: o.quiet,
    vpnConfig: o.vpnConfig,
    stateFile: o.stateFile,
  }).then((s) => {
    process.stdout.write(JSON.stringify({ port: s.port, url: s.url }) + '\n');
    const stop = () => s.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  }, (e) => { console.error(`stand-in: ${e.message}`); process.exit(1); });
}
