'use strict';
// VPN endpoints of the service: POST /session hands out a WireGuard session for the client's
// public key, DELETE /session/{id} revokes it, GET /vpn/regions lists the regions.
//
// Settings (startServer({ vpnConfig }) or `--vpn-config FILE`, a JSON object; changed at run
// time through POST /__stand-in/vpn, read back with GET /__stand-in/vpn):
//   endpoint         the server peer's endpoint text handed out as wg.endpoint
//   serverPublicKey  the server peer's public key (Base64); a fresh one when absent
//   wg               argv prefix of the `wg` tool that reaches the server peer, e.g.
//                    ["nsenter","-t","123","-m","wg"]; absent: no peer is configured
//   wgInterface      the server peer's interface name for `wg set`
//   clientNetwork    "a.b.c.0/24": client addresses are .2 to .254 of it, handed out as /32
//   dns              the DNS servers of the configuration text
//   allowedIps       the AllowedIPs of the configuration text (default "0.0.0.0/0")
//   lifetimeSec      session lifetime; the peer is removed when it runs out
//   configurePeer    false: hand out sessions without telling the server peer (no handshake)
//   regions          the region list served by GET /vpn/regions
//   replyOverride    merged into every session reply (objects deeply): hostile values
const crypto = require('crypto');
const { execFile } = require('child_process');
const fs = require('fs');

const DEFAULT_REGIONS = [
  { id: 'auto', name: 'Auto', country: 'ML Routing', countryCode: null },
  { id: 'eu-west-1', name: 'Frankfurt', country: 'Germany', countryCode: 'DE' },
  { id: 'eu-north-1', name: 'Stockholm', country: 'Sweden', countryCode: 'SE' },
  { id: 'us-east-1', name: 'New York', country: 'USA', countryCode: 'US' },
  { id: 'ap-northeast-1', name: 'Tokyo', country: 'Japan', countryCode: 'JP' },
  { id: 'eu-west-2', name: 'London', country: 'UK', countryCode: 'GB' },
  { id: 'sa-east-1', name: 'São Paulo', country: 'Brazil', countryCode: 'BR' },
];
// Where "auto" sends a client.
const AUTO_CHOICE = 'eu-west-1';

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const b64 = (buf) => Buffer.from(buf).toString('base64');

// A fresh X25519 key pair, both halves as WireGuard writes them (Base64 of 32 bytes).
function keyPair() {
  const { privateKey } = crypto.generateKeyPairSync('x25519');
  const jwk = privateKey.export({ format: 'jwk' });
  return { privateKey: b64(Buffer.from(jwk.d, 'base64url')), publicKey: b64(Buffer.from(jwk.x, 'base64url')) };
}

// Canonical Base64 of exactly 32 bytes, as `wg` accepts a key.
function isKey(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]{43}=$/.test(text)) return false;
  return b64(Buffer.from(text, 'base64')) === text;
}

function merge(into, from) {
  for (const [k, v] of Object.entries(from ?? {})) {
    if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object') merge(into[k], v);
    else into[k] = v;
  }
  return into;
}

function vpnOf(ctx) {
  if (ctx.vpn) return ctx.vpn;
  let file = {};
  const cfg = ctx.options?.vpnConfig;
  if (typeof cfg === 'string') file = JSON.parse(fs.readFileSync(cfg, 'utf8'));
  else if (cfg && typeof cfg === 'object') file = cfg;
  const initial = {
      endpoint: '127.0.0.1:51820',
      serverPublicKey: keyPair().publicKey,
      wg: null,
      wgInterface: 'wg0',
      clientNetwork: '198.19.0.0/24',
      dns: ['198.19.0.1'],
      allowedIps: '0.0.0.0/0',
      lifetimeSec: 3600,
      configurePeer: true,
      tier: 'free',
      regions: DEFAULT_REGIONS,
      replyOverride: null,
      ...file,
  };
  ctx.vpn = {
    initial,
    settings: JSON.parse(JSON.stringify(initial)),
    sessions: new Map(),   // id -> { id, clientPubKey, address, regionId, expiresAt, revoked, peer }
    revocations: [],       // { id, rawPath, known, at }
    used: new Set(),       // host numbers of live sessions
  };
  return ctx.vpn;
}

function runWg(v, args) {
  return new Promise((resolve) => {
    const [cmd, ...pre] = v.settings.wg;
    execFile(cmd, [...pre, ...args], { timeout: 10000 }, (err, _out, stderr) => {
      resolve(err ? `${err.message} ${stderr}`.trim() : null);
    });
  });
}

async function removePeer(v, s) {
  v.used.delete(s.host);
  if (!s.peer) return;
  s.peer = false;
  const err = await runWg(v, ['set', v.settings.wgInterface, 'peer', s.clientPubKey, 'remove']);
  if (err) console.error(`stand-in: removing peer failed: ${err}`);
}

function freeHost(v) {
  for (let h = 2; h <= 254; h++) if (!v.used.has(h)) return h;
  return null;
}

