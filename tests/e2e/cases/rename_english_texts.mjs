// The English page says the native side's conflict reasons and errors in English
// (the rule's refusals, the history database's and the toolbox's failures among
// them), keeps the original text a click away, and marks names that would hide
// a file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';
import { editStage } from '../lib/rename_page.mjs';

const CJK = /[\u4e00-\u9fff]/;

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');
const message = (page) => page.$eval('#rename-message', (e) => (e.hidden ? '' : e.textContent));
// A native text as the page says it.
const say = (page, text) => page.evaluate(async (x) => (await import('./js/native-texts.js')).translateNative(x), text);

export default async function (s) {
  const folder = path.join(s.dir, 'texts');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'b.txt', 'x_a.txt', 'c  d .txt']) fs.writeFileSync(path.join(folder, n), '');
  // A history database that cannot be opened: every listing warns of it.
  fs.mkdirSync(path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal', 'history.sqlite3'), { recursive: true });

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr').length === 4);
  await idle(page);
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');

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
  await editStage(page);
  await page.$eval('#rule-prefix', (e) => { e.value = ''; });
  await page.type('#rule-prefix', '.');
  await page.click('#preview');
  await idle(page);
  const warned = await page.$$eval('[data-testid^="plan-row-"][data-warning="true"] [data-testid="plan-reason"]',
    (cells) => cells.map((c) => c.textContent));
  assert.ok(warned.length >= 2 && warned.every((w) => /hidden/.test(w)), JSON.stringify(warned));
  assert.match(await page.$eval('#plan-notice', (e) => e.textContent), /warning/);

  // The rule's refusals, a label and a chain member's place among them.
  const refusal = async () => { await page.click('#preview'); await idle(page); return message(page); };
  await editStage(page);
  await page.$eval('#rule-prefix', (e) => { e.value = ''; });
  await page.type('#rule-prefix', 'a/b');
  assert.equal(await refusal(),
    'Prefix: contains a character that file names cannot have (/ \\ : * ? " < > | or a control character)');
  await page.select('#rule-mode', 'number');
  await page.$eval('#rule-start', (e) => { e.value = ''; });
  await page.type('#rule-start', '0');
  // The refusal names the bound as the field's hint does.
  assert.equal(await refusal(), 'The start number must be between 1 and 999,999,999.');
  assert.equal(await page.$eval('#rule-start-hint', (e) => e.textContent), '1 – 999,999,999');
  await page.select('#rule-mode', 'chain');
  await page.click('#rule-chain-add');
  await page.select('#rule-chain-1-mode', 'replace');
  assert.equal(await refusal(), 'Rule 2: The text to find is empty.');
  await page.click('#rename-message .native');
  assert.equal(await message(page), '链第2条：查找文本为空');

  // The toolbox's refusals, as its commands give them.
  const save = await s.invoke('toolbox_save_output', { file: { name: 'report.', body_base64: '' } });
  assert.deepEqual(save, { ok: false, error: 'invalid name: trailing dot/space' });
  assert.equal(await say(page, save.error), 'The file name cannot be used: The name begins or ends with a space, or ends with a dot.');
  const many = await s.invoke('toolbox_save_outputs',
    { files: Array.from({ length: 51 }, (_, i) => ({ name: `f${i}.txt`, body_base64: '' })) });
  assert.equal(await say(page, many.error), 'Between 1 and 50 files can be saved at once.');

  // The history database's failure, nested in the listing's warning.
  await page.click('#tab-history');
  await page.waitForSelector('[data-testid="history-warning-0"]');
  assert.equal(await page.$eval('[data-testid="history-warning-0"]', (e) => e.textContent),
    'The history could not be migrated (the records were kept): The history database could not be opened: unable to open database file');
  await page.click('#tab-rename');

  // The folder is replaced behind the program's back: the rescan's refusal is in English.
  fs.renameSync(folder, `${folder}.old`);
  fs.mkdirSync(folder);
  await page.click('#rescan');
  await idle(page);
  const refused = await message(page);
  assert.ok(refused && !CJK.test(refused), refused);
}
