'use strict';
// Resolver stand-in of the censor: a UDP name server that answers each name by a rule, records
// every query, and can change its rules while it runs.
//
//   node tests/censor/dns.js --host H [--port N] [--rules FILE] [--log FILE]
// prints one JSON line {"port":N} once it listens. FILE (read again at each query, so a test
// changes the network between turns by rewriting it) is JSON: {"default": RULE, "names":
// {"name": RULE, ...}} where RULE is "nxdomain", "silent" (never answers: a time-out), or an
// IPv4 address to answer with. Without a file every name is NXDOMAIN. The log gets one JSON
// line per query: {"name", "type", "from"}.
const dgram = require('dgram');
const fs = require('fs');

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const host = opt('--host', '127.0.0.1');
const port = Number(opt('--port', '53'));
const rulesFile = opt('--rules');
const logFile = opt('--log');

function rules() {
  if (!rulesFile) return { default: 'nxdomain', names: {} };
  try {
    const r = JSON.parse(fs.readFileSync(rulesFile, 'utf8'));
    return { default: r.default ?? 'nxdomain', names: r.names ?? {} };
  } catch {
    return { default: 'nxdomain', names: {} };
  }
}

// The question's name (lower case) and type, and where it ends; null for a malformed query.
function question(q) {
  if (q.length < 12) return null;
  const labels = [];
  let off = 12;
  while (off < q.length && q[off] !== 0) {
    if (q[off] > 63 || off + 1 + q[off] > q.length) return null;
    labels.push(q.subarray(off + 1, off + 1 + q[off]).toString('latin1'));
    off += q[off] + 1;
  }
  if (off + 5 > q.length) return null;
  return { name: labels.join('.').toLowerCase(), type: q.readUInt16BE(off + 1), end: off + 5 };
}

function reply(q, qn, rule) {
  const header = Buffer.from(q.subarray(0, 12));
  header[2] = 0x80 | (q[2] & 0x01);  // a response; recursion desired as asked
  header[3] = 0x80 | (rule === 'nxdomain' ? 3 : 0);  // recursion available; NXDOMAIN or none
  const answer = rule !== 'nxdomain' && qn.type === 1;
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(answer ? 1 : 0, 6);
  header.writeUInt16BE(0, 8);
  header.writeUInt16BE(0, 10);
  const parts = [header, q.subarray(12, qn.end)];
  if (answer) {
    const rr = Buffer.alloc(16);
    rr.writeUInt16BE(0xc00c, 0);  // the name of the question
    rr.writeUInt16BE(1, 2);
    rr.writeUInt16BE(1, 4);
    rr.writeUInt32BE(30, 6);
    rr.writeUInt16BE(4, 10);
    rule.split('.').forEach((b, i) => { rr[12 + i] = Number(b); });
    parts.push(rr);
  }
  return Buffer.concat(parts);
}

const sock = dgram.createSocket(host.includes(':') ? 'udp6' : 'udp4');
sock.on('message', (msg, rinfo) => {
  const qn = question(msg);
  if (!qn) return;
  if (logFile) {
    fs.appendFileSync(logFile, JSON.stringify({ name: qn.name, type: qn.type, from: rinfo.address }) + '\n');
  }
  const r = rules();
  const rule = r.names[qn.name] ?? r.default;
  if (rule === 'silent') return;
  sock.send(reply(msg, qn, rule), rinfo.port, rinfo.address);
});
sock.bind(port, host, () => process.stdout.write(JSON.stringify({ port: sock.address().port }) + '\n'));
const stop = () => { sock.close(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
