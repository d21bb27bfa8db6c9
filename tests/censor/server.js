'use strict';
// Censor stand-in: loopback servers that behave like blocked, filtered or broken sites, so probe
// tests aim real requests at them. Built-in modules plus the openssl command for test certificates.
//
//   node tests/censor/server.js [--dir D] [--host H] [--https-port N] [--san a.com,b.org]
// prints one JSON line once everything listens:
//   { ca, https, refused, reset, untrusted, wrongName, plainText, stall }   (ports; ca = CA file)
// The main HTTPS server (certificate for localhost, *.localhost, 127.0.0.1 and every --san name)
// answers by path; see ROUTES.
const { execFileSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');

const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });

function makeCerts(dir, sans) {
  const p = (f) => path.join(dir, f);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '3',
    '-subj', '/CN=Zired Censor Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  const leaf = (name, cn, altNames, signer) => {
    fs.writeFileSync(p(`${name}.ext`), `subjectAltName=${altNames.join(',')}\n`);
    openssl('req', '-new', ...ec, '-keyout', p(`${name}.key`), '-out', p(`${name}.csr`), '-subj', `/CN=${cn}`);
    if (signer) {
      openssl('x509', '-req', '-in', p(`${name}.csr`), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
        '-CAcreateserial', '-out', p(`${name}.pem`), '-days', '3', '-extfile', p(`${name}.ext`));
    } else {
      openssl('x509', '-req', '-in', p(`${name}.csr`), '-signkey', p(`${name}.key`),
        '-out', p(`${name}.pem`), '-days', '3', '-extfile', p(`${name}.ext`));
    }
    return { key: fs.readFileSync(p(`${name}.key`)), cert: fs.readFileSync(p(`${name}.pem`)) };
  };
  const names = ['DNS:localhost', 'DNS:www.localhost', 'DNS:*.localhost', 'IP:127.0.0.1',
    ...sans.flatMap((d) => [`DNS:${d}`, `DNS:*.${d}`])];
  return {
    ca: p('ca.pem'),
    good: leaf('good', 'localhost', names, true),
    wrongName: leaf('wrong', 'wrong-name.invalid', ['DNS:wrong-name.invalid'], true),
    untrusted: leaf('untrusted', 'localhost', names, false),
  };
}

