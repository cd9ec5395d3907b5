// The English page says the native side's conflict reasons and errors in English,
// keeps the original text a click away, and marks names that would hide a file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])', { timeout: 30000 });

export default async function (s) {
  const folder = path.join(s.dir, 'texts');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'b.txt', 'x_a.txt', 'c  d .txt']) fs.writeFileSync(path.join(folder, n), '');

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr').length === 4, { timeout: 15000 });
  await idle(page);
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en', { timeout: 10000 });

  // Names keep their spaces, and odd spacing is marked.
  const spaced = await page.$$eval('#file-rows .exact.spaced', (n) => n.map((e) => e.textContent));
  assert.deepEqual(spaced, ['c  d .txt']);

  // a.txt -> x_a.txt collides with the file already there.
  await page.click('#file-check-' + await page.$eval('#file-rows tr[data-name="x_a.txt"] input', (e) => e.dataset.fileId));
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');
  await page.click('#preview');
  await idle(page);
  const reasons = await page.$$eval('[data-testid^="plan-row-"][data-status="conflict"] [data-testid="plan-reason"]',
    (cells) => cells.map((c) => c.textContent));
  assert.equal(reasons.length, 1, JSON.stringify(reasons));
  assert.match(reasons[0], /^A file with this name already exists: x_a\.txt$|^Same name as the existing file x_a\.txt/);

  // The original is one click away.
  await page.click('[data-testid^="plan-row-"][data-status="conflict"] [data-testid="plan-reason"] .native');
  assert.match(await page.$eval('[data-status="conflict"] [data-testid="plan-reason"]', (c) => c.textContent), CJK);

  // A prefix of "." would hide the files: warned before the run.
  await page.$eval('#rule-prefix', (e) => { e.value = ''; });
  await page.type('#rule-prefix', '.');
  await page.click('#preview');
  await idle(page);
  const warned = await page.$$eval('[data-testid^="plan-row-"][data-warning="true"] [data-testid="plan-reason"]',
    (cells) => cells.map((c) => c.textContent));
  assert.ok(warned.length >= 2 && warned.every((w) => /hidden/.test(w)), JSON.stringify(warned));
  assert.match(await page.$eval('#plan-notice', (e) => e.textContent), /warning/);

  // The folder is replaced behind the program's back: the rescan's refusal is in English.
  fs.renameSync(folder, `${folder}.old`);
  fs.mkdirSync(folder);
  await page.click('#rescan');
  await idle(page);
  const message = await page.$eval('#rename-message', (e) => (e.hidden ? '' : e.textContent));
  assert.ok(message && !CJK.test(message), message);
}
