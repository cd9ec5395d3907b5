// Hidden files (a name starting with '.') start unselected after a scan, and a rule
// that would make one visible is warned before the run, as hiding one is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');
const checked = (page) => page.$$eval('#file-rows tr', (rows) =>
  Object.fromEntries(rows.map((r) => [r.dataset.name, r.querySelector('input').checked])));
const warnings = (page) => page.$$eval('[data-testid^="plan-row-"]', (rows) => Object.fromEntries(rows
  .map((r) => [r.cells[0].textContent, r.dataset.warning === 'true' ? r.querySelector('[data-testid="plan-reason"]').textContent : ''])));

export default async function (s) {
  const folder = path.join(s.dir, 'camera');
  fs.mkdirSync(folder);
  for (const n of ['.hidden_thumbs.db', '.nomedia', 'IMG_1.jpg', 'IMG_2.jpg']) fs.writeFileSync(path.join(folder, n), '');

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder, 'Choose folder to rename');
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr').length === 4);
  await idle(page);
  assert.deepEqual(await checked(page),
    { '.hidden_thumbs.db': false, '.nomedia': false, 'IMG_1.jpg': true, 'IMG_2.jpg': true });

  // Chosen on purpose, a hidden file is renamed like any other, with a warning.
  await page.click('#select-all');
  assert.ok(Object.values(await checked(page)).every(Boolean));
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', '2024-');
  await page.click('#preview');
  await idle(page);
  let warned = await warnings(page);
  assert.match(warned['.hidden_thumbs.db'], /hidden file will become visible/);
  assert.match(warned['.nomedia'], /hidden file will become visible/);
  assert.deepEqual([warned['IMG_1.jpg'], warned['IMG_2.jpg']], ['', '']);
  assert.equal(await page.$eval('#plan-notice', (e) => e.textContent), '2 new names have a warning: check them before you run.');

  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  warned = await warnings(page);
  assert.match(warned['.hidden_thumbs.db'], /versteckte Datei wird sichtbar/);
  assert.equal(await page.$eval('#plan-notice', (e) => e.textContent), '2 neue Namen haben eine Warnung: Bitte vor dem Ausführen prüfen.');
}
