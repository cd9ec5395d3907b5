// A blocked preview whose rule changes afterwards: its note says it is out of
// date instead of naming the conflicts as current, and its rows are marked as
// the old preview's; a new preview clears both. On a German page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { editStage, idle, openFolderIn, reviewStage } from '../lib/rename_page.mjs';

const state = (page) => page.evaluate(() => {
  const notice = document.querySelector('#plan-notice');
  return { note: notice.hidden ? null : notice.textContent, stale: document.querySelector('#plan-wrap').dataset.stale,
    rows: document.querySelectorAll('#plan-rows tr[data-status]').length };
});

export default async function (s) {
  const T = await pageTexts('de');
  const folder = path.join(s.dir, 'clash');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'x_a.txt']) fs.writeFileSync(path.join(folder, n), n);

  const page = await openFolderIn(s, folder, 2, 'de');
  await page.click('#select-all');
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');
  await page.click('#preview');
  await idle(page);
  assert.deepEqual(await state(page), { note: T('planBlocked'), stale: 'false', rows: 2 });

  await editStage(page);
  await page.type('#rule-prefix', 'y');
  await reviewStage(page);
  assert.deepEqual(await state(page), { note: T('planStale'), stale: 'true', rows: 2 });

  await page.click('#preview');
  await idle(page);
  await page.waitForSelector('#execute:not([disabled])');
  assert.deepEqual((await state(page)).stale, 'false');
}
