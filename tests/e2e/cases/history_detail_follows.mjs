// A batch of three files, the second changed after the rename. The batch's
// detail says, beside its counts, that one item can be neither undone nor was
// undone, and leads to the recovery report opened at it, which names its
// reason. The rename tab's undo lists that item as not undone, from its own
// answer and the journals, and leads to the same report. An open detail follows undos made elsewhere: back on the
// history it no longer offers what was put back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { clickInHistory, idle, pickAndList, previewPrefix, runBatch, setLang } from '../lib/rename_page.mjs';


const NAMES = ['a.txt', 'b.txt', 'c.txt'];

const leftCount = (page) => page.$eval('[data-testid="detail-left-count"]', (e) => [e.dataset.left, e.textContent]);

export default async function (s) {
  const T = await pageTexts('en');
  const folder = path.join(s.dir, 'three');
  fs.mkdirSync(folder);
  for (const n of NAMES) fs.writeFileSync(path.join(folder, n), `content of ${n}\n`);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length);
  await setLang(page, 'en');
  await previewPrefix(page, 'x_');
  await runBatch(page);
  fs.appendFileSync(path.join(folder, 'x_b.txt'), 'one more line\n');

  await page.click('#tab-history');
  await page.waitForSelector('#history-rows tr');
  const batch = await page.$eval('#history-rows tr:first-child', (r) => r.dataset.batchId);
  await clickInHistory(page, `[data-testid="history-detail-${batch}"]`);
  await page.waitForSelector('#undoable-table');
  assert.equal(await page.$$eval('#undoable-table tbody tr', (rows) => rows.length), 2);
  assert.deepEqual(await leftCount(page), ['1', T('detailLeftCount', '1')]);

  // The undo from the rename tab, with the detail left open.
  await page.click('#tab-rename');
  await page.click('#undo-last-batch');
  await page.waitForSelector('#undo-result:not([hidden])');
  await idle(page);
  const rows = await page.$$eval('#undo-rows tr[data-ok]', (trs) => trs.map((r) => [r.dataset.notReached === 'true', r.cells[0].textContent, r.cells[3].textContent]));
  assert.deepEqual(rows, [[true, 'x_b.txt', T('undoLeftNow')], [false, 'x_a.txt', ''], [false, 'x_c.txt', '']]);
  assert.equal(await page.$eval('#undo-summary', (e) => e.textContent), T('undoSummaryLeft', '1', '2'));
  assert.deepEqual(fs.readdirSync(folder).sort(), ['a.txt', 'c.txt', 'x_b.txt']);

  // Back on the history, the detail is what the batch is now: nothing to
  // undo, two undone, and the changed one still named beside the counts.
  await page.click('#tab-history');
  await page.waitForSelector('[data-testid="undoable-empty"]');
  assert.equal(await page.$('#undoable-table'), null, 'the undone items are still offered');
  assert.equal(await page.$eval('[data-testid="detail-undone-count"]', (e) => e.dataset.undone), '2');
  assert.deepEqual(await leftCount(page), ['1', T('detailLeftCount', '1')]);
  await page.waitForSelector(`[data-testid="history-row-${batch}"] [data-outcome="partly-undone"]`);

  // The way to the changed item: the report, opened at it, with its reason.
  await page.click('[data-testid="detail-left-open"]');
  await page.waitForSelector('#recovery-report:not([hidden]) #recovery-table');
  const first = await page.$eval('[data-testid="recovery-row-0"]', (r) => ({
    attention: r.dataset.attention, state: r.dataset.state, source: r.cells[1].textContent, reason: r.cells[3].textContent,
  }));
  assert.deepEqual([first.attention, first.state, first.source], ['true', 'manual', 'b.txt']);
  assert.ok(first.reason.length > 0, 'the report names the reason');
  assert.deepEqual(await page.$$eval('[data-testid^="recovery-row-"]', (trs) => trs.map((r) => r.dataset.attention)),
    ['true', 'false', 'false']);

  // The rename tab's undo result leads to the same report.
  await page.click('#tab-rename');
  await page.click('#undo-left-open');
  await page.waitForFunction(() => document.querySelector('#tab-history').getAttribute('aria-selected') === 'true'
    && document.querySelector('#recovery-report:not([hidden]) [data-testid="recovery-row-0"]')?.dataset.attention === 'true');
  assert.equal(await page.$eval('[data-testid="recovery-row-0"]', (r) => r.cells[1].textContent), 'b.txt');
}
