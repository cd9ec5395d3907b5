// What a start reads does not grow with the files in the history: a start after
// a finished batch of 200 files of 10 MB reads no more, within a few MB, than a
// start with no batch at all. Both starts are measured by the bytes the program's
// own process has read (rchar of /proc/<pid>/io) once it has settled, with the
// same page storage, so only the history differs. Then an undo of the whole
// batch from the history reads the files only as the undo itself does (its
// analysis, then each file under its lock): the page follows from the undo's
// answer and the journals, without a further report that reads them again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf } from '../lib/harness.mjs';
import { settledReadChars, sparseFiles } from '../lib/process_reads.mjs';
import { clickInHistory, idle, pickAndList, previewPrefix } from '../lib/rename_page.mjs';


const FILES = 200;
const SIZE = 10 * 1024 * 1024;
const SLACK = 4 * 1024 * 1024;

// rchar once the start's work is done: the page has asked its question at start,
// and the reads have settled.
async function settledReads(s, app) {
  const page = await s.connect();
  await page.waitForSelector('#interrupted-notice[data-checked="true"]');
  return settledReadChars(app, 'the start to settle');
}

export default async function (s) {
  const folder = path.join(s.dir, 'big');
  fs.mkdirSync(folder);
  sparseFiles(folder, FILES, SIZE);
  const quit = async (app) => {
    await s.browser.disconnect();
    s.browser = null;
    app.kill('SIGTERM');
    assert.equal((await exitOf(app)).code, 0);
  };

  let app = s.launch([], 'rename.log');
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, FILES);
  await previewPrefix(page, 'done_');
  await page.click('#execute');
  await page.waitForSelector('[data-testid="exec-summary"]');
  await idle(page);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('done_')).length, FILES);
  await quit(app);

  const journals = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  const aside = `${journals}.aside`;
  fs.renameSync(journals, aside);
  app = s.launch([], 'empty-history.log');
  const empty = await settledReads(s, app);
  await quit(app);

  fs.rmSync(journals, { recursive: true, force: true });  // whatever that start may have made
  fs.renameSync(aside, journals);
  app = s.launch([], 'with-batch.log');
  const withBatch = await settledReads(s, app);
  await quit(app);

  const mb = (n) => (n / 1048576).toFixed(1);
  console.log(`read at start: ${mb(empty)} MB with no history, ${mb(withBatch)} MB after a batch of ${FILES} files of ${mb(SIZE)} MB`);
  assert.ok(withBatch - empty < SLACK,
    `a start after the batch read ${mb(withBatch - empty)} MB more than one with no history`);

  app = s.launch([], 'undo.log');
  const atStart = await settledReads(s, app);
  const page2 = s.page;
  await page2.click('#tab-history');
  await clickInHistory(page2, '#history-rows tr:first-child [data-testid^="history-detail-"]');
  await page2.waitForSelector('#undo-all:not([disabled])');
  const opened = await settledReadChars(app, 'the detail to settle');
  await page2.click('#undo-all');
  await page2.waitForSelector('[data-testid="undoable-empty"]');
  await idle(page2);
  const undone = await settledReadChars(app, 'the undo to settle');
  await quit(app);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('done_')).length, 0);
  const passes = (n) => (n / (FILES * SIZE)).toFixed(2);
  console.log(`opening the detail read the files ${passes(opened - atStart)} times, the undo from the history ${passes(undone - opened)} times`);
  assert.ok(undone - opened < 2.5 * FILES * SIZE,
    `the undo from the history read ${passes(undone - opened)} times the batch's bytes`);
}
