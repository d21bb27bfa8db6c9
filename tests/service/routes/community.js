'use strict';
// Community and measurement endpoints of the service, plus the IP-geolocation GET "/json".
const crypto = require('crypto');

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function parseObject(body) {
  try {
    const v = JSON.parse(body.toString('utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch { return null; }
}

const isText = (v) => typeof v === 'string';

function nodeByToken(state, token) {
  for (const [id, n] of state.nodes) if (n.nodeToken === token) return [id, n];
  return [null, null];
}

// The signature covers the exact received bytes: any change of spacing or key order breaks it.
function signatureValid(body, token, header) {
  if (!isText(header) || !header.startsWith('sha256=')) return false;
  const want = crypto.createHmac('sha256', Buffer.from(token, 'utf8')).update(body).digest('hex');
  const got = header.slice('sha256='.length);
  return got.length === want.length && crypto.timingSafeEqual(Buffer.from(got), Buffer.from(want));
}

function statsOf(n) {
  return {
    total_probes: n.total_probes ?? 0,
    trust_score: n.trust_score ?? 50,
    streak_days: n.streak_days ?? 0,
    contest_points: n.contest_points ?? 0,
    last_seen: n.last_seen ?? null,
    rank: n.rank ?? null,
  };
}

function register(res, body, ctx) {
  const b = parseObject(body);
  if (!b || !isText(b.country) || !isText(b.city) || !isText(b.version) || !isText(b.source)) {
    return sendJson(res, 400, { error: 'country, city, version and source are required' });
  }
  const nodeId = `node-${crypto.randomBytes(8).toString('hex')}`;
  const nodeToken = crypto.randomBytes(24).toString('hex');
  ctx.state.nodes.set(nodeId, {
    nodeToken, country: b.country, city: b.city, version: b.version, source: b.source,
    total_probes: 0, trust_score: 50, streak_days: 0, contest_points: 0, last_seen: null, rank: null,
  });
  return sendJson(res, 201, { nodeId, nodeToken });
}

function results(req, res, body, ctx) {
  const auth = req.headers.authorization ?? '';
  const token = auth.startsWith('Bearer ') ? auth.slice('Bearer '.length) : '';
  const [id, node] = nodeByToken(ctx.state, token);
  if (!node) return sendJson(res, 401, { error: 'unknown node token' });
  if (!signatureValid(body, token, req.headers['x-ziveve-signature'])) {
    return sendJson(res, 401, { error: 'invalid signature' });
  }
  const p = parseObject(body);
  if (!p || !Array.isArray(p.results)) return sendJson(res, 400, { error: 'results must be a list' });
  ctx.state.submissions.push({ nodeId: id, body, payload: p });
  node.total_probes = (node.total_probes ?? 0) + p.results.length;
  node.last_seen = new Date().toISOString();
  return sendJson(res, 200, { accepted: p.results.length });
}

function claim(res, body, ctx) {
  const b = parseObject(body);
  if (!b || !isText(b.nodeId) || !isText(b.nodeToken) || !isText(b.displayName) ||
      ('twitterHandle' in b && !isText(b.twitterHandle))) {
    return sendJson(res, 400, { error: 'nodeId, nodeToken and displayName are required' });
  }
  const node = ctx.state.nodes.get(b.nodeId);
  if (!node) return sendJson(res, 404, { error: 'node not found' });
  if (node.nodeToken !== b.nodeToken) return sendJson(res, 401, { error: 'invalid node token' });
  if (b.displayName.trim() === '') return sendJson(res, 400, { error: 'displayName must not be empty' });
  if (node.display_name && node.display_name !== b.displayName) {
    res.writeHead(409, { 'Content-Type': 'text/plain' });
    return res.end('already claimed');
  }
  node.display_name = b.displayName;
  if ('twitterHandle' in b) node.twitter_handle = b.twitterHandle;
  return sendJson(res, 200, { success: true });
}

function leaderboard(res, ctx) {
  if (ctx.state.leaderboard !== null) return sendJson(res, 200, ctx.state.leaderboard);
  const rows = [...ctx.state.nodes].map(([id, n]) => ({
    id, display_name: n.display_name ?? null, country: n.country ?? '', ...statsOf(n),
  })).sort((a, b) => b.total_probes - a.total_probes)
    .map(({ last_seen, rank, ...row }) => row);
  return sendJson(res, 200, { leaderboard: rows });
}

function handle(req, res, body, ctx) {
  const { pathname } = new URL(req.url, 'http://stand-in');
  const route = `${req.method} ${pathname}`;
  if (route === 'POST /v1/community/register') return register(res, body, ctx), true;
  if (route === 'POST /v1/zired/results') return results(req, res, body, ctx), true;
  if (route === 'POST /v1/community/claim') return claim(res, body, ctx), true;
  if (route === 'GET /v1/community/leaderboard') return leaderboard(res, ctx), true;
  if (req.method === 'GET' && pathname.startsWith('/v1/community/nodes/')) {
    const id = decodeURIComponent(pathname.slice('/v1/community/nodes/'.length));
    const node = ctx.state.nodes.get(id);
    if (!node) sendJson(res, 404, { error: 'node not found' });
    else sendJson(res, 200, { node: statsOf(node) });
    return true;
  }
  if (route === 'GET /json') return sendJson(res, 200, ctx.state.geolocation), true;
  return false;
}

module.exports = { handle, signatureValid };
