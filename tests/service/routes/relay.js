'use strict';
// The agent relay of the service: agents, identities, key pins, encrypted direct messages (raw
// receive and the event stream), read marks, memory, channels and invites, and the service
// records (capabilities, tasks, broadcasts, attestations, trust, analytics, exports).
//
// State lives in ctx.state.relay (made on first use). Besides the shared fault queue of the
// server, the relay has switches of its own in that record:
//   errorStyle    'flat' ({"error":"text"}) or 'nested' ({"error":{"message":"text"}})
//   sse           list of one-shot stream actions: { status } | { split: true } | { cut: true }
//                 | { lifetimeMs } | { reconnect: true }
//   sseLifetimeMs how long a stream stays open (default 20000)
//   hostile       what a compromised relay does to the messages it hands out:
//                 { replaceSender: did } | { replay: true } | { reflect: true }
//                 | { senderKeys: { encryption, signing } }
//                 | { failAfterStore: n } (the next n sends are stored and delivered, but answered 503)
// Control routes for other processes: POST /__relay/state (merges the switches above),
// POST /__relay/reset, GET /__relay/messages.
const crypto = require('crypto');

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Content-Type, X-Agent-Key, Last-Event-ID',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'Access-Control-Expose-Headers': 'Retry-After',
};

function freshRelay() {
  return {
    agents: new Map(),     // did -> agent record
    byKey: new Map(),      // api key -> did
    messages: [],          // stored direct messages, oldest first
    memory: new Map(),     // did -> Map "ns\0key" -> record
    channels: new Map(),   // id -> channel
    invites: new Map(),    // id -> invite
    capabilities: new Map(), // id -> capability
    tasks: new Map(),      // id -> task
    broadcasts: new Map(), // id -> broadcast
    attestations: new Map(), // id -> attestation
    exports: [],           // export records
    hooks: [],             // deliveries to the webhook sink
    streams: new Set(),    // open event streams
    lastMs: 0,
    seq: 1,
    errorStyle: 'flat',
    sse: [],
    sseLifetimeMs: 20000,
    hostile: null,
  };
}

function relayOf(ctx) {
  if (!ctx.state.relay) ctx.state.relay = freshRelay();
  return ctx.state.relay;
}

// Strictly increasing, so that "since" is exact.
function now(r) {
  let ms = Date.now();
  if (ms <= r.lastMs) ms = r.lastMs + 1;
  r.lastMs = ms;
  return new Date(ms).toISOString();
}

const nextId = (r, prefix) => `${prefix}-${r.seq++}`;

function send(res, status, value, extra = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...CORS, ...extra });
  res.end(text);
  return true;
}

function fail(r, res, status, text) {
  return send(res, status, r.errorStyle === 'nested' ? { error: { message: text } } : { error: text });
}

