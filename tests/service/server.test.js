'use strict';
// The stand-in itself: contract, request log and fault switches.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const { startServer } = require('./server');

async function call(s, method, path, { body, headers } = {}) {
  const r = await fetch(s.url + path, { method, body, headers });
  return { status: r.status, text: await r.text() };
}

const sign = (token, body) => 'sha256=' + crypto.createHmac('sha256', token).update(body).digest('hex');

test('register, submit signed results, stats, claim and leaderboard', async () => {
  const s = await startServer();
  try {
    const reg = await call(s, 'POST', '/v1/community/register', {
      body: '{"country":"DE","city":"Berlin","version":"1.14.1","source":"desktop"}',
      headers: { 'Content-Type': 'application/json' },
    });
    assert.strictEqual(reg.status, 201);
    const { nodeId, nodeToken } = JSON.parse(reg.text);
    assert.match(nodeId, /^[A-Za-z0-9_-]{8,64}$/);
    assert.ok(nodeToken.length >= 16);

    const body = `{"nodeId":"${nodeId}","results":[{"domain":"a"},{"domain":"b"}]}`;
    const ok = await call(s, 'POST', '/v1/zired/results', {
      body, headers: { Authorization: `Bearer ${nodeToken}`, 'X-Ziveve-Signature': sign(nodeToken, body) },
    });
    assert.strictEqual(ok.status, 200);
    // A body changed after signing is refused.
    const bad = await call(s, 'POST', '/v1/zired/results', {
      body: body.replace('"a"', '"c"'),
      headers: { Authorization: `Bearer ${nodeToken}`, 'X-Ziveve-Signature': sign(nodeToken, body) },
    });
    assert.strictEqual(bad.status, 401);
    assert.strictEqual(s.state.submissions.length, 1);
    assert.deepStrictEqual(s.requests[1].body, Buffer.from(body));

    const stats = JSON.parse((await call(s, 'GET', `/v1/community/nodes/${nodeId}`)).text);
    assert.strictEqual(stats.node.total_probes, 2);
    assert.strictEqual((await call(s, 'GET', '/v1/community/nodes/nobody')).status, 404);

    const claim = (name) => call(s, 'POST', '/v1/community/claim', {
      body: JSON.stringify({ nodeId, nodeToken, displayName: name }),
    });
    assert.strictEqual((await claim('Ada')).status, 200);
    const again = await claim('Bob');
    assert.deepStrictEqual([again.status, again.text], [409, 'already claimed']);

    const lb = JSON.parse((await call(s, 'GET', '/v1/community/leaderboard')).text);
    assert.deepStrictEqual(lb.leaderboard.map((r) => [r.id, r.display_name]), [[nodeId, 'Ada']]);
    assert.deepStrictEqual(Object.keys(JSON.parse((await call(s, 'GET', '/json')).text)),
      ['ip', 'country', 'city', 'region']);
  } finally { await s.close(); }
});

test('fault sequences, cut connections and control routes', async () => {
  const s = await startServer();
  try {
    s.faults.push('GET /json', { status: 500, body: 'x' }, { status: 429, body: '{"error":"slow down"}' });
    assert.strictEqual((await call(s, 'GET', '/json')).status, 500);
    assert.strictEqual((await call(s, 'GET', '/json')).status, 429);
    assert.strictEqual((await call(s, 'GET', '/json')).status, 200);

    s.faults.push('GET /json', { cut: 'before-headers' });
    await assert.rejects(fetch(s.url + '/json'));
    s.faults.push('GET /json', { oversize: 3 << 20 });
    assert.strictEqual((await call(s, 'GET', '/json')).text.length, 3 << 20);

    // Steering from another process goes through the control routes.
    await call(s, 'POST', '/__stand-in/faults', {
      body: JSON.stringify({ route: 'POST /v1/community/*', actions: [{ status: 503 }] }),
    });
    assert.strictEqual((await call(s, 'POST', '/v1/community/register', { body: '{}' })).status, 503);
    assert.strictEqual((await call(s, 'POST', '/v1/community/register', { body: '{}' })).status, 400);
    const log = JSON.parse((await call(s, 'GET', '/__stand-in/requests')).text);
    assert.strictEqual(Buffer.from(log.at(-1).body, 'base64').toString(), '{}');
    assert.ok(!log.some((r) => r.url.startsWith('/__stand-in/')), 'control calls are not recorded');
  } finally { await s.close(); }
});

