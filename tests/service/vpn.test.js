'use strict';
// The stand-in's VPN contract: sessions for a client key, the server peer told through `wg`,
// revocation, expiry, the region list and the control routes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startServer } = require('./server');
const { keyPair, isKey } = require('./routes/vpn');

const json = { 'Content-Type': 'application/json' };

async function call(s, method, p, { body, headers } = {}) {
  const r = await fetch(s.url + p, { method, body, headers });
  const text = await r.text();
  let value = null;
  try { value = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, text, value };
}

const session = (s, b, headers = json) => call(s, 'POST', '/session', { body: JSON.stringify(b), headers });

async function until(what, f, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A `wg` stand-in that records its arguments, one call per line; fails while FAIL exists.
function fakeWg() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-vpn-wg-'));
  const log = path.join(dir, 'wg.log');
  fs.writeFileSync(log, '');
  const script = `[ -e "${dir}/FAIL" ] && { echo "Unable to access interface" >&2; exit 1; }; echo "$*" >> "${log}"`;
  return {
    dir, argv: ['sh', '-c', script, 'wg'],
    calls: () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean),
    fail: (on) => (on ? fs.writeFileSync(path.join(dir, 'FAIL'), '') : fs.rmSync(path.join(dir, 'FAIL'), { force: true })),
  };
}

test('a session for the client key: reply record, configuration text and the server peer', async () => {
  const wg = fakeWg();
  const server = keyPair();
  const s = await startServer({ vpnConfig: {
    endpoint: '198.18.1.1:51820', serverPublicKey: server.publicKey, wg: wg.argv, wgInterface: 'wgs',
    clientNetwork: '198.19.0.0/24', dns: ['198.19.0.1', '198.19.0.53'],
  } });
  try {
    const client = keyPair();
    const r = await session(s, { clientPubKey: client.publicKey, regionId: 'auto' });
    assert.strictEqual(r.status, 200, r.text);
    const v = r.value;
    assert.deepStrictEqual(Object.keys(v),
      ['id', 'expiresAt', 'regionId', 'tier', 'wg', 'clientPrivateKey', 'obfuscation', 'shadowsocks', 'ai']);
    assert.match(v.id, /^sess_[0-9a-f]{24}$/);
    assert.strictEqual(v.regionId, 'eu-west-1', '"auto" is answered with the region chosen');
    assert.ok(Date.parse(v.expiresAt) > Date.now() + 3500e3);
    assert.deepStrictEqual(v.wg.endpoint, '198.18.1.1:51820');
    assert.strictEqual(v.wg.serverPublicKey, server.publicKey);
    assert.strictEqual(v.wg.clientAddress, '198.19.0.2/32');
    assert.match(v.wg.config, /^Address = 198\.19\.0\.2\/32$/m);
    assert.match(v.wg.config, /^DNS = 198\.19\.0\.1, 198\.19\.0\.53$/m);
    assert.match(v.wg.config, new RegExp(`^PublicKey = ${server.publicKey.replace(/[+/]/g, '\\$&')}$`, 'm'));
    assert.strictEqual(v.ai.recommendation.node, 'eu-west-1');
    assert.deepStrictEqual(wg.calls(), [`set wgs peer ${client.publicKey} allowed-ips 198.19.0.2/32`]);

    // A second client gets the next address; a named region is kept as asked.
    const other = keyPair().publicKey;
    const r2 = await session(s, { clientPubKey: other, regionId: 'eu-north-1' });
    assert.deepStrictEqual([r2.value.regionId, r2.value.wg.clientAddress, r2.value.ai], ['eu-north-1', '198.19.0.3/32', null]);
    const ctl = (await call(s, 'GET', '/__stand-in/vpn')).value;
    assert.deepStrictEqual(ctl.sessions.map((x) => [x.id, x.clientPubKey, x.peer]),
      [[v.id, client.publicKey, true], [r2.value.id, other, true]]);
  } finally { await s.close(); }
});

