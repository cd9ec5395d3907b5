// An undo of chosen items from a batch's detail after the list behind it
// changed: the detail showed three renamed files, the first one's file was
// then changed from outside (so it is no longer undoable and the items behind
// it move up), and the user chose the second. The undo puts back nothing
// rather than the third, says so in the page's language, reads the detail
// again by itself, and from the list it now shows the file chosen goes back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { idle, openNewestDetail, pickAndList, previewPrefix, runBatch, setLang } from '../lib/rename_page.mjs';

const targets = (page) => page.$$eval('#undoable-table tbody tr', (trs) => trs.map((r) => r.cells[2].textContent));

export default async function (s) {
  const T = await pageTexts('en');
  const folder = path.join(s.dir, 'chosen');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(folder, n), `content of ${n}\n`);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, 3);
  await setLang(page, 'en');
  await previewPrefix(page, 'x_');
  await runBatch(page);
  await openNewestDetail(page);
  const id = await page.$eval('[data-testid="detail-batch-id"]', (e) => e.textContent);
  const shown = await targets(page);
  assert.deepEqual([...shown].sort(), ['x_a.txt', 'x_b.txt', 'x_c.txt']);

  fs.appendFileSync(path.join(folder, shown[0]), 'edited\n');
  await page.click('#undoable-check-1');
  await page.click('#undo-selected');
  // The refusal stays in view over the list read again, without a click.
  await page.waitForFunction(() => document.querySelectorAll('#undoable-table tbody tr').length === 2
    && !document.querySelector('#detail-message').hidden);
  await idle(page);
  assert.equal(await page.$eval('#detail-message', (e) => e.textContent), T('nativeUndoListChanged'));
  assert.deepEqual(fs.readdirSync(folder).sort(), ['x_a.txt', 'x_b.txt', 'x_c.txt']);
  assert.ok(id);

  const now = await targets(page);
  assert.deepEqual(now, shown.slice(1));
  await page.click('#undoable-check-0');
  await page.click('#undo-selected');
  await page.waitForSelector('#detail-undo-table');
  await idle(page);
  const restored = shown[1].slice('x_'.length);
  assert.deepEqual(fs.readdirSync(folder).sort(), [restored, shown[0], shown[2]].sort());
}
