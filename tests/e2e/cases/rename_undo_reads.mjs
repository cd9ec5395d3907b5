// An undo from the rename tab reads the batch's files only as the undo itself
// does (its look at every item, then each file under its lock): the page
// follows from the undo's own answer, and asks for no recovery report after
// it. Measured in one run of the program by the bytes its process has read
// (rchar of /proc/<pid>/io) before and after the undo, once the reads have settled.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../lib/harness.mjs';
import { idle, pickAndList, previewPrefix, runBatch } from '../lib/rename_page.mjs';

export const options = { limitMs: 120000 };

const FILES = 20;
const SIZE = 5 * 1024 * 1024;

const readChars = (pid) => Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

// rchar once two looks half a second apart find less than 256 KB read in between.
function settled(app, what) {
  let last = readChars(app.pid);
  return waitFor(what, async () => {
    await sleep(500);
    const now = readChars(app.pid);
    const quiet = now - last < 256 * 1024;
    last = now;
    return quiet ? now : null;
  }, { timeout: 60000, interval: 0 });
}

export default async function (s) {
  const folder = path.join(s.dir, 'shots');
  fs.mkdirSync(folder);
  // Sparse files: read in full like any other, without 100 MB on the disk.
  for (let i = 0; i < FILES; i += 1) {
    const file = path.join(folder, `f${String(i).padStart(2, '0')}.bin`);
    fs.writeFileSync(file, `file ${i}\n`);
    fs.truncateSync(file, SIZE);
  }

  const app = s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, FILES);
  await previewPrefix(page, 'x_');
  await runBatch(page);
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, FILES);

  const before = await settled(app, 'the run to settle');
  await page.click('#undo-last-batch');
  await page.waitForSelector('#undo-result:not([hidden])', { timeout: 60000 });
  await idle(page);
  const after = await settled(app, 'the undo to settle');
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length, 0);
  assert.deepEqual(await page.$$eval('#undo-rows tr[data-ok]', (rows) => rows.map((r) => r.dataset.ok)),
    Array(FILES).fill('true'));
  const passes = (after - before) / (FILES * SIZE);
  console.log(`the undo from the rename tab read the files ${passes.toFixed(2)} times`);
  assert.ok(passes < 2.5, `the undo from the rename tab read ${passes.toFixed(2)} times the batch's bytes`);
}