// Block pages of several filters, and pages built to hit edge cases of the page examination.
const PAGES = {
  btk: '<html><body><h1>Bu internet sitesi hakkında 5651 sayılı kanun kapsamında BTK tarafından ' +
       'idari tedbir uygulanmaktadır.</h1><p>fortinet</p></body></html>',
  fortiguard: '<html><title>Web Filter Block Override</title><body>FortiGuard Web Filtering</body></html>',
  gfw: '<html><body>CONNECTION RESET BY PEER</body></html>',
  webfilter: '<html><body>Access denied by the webfilter policy</body></html>',
  // U+212A KELVIN SIGN lower-cases to "k" only under the full Unicode mapping.
  kelvin: '<html><body>Request BLOC\u212AED BY CISCO policy</body></html>',
  plain: '<html><body>Not here.</body></html>',
  // 9,999 ASCII bytes then "é" (2 bytes) at byte offsets 9,999-10,000, then more text.
  cut: 'blocked by Cisco ' + 'B'.repeat(9999 - 17) + '\u00e9' + ' tail',
  // Malformed UTF-8 around a pattern: the replacement characters are part of the hashed text.
  malformed: Buffer.concat([Buffer.from('ProxySG '), Buffer.from([0xe2, 0x82, 0xff, 0xc0]), Buffer.from(' page')]),
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ROUTES: path -> behaviour. "?page=NAME" picks the body for the status routes.
async function route(req, res, ports, host) {
  const u = new URL(req.url, 'https://x');
  const page = PAGES[u.searchParams.get('page') ?? 'plain'] ?? PAGES.plain;
  const send = (status, body = page, headers = {}) => {
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
    res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': buf.length, ...headers });
    res.end(buf);
  };
  const me = `${host === '0.0.0.0' ? '127.0.0.1' : host}:${ports.https}`;
  switch (u.pathname) {
    case '/': case '/ok': return send(200, '<html>fine</html>');
    case '/403': return send(403);
    case '/404': return send(404);
    case '/451': return send(451);
    case '/500': return send(500);
    case '/big-404':  // far larger than any read bound
      res.writeHead(404, { 'Content-Type': 'text/html' });
      for (let i = 0; i < 64; i++) res.write(Buffer.alloc(64 * 1024, 0x61));
      return res.end();
    case '/stall-headers': return;  // never answers
    case '/ok-stall-body':  // headers at once, then a body that never completes
      res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': 100000 });
      res.write('<html>');
      return;
    case '/451-stall-body':
      res.writeHead(451, { 'Content-Type': 'text/html', 'Content-Length': 100000 });
      res.write('<html>blocked by Cisco');
      return;
    case '/slow-headers':
      await sleep(Number(u.searchParams.get('ms') ?? 200));
      return send(200, '<html>slow</html>');
    case '/redirect-offsite':  // same server, another host name: counts as another site
      return send(302, '', { Location: `https://127.0.0.1:${ports.https}/ok${u.search}` });
    case '/redirect-offsite-block':
      return send(302, '', { Location: `https://127.0.0.1:${ports.https}/ok-block${u.search}` });
    case '/ok-block': return send(200);
    case '/redirect-nx':  // to a host name that resolves nowhere (tests run it in a namespace)
      return send(302, '', { Location: `https://gone.test:${ports.https}/ok` });
    case '/redirect-sub':
      return send(302, '', { Location: `https://www.localhost:${ports.https}/ok` });
    case '/redirect-loop':
      return send(302, '', { Location: `https://${me}/redirect-loop` });
    default: return send(200, '<html>fine</html>');
  }
}

async function listen(server, host, port = 0) {
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, host, resolve); });
  return server.address().port;
}

async function startCensor({ dir, host = '127.0.0.1', httpsPort = 0, sans = [] } = {}) {
  dir = dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zz-censor-'));
  const certs = makeCerts(dir, sans);
  const ports = {};
  const servers = [];
  const sockets = new Set();
  const track = (s) => {
    servers.push(s);
    s.on('connection', (c) => { sockets.add(c); c.on('close', () => sockets.delete(c)); });
    s.on('secureConnection', (c) => { sockets.add(c); c.on('close', () => sockets.delete(c)); });
    return s;
  };
  const handler = (req, res) => { route(req, res, ports, host).catch(() => res.destroy()); };
  ports.https = await listen(track(https.createServer(certs.good, handler)), host, httpsPort);
  ports.untrusted = await listen(track(https.createServer(certs.untrusted, handler)), host);
  ports.wrongName = await listen(track(https.createServer(certs.wrongName, handler)), host);
  // Accepts and resets at once (RST, not FIN).
  ports.reset = await listen(track(net.createServer((c) => c.resetAndDestroy())), host);
  // Speaks plain text where TLS is expected.
  ports.plainText = await listen(track(net.createServer((c) => {
    c.on('error', () => {});
    c.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
  })), host);
  // Accepts and says nothing: the TLS handshake never completes.
  ports.stall = await listen(track(net.createServer((c) => c.on('error', () => {}))), host);
  // A port nobody listens on: bound once, then closed.
  const probe = net.createServer();
  ports.refused = await listen(probe, host);
  await new Promise((r) => probe.close(r));
  return {
    ca: certs.ca, dir, ports,
    close: async () => {
      for (const c of sockets) c.destroy();
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
    },
  };
}

module.exports = { startCensor, PAGES };

if (require.main === module) {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
  startCensor({
    dir: opt('--dir'),
    host: opt('--host', '127.0.0.1'),
    httpsPort: Number(opt('--https-port', '0')),
    sans: (opt('--san', '') || '').split(',').filter(Boolean),
  }).then((c) => {
    process.stdout.write(JSON.stringify({ ca: c.ca, dir: c.dir, ...c.ports }) + '\n');
    const stop = () => c.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  }, (e) => { console.error(`censor: ${e.message}`); process.exit(1); });
}
