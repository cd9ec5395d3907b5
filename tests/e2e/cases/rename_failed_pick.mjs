// A folder pick that the native side refuses after a folder was listed and previewed:
// the earlier folder's files and preview are no longer shown as current, and the
// reason is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';


const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');

export default async function (s) {
  const folder = path.join(s.dir, 'first');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'b.txt']) fs.writeFileSync(path.join(folder, n), '');
  // A link to a folder is refused as the chosen folder.
  const other = path.join(s.dir, 'other');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, 'c.txt'), '');
  const link = path.join(s.dir, 'linked');
  fs.symlinkSync(other, link);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr[data-name]').length === 2);
  await idle(page);
  await page.click('#select-all');
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');
  await page.click('#preview');
  await idle(page);
  assert.ok(await page.$$eval('[data-testid^="plan-row-"]', (r) => r.length) > 0, 'the preview is shown');

  await page.click('#pick-folder');
  await answerFolderDialog(s, link);
  await idle(page);
  await page.waitForFunction(() => !document.querySelector('#rename-message').hidden);
  const state = await page.evaluate(() => ({
    message: document.querySelector('#rename-message').textContent,
    files: document.querySelectorAll('#file-rows tr[data-name]').length,
    plans: document.querySelectorAll('[data-testid^="plan-row-"]').length,
    folder: document.querySelector('#folder-path').textContent,
    execute: document.querySelector('#execute')?.disabled ?? true,
    rescan: document.querySelector('#rescan').disabled,
  }));
  assert.match(state.message, /链接/, state.message);
  assert.equal(state.files, 0);
  assert.equal(state.plans, 0);
  assert.ok(!state.folder.includes(folder), state.folder);
  assert.equal(state.execute, true, 'the old plan cannot be run');
  assert.equal(state.rescan, true);
  // The files stayed as they were.
  assert.deepEqual(fs.readdirSync(folder).sort(), ['a.txt', 'b.txt']);
}
