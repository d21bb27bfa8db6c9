'use strict';
// The update manifest "/api/zired/update/{target}/{arch}" and the packages it points at.
// state.update (set through POST /__stand-in/state {update: ...}):
//   { manifest: {...} | null,      // null or absent: 204, no update
//     status: 500,                 // answer the manifest request with this status instead
//     files: { "<name>": { data: <base64>, cut: true, announce: <bytes>, chunked: true,
//                          stall: true, dripMs: <ms> } | { path: <file> } } }
// Packages are served at "/downloads/<name>": `cut` announces the whole length and closes after
// half, `announce` sends that Content-Length instead of the real one, `chunked` sends no length,
// `stall` sends half and then nothing while the connection stays open, `dripMs` sends one byte
// every that many milliseconds. A `path` entry serves that file from disk as it is.

function handle(req, res, body, ctx) {
  const url = new URL(req.url, 'http://stand-in');
  const update = ctx.state.update ?? {};
  const m = url.pathname.match(/^\/api\/zired\/update\/([^/]+)\/([^/]+)$/);
  if (m && req.method === 'GET') {
    if (update.status) {
      res.writeHead(update.status, { 'Content-Type': 'text/plain' });
      res.end('stand-in failure');
      return true;
    }
    if (!update.manifest) {
      res.writeHead(204);
      res.end();
      return true;
    }
    const text = JSON.stringify(update.manifest);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
    return true;
  }
  const d = url.pathname.match(/^\/downloads\/([A-Za-z0-9._-]+)$/);
  if (d && req.method === 'GET') {
    const file = (update.files ?? {})[d[1]];
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('no such package');
      return true;
    }
    if (file.path) {
      const size = require('fs').statSync(file.path).size;
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package', 'Content-Length': String(size) });
      require('fs').createReadStream(file.path).pipe(res);
      return true;
    }
    const data = Buffer.from(file.data ?? '', 'base64');
    const headers = { 'Content-Type': 'application/vnd.debian.binary-package' };
    if (!file.chunked) headers['Content-Length'] = String(file.announce ?? data.length);
    res.writeHead(200, headers);
    if (file.stall) {
      res.write(data.subarray(0, Math.floor(data.length / 2)));
      return true;
    }
    if (file.dripMs) {
      let at = 0;
      const timer = setInterval(() => {
        if (at >= data.length) { clearInterval(timer); res.end(); return; }
        res.write(data.subarray(at, at + 1));
        at += 1;
      }, file.dripMs);
      req.socket.on('close', () => clearInterval(timer));
      return true;
    }
    if (file.cut) {
      res.write(data.subarray(0, Math.floor(data.length / 2)));
      setTimeout(() => req.socket.destroy(), 50);
      return true;
    }
    // In a few writes, so the client sees more than one chunk.
    const step = Math.max(1, Math.ceil(data.length / 4));
    for (let i = 0; i < data.length; i += step) res.write(data.subarray(i, i + step));
    if (file.announce !== undefined && file.announce !== data.length) {
      setTimeout(() => req.socket.destroy(), 50);
      return true;
    }
    res.end();
    return true;
  }
  return false;
}

module.exports = { handle };