async function createSession(req, res, body, ctx) {
  const v = vpnOf(ctx);
  const st = v.settings;
  // The node sends no credentials; a token that is sent must be a node's.
  const auth = req.headers.authorization;
  if (auth !== undefined) {
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    if (![...ctx.state.nodes.values()].some((n) => n.nodeToken === token)) {
      return sendJson(res, 401, { error: 'invalid token' });
    }
  }
  if (!(req.headers['content-type'] ?? '').startsWith('application/json')) {
    return sendJson(res, 415, { error: 'expected application/json' });
  }
  let b;
  try { b = JSON.parse(body.toString('utf8')); } catch { return sendJson(res, 400, { error: 'invalid JSON' }); }
  if (!b || typeof b !== 'object' || Array.isArray(b) || typeof b.regionId !== 'string') {
    return sendJson(res, 400, { error: 'regionId is required' });
  }
  if (!isKey(b.clientPubKey)) return sendJson(res, 400, { error: 'clientPubKey must be a WireGuard public key' });
  if (b.regionId !== 'auto' && !st.regions.some((r) => r.id === b.regionId && r.id !== 'auto')) {
    return sendJson(res, 404, { error: `unknown region ${b.regionId}` });
  }
  const host = freeHost(v);
  if (host === null) return sendJson(res, 503, { error: 'no free addresses' });
  const net = st.clientNetwork.split('/')[0].split('.').slice(0, 3).join('.');
  const address = `${net}.${host}`;
  const id = `sess_${crypto.randomBytes(12).toString('hex')}`;
  const regionId = b.regionId === 'auto' ? AUTO_CHOICE : b.regionId;
  const expiresAt = new Date(Date.now() + st.lifetimeSec * 1000);
  const s = { id, clientPubKey: b.clientPubKey, address, host, regionId, expiresAt: expiresAt.toISOString(),
    revoked: false, peer: false };
  v.used.add(host);
  if (st.wg && st.configurePeer) {
    const err = await runWg(v, ['set', st.wgInterface, 'peer', b.clientPubKey, 'allowed-ips', `${address}/32`]);
    if (err) {
      v.used.delete(host);
      ctx.log(`stand-in: wg set failed: ${err}`);
      return sendJson(res, 500, { error: 'server peer configuration failed' });
    }
    s.peer = true;
  }
  v.sessions.set(id, s);
  const expiry = setTimeout(() => removePeer(v, s), st.lifetimeSec * 1000);
  expiry.unref();
  s.timer = expiry;

  const config = [
    '[Interface]',
    `Address = ${address}/32`,
    `DNS = ${st.dns.join(', ')}`,
    '',
    '[Peer]',
    `PublicKey = ${st.serverPublicKey}`,
    `Endpoint = ${st.endpoint}`,
    `AllowedIPs = ${st.allowedIps}`,
    'PersistentKeepalive = 25',
    '',
  ].join('\n');
  const reply = {
    id,
    expiresAt: s.expiresAt,
    regionId,
    tier: st.tier,
    wg: { config, endpoint: st.endpoint, serverPublicKey: st.serverPublicKey, clientAddress: `${address}/32` },
    clientPrivateKey: null,
    obfuscation: null,
    shadowsocks: null,
    ai: b.regionId === 'auto'
      ? { status: 'ok', recommendation: { node: regionId, reason: 'lowest latency', successRate: 0.97, confidence: 0.8 },
        confidence: 0.8 }
      : null,
  };
  if (st.replyOverride) merge(reply, JSON.parse(JSON.stringify(st.replyOverride)));
  return sendJson(res, 200, reply);
}

async function revokeSession(req, res, ctx) {
  const v = vpnOf(ctx);
  const rawPath = req.url.split('?')[0];
  let id;
  try { id = decodeURIComponent(rawPath.slice('/session/'.length)); } catch { id = null; }
  const s = id === null ? undefined : v.sessions.get(id);
  v.revocations.push({ id, rawPath, known: Boolean(s && !s.revoked), at: Date.now() });
  if (!s || s.revoked) return sendJson(res, 404, { error: 'session not found' });
  s.revoked = true;
  clearTimeout(s.timer);
  await removePeer(v, s);
  res.writeHead(204);
  return res.end();
}

function publicSession(s) {
  const { timer, host, ...rest } = s;
  return rest;
}

async function handle(req, res, body, ctx) {
  const { pathname } = new URL(req.url, 'http://stand-in');
  if (req.method === 'POST' && pathname === '/session') return await createSession(req, res, body, ctx), true;
  if (req.method === 'DELETE' && pathname.startsWith('/session/')) return await revokeSession(req, res, ctx), true;
  if (req.method === 'GET' && pathname === '/vpn/regions') {
    return sendJson(res, 200, vpnOf(ctx).settings.regions), true;
  }
  return false;
}

// GET /__stand-in/vpn: settings, sessions and revocations. POST /__stand-in/vpn: merge settings.
function control(what, req, res, input, ctx) {
  if (what !== 'vpn') return false;
  const v = vpnOf(ctx);
  if (req.method === 'POST') Object.assign(v.settings, input);
  sendJson(res, 200, {
    settings: v.settings,
    sessions: [...v.sessions.values()].map(publicSession),
    revocations: v.revocations,
  });
  return true;
}

// Ends every session (peers removed), forgets them and restores the settings it started with.
async function reset(ctx) {
  if (!ctx.vpn) return;
  for (const s of ctx.vpn.sessions.values()) {
    clearTimeout(s.timer);
    await removePeer(ctx.vpn, s);
  }
  ctx.vpn.sessions.clear();
  ctx.vpn.revocations.length = 0;
  ctx.vpn.used.clear();
  ctx.vpn.settings = JSON.parse(JSON.stringify(ctx.vpn.initial));
}

module.exports = { handle, control, reset, keyPair, isKey, DEFAULT_REGIONS };
