// Cancel during a long run: the run stops within a few files of the click, the
// result says it was cancelled, and the files not reached keep their names.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { idle, numberedFiles, pickAndList, previewPrefix } from '../lib/rename_page.mjs';

const COUNT = 2000;
// Files the native side may still finish after the click reaches it: the one in
// hand plus what runs while the click travels through the page and the bridge.
const SLACK = 50;

const renamedOnDisk = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length;

export default async function (s) {
  const folder = path.join(s.dir, 'many');
  numberedFiles(folder, COUNT);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, COUNT);
  await page.click('#select-all');
  await previewPrefix(page, 'x_');

  await page.click('#execute');
  await page.waitForFunction(() => Number(document.querySelector('#exec-progress').value) > 0, { polling: 'raf' });
  await page.$eval('#cancel-task', (b) => b.click());
  const atClick = renamedOnDisk(folder);

  await page.waitForFunction(() => !document.querySelector('#exec-result').hidden);
  await idle(page);
  const renamed = renamedOnDisk(folder);
  assert.ok(renamed < COUNT, 'the run went on to the end');
  assert.ok(renamed - atClick <= SLACK, `${renamed - atClick} files renamed after the click (${atClick} before it)`);
  assert.equal(await page.$eval('#exec-cancelled', (e) => e.hidden), false);
  assert.equal(fs.readdirSync(folder).length, COUNT);
}
