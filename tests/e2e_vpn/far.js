'use strict';
// The far end of the test network: web servers that answer every request with the address it
// came from and log each one, and a name server. Built-in modules only.
//
//   node far.js --log FILE [--http ADDR:PORT]... [--https ADDR:PORT --tls-key F --tls-cert F]...
//               [--dns ADDR --dns-answer A]
// The log gets one JSON line per request: {"kind","local","remote","host","path"}. The name
// server answers every A question with A and everything else with no records. Prints "ready"
// once everything listens.
const dgram = require('dgram');
const fs = require('fs');
const http = require('http');
const https = require('https');

const args = process.argv.slice(2);
const all = (name) => args.flatMap((a, i) => (a === name ? [args[i + 1]] : []));
const one = (name) => all(name)[0];
const logFile = one('--log');

function record(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

// "198.18.3.1:80" or "[fd00::1]:80".
function split(spec) {
  const m = /^\[(.+)\]:(\d+)$/.exec(spec) ?? /^([^:]+):(\d+)$/.exec(spec);
  if (!m) throw new Error(`bad address ${spec}`);
  return { host: m[1], port: Number(m[2]) };
}

function answer(kind) {
  return (req, res) => {
    const entry = { kind, local: req.socket.localAddress, remote: req.socket.remoteAddress,
      host: req.headers.host ?? '', path: req.url };
    record(entry);
    const body = `far ${entry.local} saw ${entry.remote}\n`;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
}

// One question in, one answer out (RFC 1035 wire form, no compression in the question).
function dnsReply(q, address) {
  if (q.length < 12) return null;
  let off = 12;
  while (off < q.length && q[off] !== 0) off += q[off] + 1;
  if (off + 5 > q.length) return null;
  const qtype = q.readUInt16BE(off + 1);
  const question = q.subarray(12, off + 5);
  const header = Buffer.from(q.subarray(0, 12));
  header[2] = 0x80 | (q[2] & 0x01);           // a response; recursion desired as asked
  header[3] = 0x80;                           // recursion available, no error
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(qtype === 1 ? 1 : 0, 6);
  header.writeUInt16BE(0, 8);
  header.writeUInt16BE(0, 10);
  const parts = [header, question];
  if (qtype === 1) {
    const rr = Buffer.alloc(16);
    rr.writeUInt16BE(0xc00c, 0);  // the name of the question
    rr.writeUInt16BE(1, 2);
    rr.writeUInt16BE(1, 4);
    rr.writeUInt32BE(30, 6);
    rr.writeUInt16BE(4, 10);
    address.split('.').forEach((b, i) => { rr[12 + i] = Number(b); });
    parts.push(rr);
  }
  return Buffer.concat(parts);
}

const pending = [];
for (const spec of all('--http')) {
  const { host, port } = split(spec);
  pending.push(new Promise((r) => http.createServer(answer('http')).listen(port, host, r)));
}
const key = one('--tls-key');
const cert = one('--tls-cert');
for (const spec of all('--https')) {
  const { host, port } = split(spec);
  const opts = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  pending.push(new Promise((r) => https.createServer(opts, answer('https')).listen(port, host, r)));
}
const dnsAddr = one('--dns');
if (dnsAddr) {
  const answerWith = one('--dns-answer') ?? '127.0.0.1';
  const sock = dgram.createSocket(dnsAddr.includes(':') ? 'udp6' : 'udp4');
  sock.on('message', (msg, rinfo) => {
    record({ kind: 'dns', local: dnsAddr, remote: rinfo.address, host: '', path: '' });
    const reply = dnsReply(msg, answerWith);
    if (reply) sock.send(reply, rinfo.port, rinfo.address);
  });
  pending.push(new Promise((r) => sock.bind(53, dnsAddr, r)));
}
Promise.all(pending).then(() => process.stdout.write('ready\n'), (e) => {
  console.error(`far: ${e.message}`);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