test('the command line: --help lists the options and starts nothing; bad options are refused', () => {
  const { spawnSync } = require('child_process');
  const script = require('path').join(__dirname, 'server.js');
  const run = (...args) => spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', timeout: 20000 });
  const help = run('--help');
  assert.strictEqual(help.status, 0);
  assert.strictEqual(help.stderr, '');
  for (const o of ['--port N', '--host H', '--tls-key FILE', '--tls-cert FILE', '--vpn-config FILE', '--state-file FILE', '--quiet', '--help']) {
    assert.ok(help.stdout.includes(o), o);
  }
  assert.ok(help.stdout.startsWith('usage: '), 'the usage, not the listening line');
  for (const [args, text] of [
    [['--bogus'], 'unknown option --bogus'],
    [['--port'], '--port needs a value'],
    [['--port', '70000'], 'bad port 70000'],
    [['--tls-key', 'k.pem'], '--tls-key and --tls-cert go together'],
  ]) {
    const r = run(...args);
    assert.strictEqual(r.status, 2, args.join(' '));
    assert.ok(r.stderr.startsWith(`stand-in: ${text}\n`), r.stderr);
    assert.strictEqual(r.stdout, '');
  }
  const { parseArgs } = require('./server');
  assert.deepStrictEqual(parseArgs(['--port', '8443', '--host', '::1', '--quiet']),
    { port: 8443, host: '::1', quiet: true, help: false });
});

// With a state file (as scripts/run starts it) a restarted stand-in knows the node, its claim and
// its batches; without one it starts empty, as every test's does.
test('the state file keeps nodes, claims and batches across a restart', async () => {
  const fs = require('fs');
  const os = require('os');
  const path = require('path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-stand-in-'));
  const stateFile = path.join(dir, 'data', 'stand-in-state.json');
  try {
    let s = await startServer({ stateFile });
    let nodeId, nodeToken, body;
    try {
      const reg = await call(s, 'POST', '/v1/community/register', {
        body: '{"country":"DE","city":"Berlin","version":"1.14.1","source":"desktop"}',
      });
      ({ nodeId, nodeToken } = JSON.parse(reg.text));
      body = `{"nodeId":"${nodeId}","results":[{"domain":"a"}]}`;
      const sent = await call(s, 'POST', '/v1/zired/results', {
        body, headers: { Authorization: `Bearer ${nodeToken}`, 'X-Ziveve-Signature': sign(nodeToken, body) },
      });
      assert.strictEqual(sent.status, 200);
      const claim = await call(s, 'POST', '/v1/community/claim', { body: JSON.stringify({ nodeId, nodeToken, displayName: 'Ada' }) });
      assert.strictEqual(claim.status, 200);
    } finally { await s.close(); }
    assert.strictEqual(fs.statSync(stateFile).mode & 0o777, 0o600);
    s = await startServer({ stateFile });
    try {
      const again = `{"nodeId":"${nodeId}","results":[{"domain":"b"}]}`;
      const sent = await call(s, 'POST', '/v1/zired/results', {
        body: again, headers: { Authorization: `Bearer ${nodeToken}`, 'X-Ziveve-Signature': sign(nodeToken, again) },
      });
      assert.strictEqual(sent.status, 200);
      assert.deepStrictEqual(s.state.submissions.map((x) => x.body.toString()), [body, again]);
      const lb = JSON.parse((await call(s, 'GET', '/v1/community/leaderboard')).text);
      assert.deepStrictEqual(lb.leaderboard.map((r) => [r.id, r.display_name, r.total_probes]), [[nodeId, 'Ada', 2]]);
    } finally { await s.close(); }
    const empty = await startServer();
    try {
      assert.strictEqual(empty.state.nodes.size, 0);
      const refused = await call(empty, 'POST', '/v1/zired/results', {
        body, headers: { Authorization: `Bearer ${nodeToken}`, 'X-Ziveve-Signature': sign(nodeToken, body) },
      });
      assert.strictEqual(refused.status, 401);
    } finally { await empty.close(); }
  } finally { fs.rmSync(dir, { recursive: true, force: true }); }
});

test('update manifest and packages', async () => {
  const s = await startServer();
  try {
    assert.strictEqual((await call(s, 'GET', '/api/zired/update/linux/x86_64')).status, 204);
    const pkg = Buffer.from('package bytes, twenty-seven');
    await call(s, 'POST', '/__stand-in/state', {
      body: JSON.stringify({
        update: {
          manifest: { version: '1.15.0', platforms: { 'linux-x86_64': { url: `${s.url}/downloads/a.deb`, signature: 'c2ln' } } },
          files: { 'a.deb': { data: pkg.toString('base64') }, 'cut.deb': { data: pkg.toString('base64'), cut: true } },
        },
      }),
    });
    const m = await call(s, 'GET', '/api/zired/update/linux/x86_64');
    assert.strictEqual(m.status, 200);
    assert.strictEqual(JSON.parse(m.text).version, '1.15.0');
    assert.strictEqual((await call(s, 'GET', '/downloads/a.deb')).text, pkg.toString());
    assert.strictEqual((await call(s, 'GET', '/downloads/none.deb')).status, 404);
    await assert.rejects(async () => (await fetch(s.url + '/downloads/cut.deb')).arrayBuffer());
    s.state.update.status = 500;
    assert.strictEqual((await call(s, 'GET', '/api/zired/update/linux/x86_64')).status, 500);
  } finally {
    await s.close();
  }
});
