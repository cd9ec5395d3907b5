// A folder larger than one listing: the banner says how much is listed, the long
// tables keep only the rows in view yet reach the last row, and repeating select-all,
// preview, rename until nothing is left to select renames every file exactly once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../lib/harness.mjs';
import { editStage, idle, numberedFiles, pickAndList } from '../lib/rename_page.mjs';

// Two runs of 2,000 and 500 files: more than the default limit on a machine
// shared with other cases.

const COUNT = 2500;
const LISTED = 2000;

const rowCount = (page, table) => page.$eval(table, (t) => Number(t.getAttribute('aria-rowcount')) - 1);
const drawnRows = (page, tbody) => page.$eval(tbody, (b) => b.querySelectorAll('tr:not(.spacer)').length);

// Scrolls the table's box to the end and returns the last drawn row's index (1 = header).
async function lastRowIndexAfterScroll(page, tbody) {
  await page.$eval(tbody, (b) => { const w = b.closest('.table-wrap'); w.scrollTop = w.scrollHeight; });
  await sleep(150);
  return page.$eval(tbody, (b) => {
    const rows = b.querySelectorAll('tr:not(.spacer)');
    return Number(rows[rows.length - 1].getAttribute('aria-rowindex'));
  });
}

export default async function (s) {
  const folder = path.join(s.dir, 'many');
  numberedFiles(folder, COUNT);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, LISTED);

  // The banner tells how many are listed of how many.
  const notice = await page.$eval('#scan-notice', (e) => (e.hidden ? ''
    : e.textContent.replace(/(\d)[,.\u00a0\u202f ](?=\d{3}\b)/g, '$1').replace(/[^\d]/g, ' ')));
  const numbers = notice.split(/\s+/).filter(Boolean).map(Number);
  assert.ok(numbers.includes(LISTED) && numbers.includes(COUNT), notice);
  assert.ok(await drawnRows(page, '#file-rows') < 200, 'the file list is windowed');
  assert.equal(await lastRowIndexAfterScroll(page, '#file-rows'), LISTED + 1);

  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');

  let rounds = 0;
  for (;;) {
    await idle(page);
    await editStage(page);
    await page.click('#select-all');
    if (await page.$eval('#preview', (b) => b.disabled)) break;
    rounds += 1;
    assert.ok(rounds <= 3, 'select-all keeps finding files to rename');
    await page.click('#preview');
    await idle(page);
    const planned = await rowCount(page, '#plan-table');
    assert.ok(planned > 0);
    if (rounds === 1) {
      // The preview table is complete and reaches its last row.
      assert.equal(planned, LISTED);
      assert.ok(await drawnRows(page, '#plan-rows') < 200, 'the preview is windowed');
      assert.equal(await lastRowIndexAfterScroll(page, '#plan-rows'), LISTED + 1);
    }
    await page.waitForSelector('#execute:not([disabled])');
    await page.click('#execute');
    // On a loaded machine the run outlasts one DevTools call: polled with short ones.
    await waitFor('the run to end', () => page.$eval('#exec-result', (e) => !e.hidden), { interval: 250 });
    await idle(page);
    assert.equal(await rowCount(page, '#exec-result-table'), planned);
  }

  const names = fs.readdirSync(folder);
  assert.equal(names.length, COUNT);
  const wrong = names.filter((n) => !/^x_f\d{4}\.txt$/.test(n));
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} files not renamed exactly once`);
}
