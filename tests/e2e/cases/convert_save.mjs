// The conversion tab in the test-only program pointed at a local service:
// convert a file picked in the page, save the result through the real
// save-file dialog (typed with xdotool) and find the bytes on disk. Then the
// save paths' edges: a name that exists is never replaced, the page says so
// and offers the dialog again on a free name; no second save starts while a
// dialog is open; saving all twice lists each file once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, sleep, waitFor } from '../lib/harness.mjs';
import { startConversionService } from '../lib/conversion_service.mjs';
import {
  FOLDER_TITLE, answerSaveDialog, convertPicked, findSaveDialog, openConvertTab, pageTexts, pickBytes, saveDialogs,
  saveStatus,
} from '../lib/convert_page.mjs';

export const options = { limitMs: 110000 };

export default async function (s) {
  const T = await pageTexts();
  const service = await startConversionService(s.dir);
  try {
    const outDir = path.join(s.dir, 'out');
    fs.mkdirSync(outDir);
    const out = (name) => path.join(fs.realpathSync(outDir), name);

    const page = await openConvertTab(s, service);
    // A file-size limit fails a save's write instead of ending the program.
    const [pid] = await s.programPids(process.env.BRINDLE_TESTING_BIN);
    const sigIgn = BigInt(`0x${/^SigIgn:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]}`);
    assert.ok(sigIgn & (1n << 24n), 'SIGXFSZ (25) is not ignored');
    await page.waitForSelector('#convert-service[data-state="ready"]', { timeout: 20000 });
    await waitFor('health and prewarm', () => service.requests.some((r) => r.url === '/api/prewarm'));
    // Telemetry talks to the same origin; the page's own calls come in order.
    const pageCalls = service.requests.filter((r) => r.url !== '/api/desktop/events');
    assert.equal(pageCalls[0].method, 'GET');
    assert.equal(pageCalls[0].url, '/api/health');

    // A local file, as the page's file input holds it after a pick.
    const input = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x0a, 0x41]);
    const converted = Buffer.concat([Buffer.from('converted:wordpdf:'), input]);
    await pickBytes(page, 'report.docx', input, 'application/msword');
    await convertPicked(page, 'wordpdf', 0);
    const name = await page.$eval('[data-testid="convert-row-0"]', (r) => r.dataset.name);
    assert.equal(name, 'report-wordpdf.pdf');
    const convert = service.requests.find((r) => r.url === '/api/convert/wordpdf');
    assert.ok(convert && !('expect' in convert.headers), JSON.stringify(convert));

    // Save through the real dialog, typing the full path.
    const target = path.join(outDir, 'saved.pdf');
    await page.click('#convert-save-0');
    const first = await findSaveDialog(s);
    await answerSaveDialog(s, first, target);
    await page.waitForSelector('[data-testid="convert-saved-0"]', { timeout: 20000 });
    const saved = await page.$eval('[data-testid="convert-saved-0"]', (e) => e.dataset.path);
    assert.equal(saved, fs.realpathSync(target));
    assert.deepEqual(fs.readFileSync(target), converted);
    assert.deepEqual(fs.readdirSync(outDir), ['saved.pdf']);

    // Again to the same name. While the dialog is open, no save control
    // answers: a second click opens no second dialog.
    await page.click('#convert-save-0');
    const again = await findSaveDialog(s);
    assert.deepEqual(await page.$$eval('#convert-save-0, #convert-save-all', (bs) => bs.map((b) => b.disabled)), [true, true]);
    await page.evaluate(() => {
      document.querySelector('#convert-save-0').click();
      document.querySelector('#convert-save-all').click();
    });
    await sleep(1000);
    assert.deepEqual(await saveDialogs(s), [again]);

    // The existing file stays as it was; the page says so in its language and
    // opens the dialog again with "<stem>-2<ext>" proposed.
    fs.writeFileSync(target, 'kept');
    await answerSaveDialog(s, again, target);
    await page.waitForSelector('#convert-message[data-reason="exists"]', { timeout: 20000 });
    assert.equal(await page.$eval('#convert-message', (e) => e.textContent), T('convertSaveExists', 'saved.pdf', 'saved-2.pdf'));
    assert.equal(fs.readFileSync(target, 'utf8'), 'kept');
    const offered = await findSaveDialog(s, { not: again });
    // The proposed name is kept; only the folder is typed before it.
    await answerSaveDialog(s, offered, `${outDir}/`, { prefix: true });
    await page.waitForFunction(() => document.querySelector('#convert-message').hidden, { timeout: 20000 });
    assert.deepEqual(await saveStatus(page), { saved: [{ name, path: out('saved-2.pdf') }], failed: [] });
    assert.deepEqual(fs.readFileSync(path.join(outDir, 'saved-2.pdf')), converted);
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['saved-2.pdf', 'saved.pdf']);
    assert.equal(await page.$eval('#convert-save-0', (b) => b.disabled), false);

    // A second result, then "Save all" twice into one folder: every file has
    // one line, its latest outcome; the second time each is refused as
    // existing, in the page's words.
    await pickBytes(page, 'notes.xlsx', Buffer.from('sheet'));
    await convertPicked(page, 'excelpdf', 1);
    const names = [name, 'notes-excelpdf.pdf'];
    await page.click('#convert-save-all');
    await answerFolderDialog(s, outDir, FOLDER_TITLE);
    await page.waitForFunction(() => document.querySelectorAll('#convert-saved li').length === 2, { timeout: 20000 });
    assert.deepEqual(await saveStatus(page), { saved: names.map((n) => ({ name: n, path: out(n) })), failed: [] });

    await page.click('#convert-save-all');
    await answerFolderDialog(s, outDir, FOLDER_TITLE);
    await page.waitForFunction(() => document.querySelectorAll('#convert-failed li').length === 2, { timeout: 20000 });
    assert.deepEqual(await saveStatus(page), {
      saved: [],
      failed: names.map((n) => ({ name: n, error: 'file already exists', text: T('convertFailedItem', n, T('convertExistsReason')) })),
    });
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['notes-excelpdf.pdf', 'report-wordpdf.pdf', 'saved-2.pdf', 'saved.pdf']);
  } finally {
    await service.close();
  }
}
