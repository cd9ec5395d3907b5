// The conversion tab in the test-only program pointed at a local service:
// convert a file picked in the page, save the result through the real
// save-file dialog (typed with xdotool) and find the bytes on disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../lib/harness.mjs';
import { startConversionService } from '../lib/conversion_service.mjs';

const SAVE_TITLE = 'Save file';

export default async function (s) {
  const bin = process.env.BRINDLE_TESTING_BIN;
  assert.ok(bin, 'BRINDLE_TESTING_BIN is not set');
  const service = await startConversionService(s.dir);
  try {
    s.env.BRINDLE_SERVICE_ORIGIN = service.origin;
    s.env.BRINDLE_SERVICE_CA_FILE = service.caFile;
    const outDir = path.join(s.dir, 'out');
    fs.mkdirSync(outDir);

    const program = s.launch([], 'brindle.log', bin);
    const page = await s.connect();
    // A file-size limit fails a save's write instead of ending the program.
    const sigIgn = BigInt(`0x${/^SigIgn:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${program.pid}/status`, 'utf8'))[1]}`);
    assert.ok(sigIgn & (1n << 24n), 'SIGXFSZ (25) is not ignored');
    await page.click('#tab-convert');
    await page.waitForSelector('#convert-service[data-state="ready"]', { timeout: 20000 });
    await waitFor('health and prewarm', () => service.requests.some((r) => r.url === '/api/prewarm'));
    // Telemetry talks to the same origin; the page's own calls come in order.
    const pageCalls = service.requests.filter((r) => r.url !== '/api/desktop/events');
    assert.equal(pageCalls[0].method, 'GET');
    assert.equal(pageCalls[0].url, '/api/health');

    // A local file, as the page's file input holds it after a pick.
    const input = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x0a, 0x41]);
    await page.evaluate((bytes) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(bytes)], 'report.docx', { type: 'application/msword' }));
      const el = document.querySelector('#convert-file');
      el.files = dt.files;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }, [...input]);
    await page.select('#convert-tool', 'wordpdf');
    await page.click('#convert-send');
    await page.waitForSelector('[data-testid="convert-row-0"]', { timeout: 20000 });
    const name = await page.$eval('[data-testid="convert-row-0"]', (r) => r.dataset.name);
    assert.equal(name, 'report-wordpdf.pdf');
    const convert = service.requests.find((r) => r.url === '/api/convert/wordpdf');
    assert.ok(convert && !('expect' in convert.headers), JSON.stringify(convert));

    // Save through the real dialog, typing the full path.
    const target = path.join(outDir, 'saved.pdf');
    await page.click('#convert-save-0');
    const dialog = await waitFor('the save dialog', async () => {
      const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', SAVE_TITLE);
      return stdout.split('\n').filter(Boolean)[0];
    });
    await s.xdotool('windowactivate', '--sync', dialog);
    await sleep(300);
    await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
    await s.xdotool('type', '--delay', '15', target);
    await sleep(200);
    await s.xdotool('key', 'Return');
    await page.waitForSelector('[data-testid="convert-saved-0"]', { timeout: 20000 });
    const saved = await page.$eval('[data-testid="convert-saved-0"]', (e) => e.dataset.path);
    assert.equal(saved, fs.realpathSync(target));
    assert.deepEqual(fs.readFileSync(target), Buffer.concat([Buffer.from('converted:wordpdf:'), input]));
    assert.deepEqual(fs.readdirSync(outDir), ['saved.pdf']);

    // An existing name chosen in the dialog: the dialog does not offer to
    // replace it (the writer never would), and the writer refuses it.
    const pending = s.invoke('toolbox_save_output', { file: { name: 'again.pdf', body_base64: 'bmV3' } });
    const again = await waitFor('the save dialog again', async () => {
      const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', SAVE_TITLE);
      return stdout.split('\n').filter(Boolean)[0];
    });
    await s.xdotool('windowactivate', '--sync', again);
    await sleep(300);
    await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
    await s.xdotool('type', '--delay', '15', target);
    await sleep(200);
    await s.xdotool('key', 'Return');
    const answer = await pending;
    assert.deepEqual(answer, {
      ok: true,
      value: { cancelled: false, saved: [], failed: [{ name: 'saved.pdf', error: 'file already exists' }], directory: fs.realpathSync(outDir) },
    });
    assert.deepEqual(fs.readFileSync(target), Buffer.concat([Buffer.from('converted:wordpdf:'), input]));
    assert.deepEqual(fs.readdirSync(outDir), ['saved.pdf']);
  } finally {
    await service.close();
  }
}
