'use strict';
// A captive portal's web server: HTTPS under its own self-signed certificate (for its own name,
// trusted by nobody), answering every request with a 302 to its login page. The same server
// stands for a national sinkhole that serves a block page under a certificate of its own.
//
//   node tests/e2e_probe/portal.js --dir D --host H [--port 443] [--reset-every N]
// prints one JSON line {"port":N} once it listens. With --reset-every N every Nth connection
// (1: every one) is reset before its TLS handshake, as a portal or censor that resets some.
const { execFileSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const net = require('net');
const path = require('path');

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const dir = opt('--dir');
const host = opt('--host', '127.0.0.1');
const port = Number(opt('--port', '443'));
const resetEvery = Number(opt('--reset-every', '0'));
const key = path.join(dir, `portal-${host}.key`);
const cert = path.join(dir, `portal-${host}.pem`);
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
  '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=login.portal.invalid',
  '-addext', 'subjectAltName=DNS:login.portal.invalid'], { stdio: ['ignore', 'ignore', 'pipe'] });

const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  if (req.url.startsWith('/login')) {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    return res.end('<html><body>Please log in to use the network.</body></html>');
  }
  res.writeHead(302, { Location: 'https://login.portal.invalid/login', 'Content-Length': 0 });
  res.end();
});
// Connections arrive at a plain TCP listener, which resets its share and hands the rest on.
let connections = 0;
const front = net.createServer((socket) => {
  connections += 1;
  if (resetEvery > 0 && connections % resetEvery === 0) return socket.resetAndDestroy();
  server.emit('connection', socket);
});
front.listen(port, host, () => process.stdout.write(JSON.stringify({ port: front.address().port }) + '\n'));
const stop = () => front.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
