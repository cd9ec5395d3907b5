// The batch-rename walk as a person does it: pick the folder in the Qt folder
// dialog by typing its path, preview a rule, execute with progress events,
// find the batch in the history, undo it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, waitFor } from '../lib/harness.mjs';

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
const DIALOG_TITLE = '选择要重命名的目录';

// Types `folder` into the folder dialog and accepts it; with null, cancels it.
async function answerFolderDialog(s, folder) {
  const dialog = await waitFor('the folder dialog', async () => {
    const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', DIALOG_TITLE);
    return stdout.split('\n').filter(Boolean)[0];
  });
  await s.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  if (folder === null) {
    await s.xdotool('key', 'Escape');
    return dialog;
  }
  // Select whatever the name field holds, then type the path. The trailing
  // slash keeps the completer from offering a different entry.
  await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await s.xdotool('type', '--delay', '15', `${folder}/`);
  await sleep(200);
  await s.xdotool('key', 'Return');
  return dialog;
}

const rowsOf = (page, prefix) => page.$$eval(`[data-testid^="${prefix}"]`, (rows) =>
  rows.map((r) => ({ id: r.dataset.testid, ...r.dataset })));

export default async function (s) {
  const folder = path.join(s.dir, 'photos');
  fs.mkdirSync(folder);
  const names = ['a.txt', 'b.txt', 'c.txt'];
  for (const n of names) fs.writeFileSync(path.join(folder, n), `content of ${n}\n`);

  s.launch();
  const page = await s.connect();
  await page.waitForSelector('#pick-folder:not([disabled])');

  // The test's own listener sees every progress event the page sees.
  await page.evaluate(() => {
    window.__progress = [];
    return window.brindle.listen('rename://progress', (e) => window.__progress.push(e.payload));
  });

  // A cancelled dialog changes nothing.
  const before = await page.$eval('#folder-path', (e) => e.textContent);
  await page.click('#pick-folder');
  const cancelled = await answerFolderDialog(s, null);
  await waitFor('the cancelled dialog to close', async () =>
    !(await s.xdotool('search', '--onlyvisible', '--name', DIALOG_TITLE)).stdout.includes(cancelled));
  await page.waitForSelector('#pick-folder:not([disabled])');
  assert.equal(await page.$eval('#folder-path', (e) => e.textContent), before);
  assert.equal(await page.$eval('#rename-message', (e) => e.hidden), true);

  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction((f) => document.querySelector('#folder-path').textContent === f,
    {}, fs.realpathSync(folder));
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr').length === 3);

  // Rule: prefix "x_".
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');
  await page.waitForSelector('#preview:not([disabled])');
  await page.click('#preview');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid^="plan-row-"][data-status="ready"]').length === 3);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'rename-preview.png') });

  await page.waitForSelector('#execute:not([disabled])');
  await page.click('#execute');
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('[data-testid^="exec-row-"]');
    return !document.querySelector('#exec-result').hidden && rows.length === 3;
  });
  const execRows = await rowsOf(page, 'exec-row-');
  assert.ok(execRows.every((r) => r.ok === 'true'), JSON.stringify(execRows));
  assert.deepEqual(fs.readdirSync(folder).sort(), names.map((n) => `x_${n}`));
  assert.equal(fs.readFileSync(path.join(folder, 'x_b.txt'), 'utf8'), 'content of b.txt\n');

  const progress = await page.evaluate(() => window.__progress);
  assert.deepEqual(progress.map((p) => [p.done, p.total]), [[1, 3], [2, 3], [3, 3]]);
  const batchId = progress[0].batch_id;
  assert.match(batchId, /^[0-9a-f-]{36}$/);
  assert.ok(progress.every((p) => p.batch_id === batchId));

  // The history lists the batch.
  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-row-${batchId}"]`);
  await page.click('#tab-rename');

  // Undo the batch just run.
  await page.waitForSelector('#undo-last-batch:not([disabled])');
  await page.click('#undo-last-batch');
  await page.waitForFunction(() => !document.querySelector('#undo-result').hidden &&
    document.querySelectorAll('[data-testid^="undo-row-"]').length === 3);
  const undoRows = await rowsOf(page, 'undo-row-');
  assert.ok(undoRows.every((r) => r.ok === 'true'), JSON.stringify(undoRows));
  assert.deepEqual(fs.readdirSync(folder).sort(), names);
}
