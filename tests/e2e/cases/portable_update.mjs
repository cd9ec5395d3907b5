// A portable copy updates itself through the page's "About and updates"
// panel: against a local HTTPS service that serves the manifest and an
// artefact signed now with the test build's key, a signature made for
// another version is refused in the page's language and leaves the copy
// byte for byte as it was; then the valid update is found, downloaded with
// progress, installed, and the restarted program is the new version.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { exitOf, testingBin, waitFor } from '../lib/harness.mjs';
import { pageTexts } from '../lib/convert_page.mjs';
import { programFolder, snapshot } from '../lib/portable_copy.mjs';


const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the test build's update targets are missing)`);
  return v;
};

function sign(keyDir, file, version, sigFile) {
  execFileSync('minisign', ['-S', '-s', path.join(keyDir, 'update.key'), '-m', file, '-x', sigFile,
    '-t', `version:${version}`], { stdio: 'ignore' });
  return fs.readFileSync(sigFile).toString('base64');
}

export default async function (s) {
  const current = testingBin();
  const next = testingBin('BRINDLE_TESTING_NEXT_BIN');
  const keyDir = env('BRINDLE_TEST_KEY_DIR');
  const nextVersion = env('BRINDLE_TEST_NEXT_VERSION');
  const work = path.join(s.dir, 'update');
  fs.mkdirSync(work);

  // The portable copy, and the next release packed as its tarball; each
  // carries the list of the files it ships.
  const copy = path.join(work, 'copy', 'brindle-Linux');
  programFolder(copy, current, 'current\n');
  const program = path.join(copy, 'bin', 'brindle');
  const nextTop = `brindle-${nextVersion}-Linux`;
  programFolder(path.join(work, 'next', nextTop), next, 'next\n');
  const artefact = path.join(work, 'artefact.tar.gz');
  execFileSync('tar', ['-czf', artefact, '-C', path.join(work, 'next'), nextTop]);
  const artefactSize = fs.statSync(artefact).size;
  const goodSig = sign(keyDir, artefact, nextVersion, path.join(work, 'good.minisig'));
  const otherVersionSig = sign(keyDir, artefact, '9.9.9', path.join(work, 'other.minisig'));

  // The service: a certificate for 127.0.0.1 made for this run.
  const certFile = path.join(work, 'cert.pem');
  const keyFile = path.join(work, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', keyFile, '-out', certFile, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  let signature = otherVersionSig;
  let published = false;
  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
    const origin = `https://127.0.0.1:${server.address().port}`;
    if (req.url === '/desktop/latest.json' && published) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        version: nextVersion, notes: 'Faster renames.', pub_date: '2026-12-01T10:00:00Z',
        platforms: { 'linux-x86_64': { url: `${origin}/releases/${nextTop}.tar.gz`, signature } },
      }));
    } else if (req.url === `/releases/${nextTop}.tar.gz`) {
      res.setHeader('content-length', artefactSize);
      fs.createReadStream(artefact).pipe(res);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    s.programEnv.BRINDLE_SERVICE_ORIGIN = `https://127.0.0.1:${server.address().port}`;
    s.programEnv.BRINDLE_SERVICE_CA_FILE = certFile;

    const before = snapshot(path.join(work, 'copy'));
    const first = s.launch([], 'first.log', program);
    const page = await s.connect();
    await page.click('#settings-toggle');
    await page.waitForSelector('#app-version[data-version="1.0.6"]');

    const phase = (p) => page.waitForFunction((want) => document.getElementById('about-updates').dataset.phase === want,
      {}, p);
    const checkAndDownload = async () => {
      await page.click('#update-check');
      await phase('available');
      assert.equal(await page.$eval('#update-status', (e) => e.dataset.version), nextVersion);
      assert.equal(await page.$eval('#update-notes', (e) => e.textContent), 'Faster renames.');
      await page.click('#update-download');
    };

    // Nothing published yet: the service answers 404, which is said as it is,
    // not as a service that could not be reached.
    await page.click('#update-check');
    await page.waitForSelector('#update-message:not([hidden])');
    const T = await pageTexts();
    assert.equal(await page.$eval('#update-message', (e) => e.textContent), T('nativeUpdateHttpStatus', '404'));
    published = true;

    // A valid signature that names another version: refused, in Chinese.
    await checkAndDownload();
    await page.waitForSelector('#update-message[data-reason="signature"]:not([hidden])');
    assert.match(await page.$eval('#update-message', (e) => e.textContent), /^更新的签名无效/);
    assert.deepEqual(snapshot(path.join(work, 'copy')), before);

    // The valid update.
    signature = goodSig;
    await checkAndDownload();
    await phase('downloaded');
    const progress = await page.$eval('#update-progress', (e) => ({ ...e.dataset }));
    assert.deepEqual(progress, { testid: 'update-progress', received: String(artefactSize), total: String(artefactSize) });
    assert.deepEqual(snapshot(path.join(work, 'copy')), before);
    await page.click('#update-install');
    const { code, signal } = await exitOf(first);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    await s.browser.disconnect();
    s.browser = null;

    await waitFor('the new version to run', () => s.programPids(program).length > 0);
    await s.connect();
    assert.deepEqual(await s.invoke('plugin:app|version'), { ok: true, value: nextVersion });
    assert.equal(fs.readFileSync(path.join(copy, 'share', 'brindle', 'release.txt'), 'utf8'), 'next\n');
    // Once the new version runs, the previous one and the staging folder go.
    await waitFor('the previous version to be removed',
      () => fs.readdirSync(path.join(work, 'copy')).join(',') === 'brindle-Linux');
  } finally {
    server.close();
  }
}