test('session requests the service refuses', async () => {
  const wg = fakeWg();
  const s = await startServer({ vpnConfig: { wg: wg.argv } });
  try {
    const pub = keyPair().publicKey;
    // The last symbol of 32 bytes carries 2 bits: its neighbour in the alphabet sets spare bits.
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const spare = pub.slice(0, 42) + alphabet[alphabet.indexOf(pub[42]) + 1] + '=';
    const cases = [
      ['no JSON content type', () => session(s, { clientPubKey: pub, regionId: 'auto' }, { 'Content-Type': 'text/plain' }), 415],
      ['not JSON', () => call(s, 'POST', '/session', { body: '{"clientPubKey":', headers: json }), 400],
      ['an array', () => session(s, [pub, 'auto']), 400],
      ['no region', () => session(s, { clientPubKey: pub }), 400],
      ['region not a text', () => session(s, { clientPubKey: pub, regionId: 7 }), 400],
      ['no key', () => session(s, { regionId: 'auto' }), 400],
      ['key of 31 bytes', () => session(s, { clientPubKey: Buffer.alloc(31, 1).toString('base64'), regionId: 'auto' }), 400],
      ['key with a non-canonical last symbol', () => session(s, { clientPubKey: spare, regionId: 'auto' }), 400],
      ['key with shell text', () => session(s, { clientPubKey: '$(reboot)' + pub.slice(9), regionId: 'auto' }), 400],
      ['unknown region', () => session(s, { clientPubKey: pub, regionId: 'mars-1' }), 404],
      ['a token no node holds', () => session(s, { clientPubKey: pub, regionId: 'auto' }, { ...json, Authorization: 'Bearer nope' }), 401],
    ];
    for (const [name, f, status] of cases) {
      const r = await f();
      assert.strictEqual(r.status, status, `${name}: ${r.text}`);
      assert.strictEqual(typeof r.value.error, 'string', name);
    }
    assert.ok(!isKey('$(reboot)' + pub.slice(9)));
    // The server peer could not be configured: no session, the address is free again.
    wg.fail(true);
    const failed = await session(s, { clientPubKey: pub, regionId: 'auto' });
    assert.strictEqual(failed.status, 500);
    wg.fail(false);
    const ok = await session(s, { clientPubKey: pub, regionId: 'auto' });
    assert.strictEqual(ok.value.wg.clientAddress, '198.19.0.2/32');
    assert.strictEqual(wg.calls().length, 1);
  } finally { await s.close(); }
});

test('revocation, expiry and reset remove the server peer', async () => {
  const wg = fakeWg();
  const s = await startServer({ vpnConfig: { wg: wg.argv, wgInterface: 'wgs' } });
  try {
    const a = keyPair().publicKey;
    const id = (await session(s, { clientPubKey: a, regionId: 'us-east-1' })).value.id;
    const del = await call(s, 'DELETE', `/session/${encodeURIComponent(id)}`);
    assert.strictEqual(del.status, 204);
    assert.strictEqual(wg.calls().at(-1), `set wgs peer ${a} remove`);
    assert.strictEqual((await call(s, 'DELETE', `/session/${id}`)).status, 404, 'a session is revoked once');
    assert.strictEqual((await call(s, 'DELETE', '/session/..%2Fx%3Fy')).status, 404);
    const ctl = (await call(s, 'GET', '/__stand-in/vpn')).value;
    assert.deepStrictEqual(ctl.revocations.map((r) => [r.id, r.rawPath, r.known]),
      [[id, `/session/${id}`, true], [id, `/session/${id}`, false], ['../x?y', '/session/..%2Fx%3Fy', false]]);
    assert.strictEqual(ctl.sessions[0].revoked, true);

    // A session that runs out loses its peer without being revoked.
    await call(s, 'POST', '/__stand-in/vpn', { body: JSON.stringify({ lifetimeSec: 0.2 }) });
    const b = keyPair().publicKey;
    const short = (await session(s, { clientPubKey: b, regionId: 'auto' })).value;
    assert.ok(Date.parse(short.expiresAt) - Date.now() < 1000);
    await until('the expired peer removed', () => wg.calls().includes(`set wgs peer ${b} remove`));

    // Reset ends live sessions and restores the settings.
    await call(s, 'POST', '/__stand-in/vpn', { body: JSON.stringify({ lifetimeSec: 3600 }) });
    const c = keyPair().publicKey;
    await session(s, { clientPubKey: c, regionId: 'auto' });
    await call(s, 'POST', '/__stand-in/reset');
    assert.strictEqual(wg.calls().at(-1), `set wgs peer ${c} remove`);
    const after = (await call(s, 'GET', '/__stand-in/vpn')).value;
    assert.deepStrictEqual([after.sessions, after.revocations, after.settings.lifetimeSec], [[], [], 3600]);
  } finally { await s.close(); }
});

