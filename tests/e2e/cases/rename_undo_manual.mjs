// Undo after files were changed behind the program's back: the changed files stay
// as they are and are listed as not undone beside the restored ones, instead
// of a summary that only counts what the undo touched.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';
import { previewPrefix } from '../lib/rename_page.mjs';


const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');

export default async function (s) {
  const folder = path.join(s.dir, 'undo');
  fs.mkdirSync(folder);
  const names = ['a.txt', 'b.txt', 'c.txt', 'd.txt'];
  for (const n of names) fs.writeFileSync(path.join(folder, n), `content of ${n}\n`);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr').length === 4);
  await idle(page);
  await previewPrefix(page, 'x_');
  await page.click('#execute');
  await page.waitForFunction(() => !document.querySelector('#exec-result').hidden);
  await idle(page);

  // Two renamed files are changed from outside.
  fs.appendFileSync(path.join(folder, 'x_a.txt'), 'edited\n');
  fs.appendFileSync(path.join(folder, 'x_c.txt'), 'edited\n');

  await page.waitForSelector('#undo-last-batch:not([disabled])');
  await page.click('#undo-last-batch');
  await page.waitForFunction(() => !document.querySelector('#undo-result').hidden);
  await idle(page);
  const rows = await page.$$eval('[data-testid^="undo-row-"]', (trs) => trs.map((r) => ({
    ok: r.dataset.ok, manual: r.dataset.notReached === 'true', source: r.cells[1].textContent, reason: r.cells[3].textContent,
  })));
  const manual = rows.filter((r) => r.manual);
  assert.deepEqual(manual.map((r) => r.source).sort(), ['a.txt', 'c.txt'], JSON.stringify(rows));
  assert.ok(manual.every((r) => r.reason.length > 0), JSON.stringify(manual));
  assert.deepEqual(rows.filter((r) => r.ok === 'true').map((r) => r.source).sort(), ['b.txt', 'd.txt']);
  const summary = await page.$eval('#undo-summary', (e) => e.textContent);
  assert.match(summary, /2/);
  assert.equal(await page.$eval('#undo-summary', (e) => e.dataset.kind), 'warn');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['b.txt', 'd.txt', 'x_a.txt', 'x_c.txt']);
}
