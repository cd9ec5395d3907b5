// The conversion tab in the test-only program pointed at a local service:
// convert a file picked in the page, save the result through the real
// save-file dialog (typed with xdotool) and find the bytes on disk. Then the
// save paths' edges: a name that exists is never replaced, the page says so
// and offers the dialog again on a free name, in the folder the user chose;
// no second save starts while a dialog is open; saving all twice lists each
// file once. The dialogs are titled in the page's language and never open in
// the program's working folder: the first in the home folder, later ones in
// the folder saved to last.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, sleep, waitFor } from '../lib/harness.mjs';
import { startConversionService } from '../lib/conversion_service.mjs';
import {
  FOLDER_TITLE, answerSaveDialog, convertPicked, findSaveDialog, openConvertTab, pageTexts, pickBytes, saveDialogs,
  saveStatus,
} from '../lib/convert_page.mjs';
import { setLang } from '../lib/rename_page.mjs';


export default async function (s) {
  const T = await pageTexts('en');
  const service = await startConversionService(s.dir);
  try {
    const outDir = path.join(s.dir, 'out');
    fs.mkdirSync(outDir);
    const out = (name) => path.join(fs.realpathSync(outDir), name);
    // The program's working folder is one of the case's own, to see that
    // nothing lands there.
    s.cwd = path.join(s.dir, 'work');
    fs.mkdirSync(s.cwd);
    const home = s.env.HOME;

    const page = await openConvertTab(s, service);
    await setLang(page, 'en');
    // A file-size limit fails a save's write instead of ending the program.
    const [pid] = await s.programPids(process.env.BRINDLE_TESTING_BIN);
    const sigIgn = BigInt(`0x${/^SigIgn:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]}`);
    assert.ok(sigIgn & (1n << 24n), 'SIGXFSZ (25) is not ignored');
    await page.waitForSelector('#convert-service[data-state="ready"]');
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

    // The first save dialog opens in the home folder: a bare name is saved there.
    await page.click('#convert-save-0');
    const first = await findSaveDialog(s, { lang: 'en' });
    await answerSaveDialog(s, first, 'saved.pdf', { lang: 'en' });
    await page.waitForSelector('[data-testid="convert-saved-0"]');
    const saved = await page.$eval('[data-testid="convert-saved-0"]', (e) => e.dataset.path);
    assert.equal(saved, path.join(fs.realpathSync(home), 'saved.pdf'));
    assert.deepEqual(fs.readFileSync(saved), converted);

    // Again to the same name. While the dialog is open, no save control
    // answers: a second click opens no second dialog.
    const target = path.join(outDir, 'saved.pdf');
    fs.writeFileSync(target, 'kept');
    await page.click('#convert-save-0');
    const again = await findSaveDialog(s, { lang: 'en' });
    assert.deepEqual(await page.$$eval('#convert-save-0, #convert-save-all', (bs) => bs.map((b) => b.disabled)), [true, true]);
    await page.evaluate(() => {
      document.querySelector('#convert-save-0').click();
      document.querySelector('#convert-save-all').click();
    });
    await sleep(1000);
    assert.deepEqual(await saveDialogs(s, 'en'), [again]);

    // The existing file stays as it was; the page says so in its language and
    // opens the dialog again with "<stem>-2<ext>" proposed, in the folder the
    // user chose: accepted as offered, it saves there.
    await answerSaveDialog(s, again, target, { lang: 'en' });
    await page.waitForSelector('#convert-message[data-reason="exists"]');
    assert.equal(await page.$eval('#convert-message', (e) => e.textContent), T('convertSaveExists', 'saved.pdf', 'saved-2.pdf'));
    assert.equal(fs.readFileSync(target, 'utf8'), 'kept');
    const offered = await findSaveDialog(s, { not: again, lang: 'en' });
    await answerSaveDialog(s, offered, null, { lang: 'en' });
    await page.waitForFunction(() => document.querySelector('#convert-message').hidden);
    assert.deepEqual(await saveStatus(page), { saved: [{ name, path: out('saved-2.pdf') }], failed: [] });
    assert.deepEqual(fs.readFileSync(path.join(outDir, 'saved-2.pdf')), converted);
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['saved-2.pdf', 'saved.pdf']);
    assert.equal(await page.$eval('#convert-save-0', (b) => b.disabled), false);

    // In German the dialog says so; a new save opens in the folder saved to last.
    await setLang(page, 'de');
    const D = await pageTexts('de');
    await page.click('#convert-save-0');
    await answerSaveDialog(s, await findSaveDialog(s, { lang: 'de' }), 'third.pdf', { lang: 'de' });
    await page.waitForFunction((p) => document.querySelector('[data-testid="convert-saved-0"]')?.dataset.path === p,
      {}, out('third.pdf'));
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['saved-2.pdf', 'saved.pdf', 'third.pdf']);

    // A second result, then "Save all" twice into one folder: every file has
    // one line, its latest outcome; the second time each is refused as
    // existing, in the page's words.
    await pickBytes(page, 'notes.xlsx', Buffer.from('sheet'));
    await convertPicked(page, 'excelpdf', 1);
    const names = [name, 'notes-excelpdf.pdf'];
    await page.click('#convert-save-all');
    await answerFolderDialog(s, outDir, FOLDER_TITLE.de);
    await page.waitForFunction(() => document.querySelectorAll('#convert-saved li').length === 2);
    assert.deepEqual(await saveStatus(page), { saved: names.map((n) => ({ name: n, path: out(n) })), failed: [] });

    await page.click('#convert-save-all');
    await answerFolderDialog(s, outDir, FOLDER_TITLE.de);
    await page.waitForFunction(() => document.querySelectorAll('#convert-failed li').length === 2);
    assert.deepEqual(await saveStatus(page), {
      saved: [],
      failed: names.map((n) => ({ name: n, error: 'file already exists', text: D('convertFailedItem', n, D('convertExistsReason')) })),
    });
    assert.deepEqual(fs.readdirSync(outDir).sort(),
      ['notes-excelpdf.pdf', 'report-wordpdf.pdf', 'saved-2.pdf', 'saved.pdf', 'third.pdf']);
    assert.deepEqual(fs.readdirSync(s.cwd), []);
  } finally {
    await service.close();
  }
}