test('sessions without a server peer, hostile replies and the region list', async () => {
  const s = await startServer({ vpnConfig: { endpoint: 'vpn.example:51820' } });
  try {
    const pub = keyPair().publicKey;
    // No `wg` configured: the session is handed out, nobody is told.
    const plain = await session(s, { clientPubKey: pub, regionId: 'auto' });
    assert.strictEqual(plain.status, 200);
    assert.strictEqual(plain.value.wg.endpoint, 'vpn.example:51820');

    await call(s, 'POST', '/__stand-in/vpn', { body: JSON.stringify({
      replyOverride: { wg: { endpoint: '198.18.1.1:51820; touch /tmp/x', clientAddress: '$(id)' }, tier: 'pro' },
    }) });
    const hostile = (await session(s, { clientPubKey: pub, regionId: 'auto' })).value;
    assert.deepStrictEqual([hostile.wg.endpoint, hostile.wg.clientAddress, hostile.tier, isKey(hostile.wg.serverPublicKey)],
      ['198.18.1.1:51820; touch /tmp/x', '$(id)', 'pro', true]);

    const regions = await call(s, 'GET', '/vpn/regions');
    assert.strictEqual(regions.status, 200);
    assert.deepStrictEqual(regions.value[0], { id: 'auto', name: 'Auto', country: 'ML Routing', countryCode: null });
    assert.ok(regions.value.some((r) => r.name === 'São Paulo'));
    await call(s, 'POST', '/__stand-in/vpn', { body: JSON.stringify({ regions: [{ id: 'x', name: 'X', country: 'Y' }] }) });
    assert.deepStrictEqual((await call(s, 'GET', '/vpn/regions')).value, [{ id: 'x', name: 'X', country: 'Y' }]);
    s.faults.push('GET /vpn/regions', { status: 503, body: 'down' }, { malformed: true });
    assert.strictEqual((await call(s, 'GET', '/vpn/regions')).status, 503);
    assert.strictEqual((await call(s, 'GET', '/vpn/regions')).value, null);
    s.faults.push('POST /session', { status: 403, body: 'region closed', contentType: 'text/plain' });
    assert.deepStrictEqual([(await session(s, { clientPubKey: pub, regionId: 'auto' })).status], [403]);
  } finally { await s.close(); }
});

test('a held request waits for its release, then gets the rest of its action', async () => {
  const s = await startServer();
  try {
    s.faults.push('GET /vpn/regions', { hold: 'regions' }, { hold: 'regions', status: 503 });
    let done = false;
    const first = call(s, 'GET', '/vpn/regions').then((r) => { done = true; return r; });
    await until('the request held', () => s.ctx.holding().length === 1);
    await new Promise((r) => setTimeout(r, 100));
    assert.strictEqual(done, false);
    assert.deepStrictEqual((await call(s, 'GET', '/__stand-in/held')).value, ['regions']);
    await call(s, 'POST', '/__stand-in/release', { body: '{"hold":"regions"}' });
    assert.strictEqual((await first).status, 200);
    // Once released, the name holds nothing more until a reset.
    assert.strictEqual((await call(s, 'GET', '/vpn/regions')).status, 503);
  } finally { await s.close(); }
});
