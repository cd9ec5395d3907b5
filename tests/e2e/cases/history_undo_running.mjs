// An undo from a batch's detail says while it runs that it runs (and the
// taskbar only that something runs), and once cancelled that the user
// cancelled it. On a French page, with files large enough that the undo's
// look at them takes a while.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { sparseFiles } from '../lib/process_reads.mjs';
import { idle, openFolderIn, openNewestDetail, previewPrefix, recordTaskbar, runBatch } from '../lib/rename_page.mjs';

const FILES = 8;
const SIZE = 64 * 1024 * 1024;

export default async function (s) {
  const T = await pageTexts('fr');
  const folder = path.join(s.dir, 'big');
  fs.mkdirSync(folder);
  sparseFiles(folder, FILES, SIZE);

  const page = await openFolderIn(s, folder, FILES, 'fr');
  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  await runBatch(page);
  await openNewestDetail(page);
  await recordTaskbar(page);

  await page.click('#undo-all');
  const running = await page.evaluate(() => ({
    note: document.querySelector('#detail-undo-running')?.textContent ?? null,
    taskbar: window.__taskbar.at(-1),
  }));
  assert.deepEqual(running, { note: T('undoRunning'), taskbar: -1 });
  await page.click('#history-cancel');
  await page.waitForSelector('[data-testid="detail-undo-result"]');
  await idle(page);
  assert.equal(await page.$eval('[data-testid="detail-undo-cancelled"]', (e) => e.textContent), T('undoCancelled'));
  assert.equal(await page.$('#detail-undo-running'), null);
  assert.equal(await page.evaluate(() => window.__taskbar.at(-1)), -2);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, FILES, 'the cancel came after the undo');
}
