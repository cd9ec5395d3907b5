// A telemetry service for end-to-end cases: node's https on 127.0.0.1 with a
// CA and server certificate made for the run with the openssl command line.
// POST /api/desktop/events answers 204 and keeps every uploaded event.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

function makeCertificates(dir) {
  const f = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Brindle e2e telemetry CA', '-keyout', f('telemetry-ca.key'), '-out', f('telemetry-ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', f('telemetry-server.key'), '-out', f('telemetry-server.csr'));
  fs.writeFileSync(f('telemetry-server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-in', f('telemetry-server.csr'), '-CA', f('telemetry-ca.pem'), '-CAkey', f('telemetry-ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', f('telemetry-server.ext'), '-out', f('telemetry-server.pem'));
  return { ca: f('telemetry-ca.pem'), cert: f('telemetry-server.pem'), key: f('telemetry-server.key') };
}

export async function startTelemetryService(dir) {
  const certs = makeCertificates(dir);
  const events = [];
  const server = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        if (req.method !== 'POST' || req.url !== '/api/desktop/events') {
          res.writeHead(404).end();
          return;
        }
        try {
          events.push(...JSON.parse(Buffer.concat(chunks).toString('utf8')).events);
        } catch { /* recorded as nothing */ }
        res.writeHead(204).end();
      });
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    caFile: certs.ca,
    events,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// Points the session's program at the service: the test-only executable
// reads the origin and the extra CA from its environment.
export function useService(s, service) {
  s.env.BRINDLE_SERVICE_ORIGIN = service.origin;
  s.env.BRINDLE_SERVICE_CA_FILE = service.caFile;
}
