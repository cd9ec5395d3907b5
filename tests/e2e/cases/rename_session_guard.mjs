// Files renamed in this session stay out of "Select all", and the page says so
// beside the selection, counted in the page's language, with a way to take them in
// on purpose. After the undo of the batch nothing is left to undo, the button says
// so by being disabled, and the restored files are ordinary files again. The
// history shows the batch with its day, time and counts in the page's language.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from '../lib/harness.mjs';
import { editStage, idle, numberedFiles, pickAndList, previewPrefix, reviewStage, setLang } from '../lib/rename_page.mjs';


const COUNT = 1200;

// A run or an undo of this many files may outlast one DevTools call: polled with short ones.
const shown = (page, sel) => waitFor(sel, () => page.$eval(sel, (e) => !e.hidden), { interval: 250 });
const text = (page, sel) => page.$eval(sel, (e) => (e.hidden ? null : e.textContent.replace(/\s/g, ' ')));

export default async function (s) {
  const folder = path.join(s.dir, 'guarded');
  const names = numberedFiles(folder, COUNT);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, COUNT);
  await setLang(page, 'en');
  assert.equal(await text(page, '#left-out'), null, 'nothing renamed yet, nothing left out');

  await previewPrefix(page, 'x_');
  await page.click('#execute');
  await shown(page, '#exec-result');
  await idle(page);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, COUNT);

  // Select all takes none of them, and says why.
  await editStage(page);
  await page.click('#select-all');
  assert.equal(await text(page, '#file-count'), '0 of 1,200 files selected');
  assert.equal(await text(page, '#left-out-text'), '1,200 files renamed in this session are left out');
  assert.equal(await page.$eval('#preview', (b) => b.disabled), true);
  await setLang(page, 'de');
  assert.equal(await text(page, '#left-out-text'), '1.200 in dieser Sitzung umbenannte Dateien werden ausgelassen');

  // On purpose: they can be taken in.
  await page.click('#include-left-out');
  assert.equal(await text(page, '#file-count'), '1.200 von 1.200 Dateien ausgewählt');
  assert.equal(await text(page, '#left-out'), null);
  assert.equal(await page.$eval('#preview', (b) => b.disabled), false);

  // Undo the batch: the restored files are selectable like any other, and there is
  // nothing left for a second undo.
  await page.click('#select-none');
  await reviewStage(page);
  await page.click('#undo-last-batch');
  await shown(page, '#undo-result');
  await idle(page);
  assert.deepEqual(fs.readdirSync(folder).sort(), names);
  assert.equal(await page.$eval('#undo-last-batch', (b) => b.disabled), true);
  await editStage(page);
  await page.click('#select-all');
  assert.equal(await text(page, '#file-count'), '1.200 von 1.200 Dateien ausgewählt');
  assert.equal(await text(page, '#left-out'), null);

  // The history row and the batch's detail, in German and in English.
  await page.click('#tab-history');
  const row = await page.waitForSelector('[data-testid^="history-row-"]');
  const batchId = await row.evaluate((r) => r.dataset.batchId);
  const cell = (id) => text(page, `[data-testid="history-row-${batchId}"] [data-testid="${id}"]`);
  assert.equal(await cell('history-folder'), fs.realpathSync(folder));
  assert.equal(await cell('history-items'), '1.200');
  assert.match(await cell('history-started'), /^\d{2}\.\d{2}\.\d{4}\d{2}:\d{2}:\d{2}$/);
  await page.click(`[data-testid="history-detail-${batchId}"]`);
  await page.waitForSelector('[data-testid="detail-finished"]');
  assert.equal(await text(page, '[data-testid="detail-finished"]'), 'Ja');
  assert.equal(await text(page, '[data-testid="detail-undone-count"]'), '1.200 von 1.200 Einträgen');
  // The longer German labels stay inside the pane.
  assert.equal(await page.$eval('#batch-detail', (d) => d.scrollWidth <= d.clientWidth), true);
  await setLang(page, 'en');
  assert.equal(await cell('history-items'), '1,200');
  assert.match(await cell('history-started'), /^[A-Z][a-z]{2} \d{1,2}, \d{4}\d{1,2}:\d{2}:\d{2} [AP]M$/);
  assert.equal(await text(page, '[data-testid="detail-finished"]'), 'Yes');
  assert.equal(await text(page, '[data-testid="detail-undone-count"]'), '1,200 of 1,200 items');
}
