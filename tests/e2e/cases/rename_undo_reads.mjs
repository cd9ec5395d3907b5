// An undo from the rename tab reads the batch's files only as the undo itself
// does (its look at every item, then each file under its lock): the page
// follows from the undo's own answer, and asks for no recovery report after
// it. Measured in one run of the program by the bytes its process has read
// (rchar of /proc/<pid>/io) before and after the undo, once the reads have settled.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { settledReadChars, sparseFiles } from '../lib/process_reads.mjs';
import { idle, pickAndList, previewPrefix, runBatch } from '../lib/rename_page.mjs';


const FILES = 20;
const SIZE = 5 * 1024 * 1024;

export default async function (s) {
  const folder = path.join(s.dir, 'shots');
  fs.mkdirSync(folder);
  sparseFiles(folder, FILES, SIZE);

  const app = s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, FILES);
  await previewPrefix(page, 'x_');
  await runBatch(page);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, FILES);

  const before = await settledReadChars(app, 'the run to settle');
  await page.click('#undo-last-batch');
  await page.waitForSelector('#undo-result:not([hidden])');
  await idle(page);
  const after = await settledReadChars(app, 'the undo to settle');
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, 0);
  assert.deepEqual(await page.$$eval('#undo-rows tr[data-ok]', (rows) => rows.map((r) => r.dataset.ok)),
    Array(FILES).fill('true'));
  const passes = (after - before) / (FILES * SIZE);
  console.log(`the undo from the rename tab read the files ${passes.toFixed(2)} times`);
  assert.ok(passes < 2.5, `the undo from the rename tab read ${passes.toFixed(2)} times the batch's bytes`);
}
