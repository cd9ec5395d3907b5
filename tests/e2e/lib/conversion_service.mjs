// A conversion service for end-to-end cases: node's https on 127.0.0.1 with a
// CA and server certificate made for the run with the openssl command line.
// /api/health answers 200, /api/prewarm 204, /api/convert/<tool> answers the
// uploaded "file" part behind the prefix "converted:<tool>:". A case can set
// another answer for a path (`answers`), and can start the service out of
// reach: every connection is dropped before TLS until `listen()`, while the
// port stays the service's own.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

function makeCertificates(dir) {
  const f = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Brindle e2e CA', '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', f('server.key'), '-out', f('server.csr'));
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('server.ext'), '-out', f('server.pem'));
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

// The data of the part named `name` of a multipart/form-data body.
function multipartPart(body, contentType, name) {
  const m = /boundary="?([^";]+)"?/.exec(contentType || '');
  if (!m) return null;
  const delim = Buffer.from(`--${m[1]}`);
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd);
    if (next < 0) return null;
    const head = body.subarray(pos, headEnd).toString('latin1');
    if (head.includes(`name="${name}"`)) return body.subarray(headEnd + 4, next);
    pos = next + 2;
  }
  return null;
}

// Options: listen (default true): answer from the start; with false, only
// after `listen()`.
export async function startConversionService(dir, { listen = true } = {}) {
  const certs = makeCertificates(dir);
  const requests = [];
  // url -> { status, headers, body }: answered instead of the default.
  const answers = new Map();
  const server = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        requests.push({ method: req.method, url: req.url, headers: req.headers, size: body.length });
        const answer = answers.get(req.url);
        if (answer) {
          res.writeHead(answer.status, answer.headers ?? {}).end(answer.body ?? '');
        } else if (req.method === 'GET' && req.url === '/api/health') {
          res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}');
        } else if (req.method === 'POST' && req.url === '/api/prewarm') {
          res.writeHead(204).end();
        } else if (req.method === 'POST' && req.url.startsWith('/api/convert/')) {
          const part = multipartPart(body, req.headers['content-type'], 'file');
          if (!part) { res.writeHead(400).end('no file part'); return; }
          const tool = req.url.slice('/api/convert/'.length);
          res.writeHead(200, { 'content-type': 'application/octet-stream' })
            .end(Buffer.concat([Buffer.from(`converted:${tool}:`), part]));
        } else {
          res.writeHead(404).end('not found');
        }
      });
    });
  let reachable = listen;
  server.on('connection', (socket) => { if (!reachable) socket.destroy(); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    caFile: certs.ca,
    requests,
    answers,
    listen: () => { reachable = true; },
    close: () => new Promise((resolve) => { if (server.listening) server.close(resolve); else resolve(); }),
  };
}