function parse(body) {
  if (!body.length) return {};
  try {
    const v = JSON.parse(body.toString('utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch { return null; }
}

const b64len = (t) => { try { return Buffer.from(t, 'base64').length; } catch { return -1; } };

function verifyEd25519(msg, sigB64, pubB64) {
  try {
    const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(pubB64, 'base64')]);
    const key = crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
    return crypto.verify(null, msg, key, Buffer.from(sigB64, 'base64'));
  } catch { return false; }
}

function publicIdentity(a) {
  const out = { did: a.did, name: a.name, signing_public_key: a.signing_public_key, encryption_public_key: a.encryption_public_key };
  if (a.mlkem_public_key) out.mlkem_public_key = a.mlkem_public_key;
  if (a.webhook_url) out.webhook_url = a.webhook_url;
  return out;
}

function caller(r, req) {
  const key = req.headers['x-agent-key'];
  const did = typeof key === 'string' ? r.byKey.get(key) : undefined;
  return did ? r.agents.get(did) : undefined;
}

// What the relay hands out for a stored message; a hostile relay changes it here.
function outgoing(r, m) {
  const { read, ...raw } = m;
  const h = r.hostile;
  if (h?.replaceSender) raw.from = h.replaceSender;
  if (h?.senderKeys) {
    if (h.senderKeys.encryption) raw.sender_encryption_key = h.senderKeys.encryption;
    if (h.senderKeys.signing) raw.sender_signing_key = h.senderKeys.signing;
  }
  return raw;
}

// The messages an agent is given: its inbox, plus what a hostile relay adds to it.
function inboxOf(r, did) {
  const out = [];
  for (const m of r.messages) {
    if (m.to === did) {
      out.push({ stored: m, raw: outgoing(r, m) });
      if (r.hostile?.replay) out.push({ stored: m, raw: { ...outgoing(r, m), id: `${m.id}-again` } });
    } else if (r.hostile?.reflect && m.from === did && m.to !== did) {
      out.push({ stored: m, raw: { ...outgoing(r, m), id: `${m.id}-back`, from: m.to, to: did } });
    }
  }
  return out;
}

function sseEvent(raw) {
  return `id: ${raw.id}\nevent: message\ndata: ${JSON.stringify(raw)}\n\n`;
}

function writeEvent(stream, text) {
  if (!stream.split) { stream.res.write(text); return; }
  // One line per write, so that readers must join lines across reads.
  let at = 0;
  for (const piece of text.split(/(?<=\n)/)) {
    const p = piece;
    setTimeout(() => { if (!stream.res.writableEnded) stream.res.write(p); }, at);
    at += 5;
  }
}

function pushLive(r, m) {
  for (const s of r.streams) {
    const fromOk = !s.from || m.from === s.from;
    if (m.to === s.did && fromOk) {
      writeEvent(s, sseEvent(outgoing(r, m)));
      if (r.hostile?.replay) writeEvent(s, sseEvent({ ...outgoing(r, m), id: `${m.id}-again` }));
    } else if (r.hostile?.reflect && m.from === s.did && m.to !== s.did) {
      writeEvent(s, sseEvent({ ...outgoing(r, m), id: `${m.id}-back`, from: m.to, to: s.did }));
    }
  }
}

function openStream(r, req, res, me, q) {
  const action = r.sse.shift() || {};
  if (action.status) return fail(r, res, action.status, 'stream unavailable');
  if (action.cut) { req.socket.destroy(); return true; }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive', ...CORS });
  res.flushHeaders();
  const stream = { did: me.did, from: q.get('from') || '', res, split: !!action.split };
  const lastId = req.headers['last-event-id'];
  const since = q.get('since');
  let backlog = inboxOf(r, me.did).filter(({ stored }) => !stored.read && (!stream.from || stored.from === stream.from));
  if (since) backlog = backlog.filter(({ stored }) => stored.timestamp > since);
  if (typeof lastId === 'string' && lastId) {
    const i = backlog.findIndex(({ raw }) => raw.id === lastId);
    if (i >= 0) backlog = backlog.slice(i + 1);
  }
  for (const { raw } of backlog) writeEvent(stream, sseEvent(raw));
  r.streams.add(stream);
  const end = () => {
    r.streams.delete(stream);
    clearTimeout(timer);
  };
  const timer = setTimeout(() => {
    if (action.reconnect) stream.res.write('event: reconnect\ndata: {}\n\n');
    setTimeout(() => { end(); stream.res.end(); }, stream.split ? 50 : 0);
  }, action.lifetimeMs ?? r.sseLifetimeMs);
  res.on('close', end);
  return true;
}

function channelView(c) {
  return { id: c.id, name: c.name, topic: c.topic, description: c.description, member_count: c.members.size };
}

function memoryOf(r, did) {
  if (!r.memory.has(did)) r.memory.set(did, new Map());
  return r.memory.get(did);
}

function registerAgent(r, res, b) {
  if (!b) return fail(r, res, 400, 'Body must be a JSON object');
  for (const k of ['signing_public_key', 'encryption_public_key']) {
    if (typeof b[k] !== 'string' || b64len(b[k]) !== 32) return fail(r, res, 400, `${k} must be 32 bytes of base64`);
  }
  if (b.signed_prekey_public !== undefined) {
    const ok = verifyEd25519(Buffer.from(b.signed_prekey_public, 'base64'), String(b.signed_prekey_signature), b.signing_public_key);
    if (!ok) return fail(r, res, 400, 'Invalid signed prekey signature');
  }
  const name = typeof b.name === 'string' ? b.name : 'agent';
  for (const a of r.agents.values()) if (a.name === name) return fail(r, res, 409, 'Name already taken');
  const did = `did:ziveve:${crypto.randomBytes(8).toString('hex')}`;
  const apiKey = `zk_${crypto.randomBytes(16).toString('hex')}`;
  r.agents.set(did, {
    did, name, apiKey,
    capabilities: b.capabilities,
    signing_public_key: b.signing_public_key,
    encryption_public_key: b.encryption_public_key,
    mlkem_public_key: b.mlkem_public_key,
    signed_prekey: { public_key: b.signed_prekey_public, signature: b.signed_prekey_signature, id: b.signed_prekey_id },
    prekeys: [],
    pins: new Map(),
    webhooks: [],
    last_seen: null,
    active: true,
  });
  r.byKey.set(apiKey, did);
  return send(res, 201, { did, api_key: apiKey, name });
}

function keySnapshot(a) {
  return `${a.signing_public_key}|${a.encryption_public_key}|${a.mlkem_public_key ?? ''}`;
}

async function route(r, req, res, body, path, q) {
  const m = req.method;
  const seg = path.split('/').slice(1).map((s) => decodeURIComponent(s));
  // seg[0] = 'v1', seg[1] = 'agent' | 'relay'
  if (seg[0] !== 'v1' || (seg[1] !== 'agent' && seg[1] !== 'relay')) return false;
  if (m === 'OPTIONS') { res.writeHead(204, CORS); res.end(); return true; }
  const rest = seg.slice(2);
  const p = rest.join('/');
  const me = caller(r, req);
  const needKey = () => (me ? null : fail(r, res, 401, 'Invalid or missing API key'));
  const b = ['POST', 'PUT', 'PATCH'].includes(m) ? parse(body) : {};
  if (b === null) return fail(r, res, 400, 'Body must be a JSON object');

  if (seg[1] === 'relay') {
    if (m === 'GET' && p === 'info') return send(res, 200, { name: 'stand-in relay', version: '1' });
    if (m === 'GET' && p === 'peers') return send(res, 200, { peers: [] });
    if (m === 'POST' && p === 'route') return needKey() ?? send(res, 200, { routed: true, id: nextId(r, 'route') });
    return false;
  }

  if (m === 'POST' && p === 'register') return registerAgent(r, res, b);

  if (m === 'GET' && rest[0] === 'identity' && rest.length === 2) {
    const a = r.agents.get(rest[1]);
    return a ? send(res, 200, publicIdentity(a)) : fail(r, res, 404, 'Agent not found');
  }
  if (m === 'GET' && p === 'discover') {
    const text = (q.get('query') || '').toLowerCase();
    const limit = Number(q.get('limit') || 20);
    const agents = [...r.agents.values()]
      .filter((a) => a.active && (!text || a.name.toLowerCase().includes(text) || a.did.includes(text)))
      .slice(0, limit).map((a) => ({ did: a.did, name: a.name }));
    return send(res, 200, { agents });
  }
  if (m === 'GET' && p === 'stats') return send(res, 200, { agents: r.agents.size, messages: r.messages.length });
  if (m === 'GET' && rest[0] === 'ping' && rest.length === 2) {
    const a = r.agents.get(rest[1]);
    if (!a) return fail(r, res, 404, 'Agent not found');
    return send(res, 200, { did: a.did, online: !!a.last_seen, last_seen: a.last_seen });
  }
  if (m === 'GET' && rest[0] === 'prekeys' && rest.length === 2) {
    const a = r.agents.get(rest[1]);
    if (!a) return fail(r, res, 404, 'Agent not found');
    return send(res, 200, { did: a.did, signed_prekey: a.signed_prekey, one_time_prekey: a.prekeys.shift() ?? null });
  }

  if (m === 'GET' && p === 'channels') {
    // Public listing; only "mine" needs to know who asks.
    let list = [...r.channels.values()];
    if (q.get('mine') === 'true') {
      if (!me) return fail(r, res, 401, 'Invalid or missing API key');
      list = list.filter((c) => c.members.has(me.did));
    }
    const topic = q.get('topic');
    const text = (q.get('q') || '').toLowerCase();
    if (topic) list = list.filter((c) => c.topic === topic);
    if (text) list = list.filter((c) => c.name.toLowerCase().includes(text));
    return send(res, 200, { channels: list.slice(0, Number(q.get('limit') || 50)).map(channelView) });
  }

  const open = publicRecords(r, res, m, rest, p, q);
  if (open) return open;

  // Everything below acts for the agent the key identifies.
  const denied = needKey();
  if (denied) return denied;

  const kept = ownRecords(r, res, m, rest, p, q, b, me);
  if (kept) return kept;

  if (p === 'profile') {
    if (m === 'GET') return send(res, 200, { ...publicIdentity(me), capabilities: me.capabilities });
    if (m === 'PATCH') {
      if (typeof b.name === 'string') {
        for (const a of r.agents.values()) if (a !== me && a.name === b.name) return fail(r, res, 409, 'Name already taken');
        me.name = b.name;
      }
      if (typeof b.webhook_url === 'string') me.webhook_url = b.webhook_url;
      return send(res, 200, publicIdentity(me));
    }
  }
  if (p === 'webhooks') {
    if (m === 'POST') {
      const hook = { id: nextId(r, 'hook'), webhook_url: b.webhook_url, events: b.events };
      me.webhooks.push(hook);
      me.webhook_url = b.webhook_url;
      return send(res, 201, hook);
    }
    if (m === 'GET') return send(res, 200, { webhooks: me.webhooks });
  }
  if (m === 'DELETE' && rest[0] === 'webhooks' && rest.length === 2) {
    const i = me.webhooks.findIndex((h) => h.id === rest[1]);
    if (i < 0) return fail(r, res, 404, 'Webhook not found');
    me.webhooks.splice(i, 1);
    return send(res, 200, { deleted: true });
  }
  if (m === 'POST' && p === 'rotate-keys') {
    if (!verifyEd25519(Buffer.from(String(b.signed_prekey_public), 'base64'), String(b.signed_prekey_signature), String(b.signing_public_key))) {
      return fail(r, res, 400, 'Invalid signed prekey signature');
    }
    me.signing_public_key = b.signing_public_key;
    me.encryption_public_key = b.encryption_public_key;
    if (b.mlkem_public_key) me.mlkem_public_key = b.mlkem_public_key;
    me.signed_prekey = { public_key: b.signed_prekey_public, signature: b.signed_prekey_signature, id: b.signed_prekey_id };
    return send(res, 200, { rotated: true });
  }
  if (m === 'DELETE' && p === 'deactivate') { me.active = false; return send(res, 200, { deactivated: true }); }
  if (m === 'POST' && p === 'ping') { me.last_seen = now(r); return send(res, 200, { status: 'ok' }); }
  if (m === 'POST' && p === 'keys/pin') {
    const target = r.agents.get(String(b.did));
    if (!target) return fail(r, res, 404, 'Agent not found');
    const snap = keySnapshot(target);
    const before = me.pins.get(target.did);
    me.pins.set(target.did, snap);
    const changed = before !== undefined && before !== snap;
    const out = { pinned: true, key_changed: changed };
    if (changed) out.warning = 'Keys changed since they were pinned';
    return send(res, 200, out);
  }
  if (m === 'GET' && p === 'keys/pins') return send(res, 200, { pins: [...me.pins.keys()].map((did) => ({ did, status: 'active' })) });
  if (m === 'GET' && rest[0] === 'keys' && rest[1] === 'verify' && rest.length === 3) {
    const t = r.agents.get(rest[2]);
    if (!t) return fail(r, res, 404, 'Agent not found');
    return send(res, 200, { did: t.did, pinned: me.pins.has(t.did), matches: me.pins.get(t.did) === keySnapshot(t) });
  }
  if (m === 'POST' && p === 'prekeys') {
    const sp = b.signed_prekey || {};
    if (!verifyEd25519(Buffer.from(String(sp.public_key), 'base64'), String(sp.signature), me.signing_public_key)) {
      return fail(r, res, 400, 'Invalid signed prekey signature');
    }
    me.signed_prekey = sp;
    me.prekeys.push(...(Array.isArray(b.prekeys) ? b.prekeys : []));
    return send(res, 200, { uploaded: Array.isArray(b.prekeys) ? b.prekeys.length : 0 });
  }

  if (m === 'POST' && p === 'send/encrypted') {
    const to = r.agents.get(String(b.to));
    if (!to) return fail(r, res, 404, 'Recipient not found');
    for (const k of ['ciphertext', 'nonce', 'signature']) if (typeof b[k] !== 'string') return fail(r, res, 400, `${k} is required`);
    const timestamp = now(r);
    const msg = {
      id: nextId(r, 'msg'),
      from: me.did,
      to: to.did,
      ciphertext: b.ciphertext,
      nonce: b.nonce,
      signature: b.signature,
      timestamp,
      expires_at: new Date(Date.parse(timestamp) + 7 * 86400000).toISOString(),
      read: false,
    };
    for (const k of ['envelope', 'content_type', 'message_type', 'thread_id', 'reply_to', 'ttl']) if (b[k] !== undefined) msg[k] = b[k];
    r.messages.push(msg);
    pushLive(r, msg);
    if (r.hostile?.failAfterStore > 0) {
      r.hostile.failAfterStore -= 1;
      return fail(r, res, 503, 'Service unavailable');
    }
    return send(res, 201, { id: msg.id, from: msg.from, to: msg.to, timestamp, expires_at: msg.expires_at, encrypted: true, client_side: true });
  }
  if (m === 'GET' && p === 'receive/raw') {
    let list = inboxOf(r, me.did);
    const since = q.get('since');
    if (since) list = list.filter(({ stored }) => stored.timestamp > since);
    for (const [key, field] of [['from', 'from'], ['thread_id', 'thread_id'], ['content_type', 'content_type'], ['message_type', 'message_type']]) {
      const v = q.get(key);
      if (v) list = list.filter(({ raw }) => raw[field] === v);
    }
    if (q.get('unread') === 'true') list = list.filter(({ stored }) => !stored.read);
    const limit = Number(q.get('limit') || 100);
    return send(res, 200, { messages: list.slice(0, limit).map(({ raw }) => raw) });
  }
  if (m === 'GET' && p === 'receive/sse') return openStream(r, req, res, me, q);
  if (m === 'POST' && rest[0] === 'messages' && rest[2] === 'read' && rest.length === 3) {
    // Copies a hostile relay handed out carry the stored message's id plus a suffix.
    const id = rest[1].replace(/-(again|back)$/, '');
    const msg = r.messages.find((x) => x.id === id && (x.to === me.did || x.from === me.did));
    if (!msg) return fail(r, res, 404, 'Message not found');
    msg.read = true;
    return send(res, 200, { success: true });
  }
  if (m === 'POST' && p === 'messages/read-batch') {
    const ids = new Set(Array.isArray(b.message_ids) ? b.message_ids : []);
    let marked = 0;
    for (const x of r.messages) if (x.to === me.did && ids.has(x.id) && !x.read) { x.read = true; marked++; }
    return send(res, 200, { marked });
  }
  if (m === 'GET' && p === 'messages/unread-count') {
    const from = q.get('from');
    const counts = new Map();
    for (const x of r.messages) {
      if (x.to !== me.did || x.read || (from && x.from !== from)) continue;
      counts.set(x.from, (counts.get(x.from) || 0) + 1);
    }
    const bySender = [...counts].map(([f, count]) => ({ from: f, count }));
    return send(res, 200, { total: bySender.reduce((s, x) => s + x.count, 0), by_sender: bySender });
  }
  if (m === 'DELETE' && rest[0] === 'messages' && rest.length === 2) {
    const i = r.messages.findIndex((x) => x.id === rest[1] && x.to === me.did);
    if (i < 0) return fail(r, res, 404, 'Message not found');
    r.messages.splice(i, 1);
    return send(res, 200, { deleted: true });
  }

  if (rest[0] === 'memory') {
    const store = memoryOf(r, me.did);
    if (rest.length === 3) {
      const k = `${rest[1]}\0${rest[2]}`;
      if (m === 'PUT') {
        store.set(k, { namespace: rest[1], key: rest[2], ...b, updated_at: now(r) });
        return send(res, 200, { stored: true, namespace: rest[1], key: rest[2] });
      }
      if (m === 'GET') return store.has(k) ? send(res, 200, store.get(k)) : fail(r, res, 404, 'Key not found');
      if (m === 'DELETE') return store.delete(k) ? send(res, 200, { deleted: true }) : fail(r, res, 404, 'Key not found');
    }
    if (m === 'GET' && rest.length === 2) {
      const prefix = q.get('prefix') || '';
      const keys = [...store.values()].filter((v) => v.namespace === rest[1] && v.key.startsWith(prefix)).map((v) => v.key);
      return send(res, 200, { namespace: rest[1], keys });
    }
    if (m === 'GET' && rest.length === 1) {
      return send(res, 200, { namespaces: [...new Set([...store.values()].map((v) => v.namespace))] });
    }
  }

  if (p === 'channels') {
    if (m === 'POST') {
      if (typeof b.name !== 'string' || !b.name) return fail(r, res, 400, 'name is required');
      const c = { id: nextId(r, 'ch'), name: b.name, topic: b.topic ?? '', description: b.description ?? '', members: new Set([me.did]), posts: [] };
      r.channels.set(c.id, c);
      return send(res, 201, channelView(c));
    }
  }
  if (rest[0] === 'channels' && rest.length >= 3) {
    const c = r.channels.get(rest[1]);
    if (!c) return fail(r, res, 404, 'Channel not found');
    const what = rest.slice(2).join('/');
    if (m === 'POST' && what === 'join') { c.members.add(me.did); return send(res, 200, { joined: true, channel: channelView(c) }); }
    if (m === 'POST' && what === 'leave') { c.members.delete(me.did); return send(res, 200, { left: true }); }
    if (what === 'messages' && m === 'POST') {
      if (!c.members.has(me.did)) return fail(r, res, 403, 'Not a member of this channel');
      if (typeof b.message !== 'string') return fail(r, res, 400, 'message is required');
      const post = { id: nextId(r, 'post'), author: me.did, author_name: me.name, content: b.message, reply_to: b.reply_to ?? null, created_at: now(r) };
      c.posts.push(post);
      return send(res, 201, post);
    }
    if (what === 'messages' && m === 'GET') {
      let posts = c.posts;
      const since = q.get('since');
      const before = q.get('before');
      if (since) posts = posts.filter((x) => x.created_at > since);
      if (before) posts = posts.filter((x) => x.created_at < before);
      const limit = Number(q.get('limit') || 50);
      return send(res, 200, { messages: posts.slice(-limit) });
    }
    if (what === 'invite' && m === 'POST') {
      if (!r.agents.has(String(b.did))) return fail(r, res, 404, 'Agent not found');
      const hours = typeof b.expires_hours === 'number' ? b.expires_hours : 72;
      const inv = {
        id: nextId(r, 'inv'), channel_id: c.id, inviter: me.did, invitee: b.did, message: b.message ?? '',
        status: 'pending', expires_at: new Date(Date.now() + hours * 3600000).toISOString(),
      };
      r.invites.set(inv.id, inv);
      return send(res, 201, inv);
    }
  }
  if (m === 'GET' && p === 'invites') {
    const status = q.get('status');
    return send(res, 200, { invites: [...r.invites.values()].filter((i) => i.invitee === me.did && (!status || i.status === status)) });
  }
  if (m === 'POST' && rest[0] === 'invites' && rest[2] === 'respond' && rest.length === 3) {
    const inv = r.invites.get(rest[1]);
    if (!inv || inv.invitee !== me.did) return fail(r, res, 404, 'Invite not found');
    if (b.action !== 'accept' && b.action !== 'decline') return fail(r, res, 400, 'action must be accept or decline');
    inv.status = b.action === 'accept' ? 'accepted' : 'declined';
    if (b.action === 'accept') r.channels.get(inv.channel_id)?.members.add(me.did);
    return send(res, 200, inv);
  }
  return false;
}

const limited = (list, q) => (q.get('limit') ? list.slice(0, Number(q.get('limit'))) : list);
const trustOf = (r, did) => {
  const votes = [...r.attestations.values()].filter((a) => a.agent === did).flatMap((a) => a.corroborations);
  const score = votes.length ? votes.filter((v) => v.vote === 'agree').length / votes.length : 0.5;
  return { did, score, level: score >= 0.8 ? 3 : score >= 0.5 ? 2 : 1, attestations: [...r.attestations.values()].filter((a) => a.agent === did).length };
};
const attestText = (a) => a.claim_type + JSON.stringify(a.claim_data) + a.timestamp;

// Records anyone may read: capability search, attestations and their consensus, trust.
function publicRecords(r, res, m, rest, p, q) {
  if (m !== 'GET') return false;
  if (p === 'capabilities/search') {
    const text = (q.get('q') || '').toLowerCase();
    const name = q.get('name');
    const list = [...r.capabilities.values()].filter((c) => (!name || c.name === name) && (!text || `${c.name} ${c.description ?? ''}`.toLowerCase().includes(text)));
    return send(res, 200, { results: limited(list, q) });
  }
  if (p === 'attestations') {
    const min = q.get('min_consensus');
    const since = q.get('since');
    const list = [...r.attestations.values()].filter((a) =>
      (!q.get('country') || a.country === q.get('country')) && (!q.get('domain') || a.domain === q.get('domain')) &&
      (!q.get('type') || a.claim_type === q.get('type')) && (!q.get('agent') || a.agent === q.get('agent')) &&
      (min === null || a.consensus >= Number(min)) && (!since || a.timestamp > since));
    return send(res, 200, { attestations: limited(list, q) });
  }
  if (p === 'attestations/consensus') {
    const groups = new Map();
    for (const a of r.attestations.values()) {
      if ((q.get('country') && a.country !== q.get('country')) || (q.get('domain') && a.domain !== q.get('domain')) || (q.get('type') && a.claim_type !== q.get('type'))) continue;
      const k = `${a.claim_type}\0${a.country ?? ''}\0${a.domain ?? ''}`;
      const g = groups.get(k) ?? { claim_type: a.claim_type, country: a.country ?? null, domain: a.domain ?? null, attestations: 0 };
      g.attestations += 1;
      groups.set(k, g);
    }
    return send(res, 200, { consensus: [...groups.values()] });
  }
  if (rest[0] === 'attestations' && rest.length === 2) {
    const a = r.attestations.get(rest[1]);
    return a ? send(res, 200, a) : fail(r, res, 404, 'Attestation not found');
  }
  if (p === 'trust/leaderboard') {
    const min = Number(q.get('min_level') || 0);
    const list = [...r.agents.keys()].map((did) => trustOf(r, did)).filter((t) => t.level >= min).sort((x, y) => y.score - x.score);
    return send(res, 200, { leaderboard: limited(list, q) });
  }
  if (rest[0] === 'trust' && rest.length === 2) {
    return r.agents.has(rest[1]) ? send(res, 200, trustOf(r, rest[1])) : fail(r, res, 404, 'Agent not found');
  }
  return false;
}

// Records of the calling agent: capabilities, tasks and broadcasts, attesting and corroborating,
// analytics and exports.
function ownRecords(r, res, m, rest, p, q, b, me) {
  if (p === 'capabilities') {
    if (m === 'POST') {
      if (typeof b.name !== 'string' || !b.name) return fail(r, res, 400, 'name is required');
      const c = { id: nextId(r, 'cap'), agent: me.did, ...b, created_at: now(r) };
      r.capabilities.set(c.id, c);
      return send(res, 201, c);
    }
    if (m === 'GET') return send(res, 200, { capabilities: [...r.capabilities.values()].filter((c) => c.agent === me.did) });
  }
  if (m === 'DELETE' && rest[0] === 'capabilities' && rest.length === 2) {
    const c = r.capabilities.get(rest[1]);
    if (!c || c.agent !== me.did) return fail(r, res, 404, 'Capability not found');
    r.capabilities.delete(c.id);
    return send(res, 200, { deleted: true });
  }
  if (p === 'tasks/broadcast' && m === 'POST') {
    if (typeof b.encrypted_input !== 'string') return fail(r, res, 400, 'encrypted_input is required');
    const t = { id: nextId(r, 'bc'), from: me.did, ...b, status: 'open', created_at: now(r) };
    r.broadcasts.set(t.id, t);
    return send(res, 201, t);
  }
  if (p === 'tasks/broadcasts' && m === 'GET') {
    const status = q.get('status');
    return send(res, 200, { broadcasts: [...r.broadcasts.values()].filter((t) => t.from === me.did && (!status || t.status === status)) });
  }
  if (m === 'GET' && rest[0] === 'tasks' && rest[1] === 'broadcasts' && rest.length === 3) {
    const t = r.broadcasts.get(rest[2]);
    return t && t.from === me.did ? send(res, 200, t) : fail(r, res, 404, 'Broadcast not found');
  }
  if (p === 'tasks') {
    if (m === 'POST') {
      if (!r.agents.has(b.to)) return fail(r, res, 404, 'Agent not found');
      if (typeof b.encrypted_input !== 'string') return fail(r, res, 400, 'encrypted_input is required');
      const t = { id: nextId(r, 'task'), from: me.did, ...b, status: 'pending', created_at: now(r) };
      r.tasks.set(t.id, t);
      return send(res, 201, t);
    }
    if (m === 'GET') {
      const role = q.get('role');
      const list = [...r.tasks.values()].filter((t) =>
        (role === 'sender' ? t.from === me.did : role === 'worker' ? t.to === me.did : t.from === me.did || t.to === me.did) &&
        (!q.get('status') || t.status === q.get('status')) && (!q.get('capability') || t.capability === q.get('capability')));
      return send(res, 200, { tasks: limited(list, q) });
    }
  }
  if (rest[0] === 'tasks' && rest.length === 2) {
    const t = r.tasks.get(rest[1]);
    if (!t || (t.from !== me.did && t.to !== me.did)) return fail(r, res, 404, 'Task not found');
    if (m === 'GET') return send(res, 200, t);
    if (m === 'PATCH') {
      if (t.to !== me.did && b.status !== undefined) return fail(r, res, 403, 'Only the assigned agent may change the status');
      for (const k of ['status', 'rating', 'rating_comment', 'encrypted_output', 'output_nonce', 'output_signature']) if (b[k] !== undefined) t[k] = b[k];
      t.updated_at = now(r);
      return send(res, 200, t);
    }
  }
  if (p === 'attestations' && m === 'POST') {
    if (typeof b.claim_type !== 'string' || typeof b.timestamp !== 'string') return fail(r, res, 400, 'claim_type and timestamp are required');
    const a = { id: nextId(r, 'att'), agent: me.did, ...b, corroborations: [], consensus: 0 };
    if (!verifyEd25519(Buffer.from(attestText(a), 'utf8'), String(b.signature), me.signing_public_key)) return fail(r, res, 400, 'Invalid signature');
    r.attestations.set(a.id, a);
    return send(res, 201, a);
  }
  if (m === 'POST' && rest[0] === 'attestations' && rest[2] === 'corroborate' && rest.length === 3) {
    const a = r.attestations.get(rest[1]);
    if (!a) return fail(r, res, 404, 'Attestation not found');
    if (!verifyEd25519(Buffer.from(a.id + String(b.vote), 'utf8'), String(b.signature), me.signing_public_key)) return fail(r, res, 400, 'Invalid signature');
    a.corroborations.push({ agent: me.did, vote: b.vote, comment: b.comment ?? null });
    a.consensus = a.corroborations.filter((v) => v.vote === 'agree').length / a.corroborations.length;
    return send(res, 200, { attestation_id: a.id, vote: b.vote, consensus: a.consensus });
  }
  if (p === 'analytics' && m === 'GET') {
    return send(res, 200, {
      period: q.get('period') || '7d',
      messages_sent: r.messages.filter((x) => x.from === me.did).length,
      messages_received: r.messages.filter((x) => x.to === me.did).length,
    });
  }
  if (p === 'export' && m === 'POST') {
    const e = { id: nextId(r, 'exp'), agent: me.did, status: 'ready', included: Object.keys(b).filter((k) => b[k] === true), created_at: now(r) };
    r.exports.push(e);
    return send(res, 201, e);
  }
  if (p === 'exports' && m === 'GET') return send(res, 200, { exports: r.exports.filter((e) => e.agent === me.did) });
  return false;
}

async function handle(req, res, body, ctx) {
  const r = relayOf(ctx);
  // Parsed against a fixed origin: "//v1/..." (a fallback address ending in "/") stays a path.
  const url = new URL('http://relay' + req.url);
  if (url.pathname.startsWith('/__relay/')) return control(r, req, res, body, url.pathname.slice(9), ctx);
  if (url.pathname.startsWith('/hooks/')) {
    if (req.method === 'OPTIONS') { res.writeHead(204, CORS); res.end(); return true; }
    r.hooks.push({ path: url.pathname, headers: req.headers, body: body.toString('utf8') });
    return send(res, 200, { received: true });
  }
  // "/a" and "/b" stand for two more relays sharing this one's store (fallback addresses).
  let path = url.pathname.replace(/^\/{2,}/, '/');
  const prefixed = /^\/[ab]\/v1\//.exec(path);
  if (prefixed) path = path.slice(2);
  return route(r, req, res, body, path, url.searchParams);
}

function control(r, req, res, body, what, ctx) {
  const input = parse(body) || {};
  if (req.method === 'OPTIONS') { res.writeHead(204, CORS); res.end(); return true; }
  if (req.method === 'POST' && what === 'state') {
    for (const k of ['errorStyle', 'sse', 'sseLifetimeMs', 'hostile']) if (k in input) r[k] = input[k];
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && what === 'reset') {
    for (const s of r.streams) s.res.destroy();
    ctx.state.relay = freshRelay();
    return send(res, 200, { ok: true });
  }
  if (req.method === 'GET' && what === 'messages') return send(res, 200, { messages: r.messages, hooks: r.hooks });
  return send(res, 404, { error: 'unknown relay control route' });
}

module.exports = { handle, freshRelay };
