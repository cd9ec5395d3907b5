// What the rename tab shows after an undo rests on what is known: the undo's
// own answer for what it did, the journals for what is still renamed. On a
// German page: while an undo runs the tab says so, with neither the run's
// finished progress nor the last undo's list on show, and the taskbar shows
// only that something runs. An undo cancelled during its first look at the
// files answers nothing, one cancelled after its first rename answers for what
// it did; either way the page says it was cancelled, the items left are shown
// as not undone, possibly kept from by the cancel, without a reason guessed
// for them, and "Undo this batch" stays for the rest, which the same tab then
// undoes. An intact file whose old name another file took is not undone
// either: shown as one the undo looked at and cannot put back for now (never
// as not reached), and the way to the recovery report leads to its reason (the
// batch's detail guesses none either, nor calls it final); the report scrolls
// to it even where the pane was scrolled away from it, at the window's minimum
// size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { readChars, sparseFiles } from '../lib/process_reads.mjs';
import { waitFor } from '../lib/harness.mjs';
import { clickInHistory, idle, pickAndList, previewPrefix, recordTaskbar, runBatch, setLang } from '../lib/rename_page.mjs';

export const options = { screen: '900x600' };

// Large files make the undo's look at the files and each rename back take a
// while (each is hashed); the small ones make the recovery report long.
const LARGE = 8;
const LARGE_SIZE = 64 * 1024 * 1024;
const SMALL = 120;
const TOTAL = LARGE + SMALL;

const undoRows = (page) => page.$$eval('#undo-rows tr[data-ok]', (trs) => trs.map((r) => ({
  ok: r.dataset.ok === 'true', notReached: r.dataset.notReached === 'true', name: r.cells[0].textContent, reason: r.cells[3].textContent,
})));
const summary = (page) => page.$eval('#undo-summary', (e) => e.textContent);
const undoEnabled = (page) => page.$eval('#undo-last-batch', (b) => !b.disabled);

// What the tab shows of a running undo, and the last taskbar progress asked for.
const running = (page) => page.evaluate(() => {
  const wrap = document.querySelector('#exec-progress-wrap');
  return {
    shown: !wrap.hidden,
    indeterminate: !document.querySelector('#exec-progress').hasAttribute('value'),
    text: document.querySelector('#exec-progress-text').textContent,
    lastList: !document.querySelector('#undo-result').hidden,
    taskbar: window.__taskbar.at(-1),
  };
});

// Undo from the rename tab; `cancelWhen` (if given) is polled and the undo is
// cancelled once it holds. With `T`, what the tab shows while it runs is checked.
async function undo(page, cancelWhen = null, T = null) {
  await page.waitForSelector('#undo-last-batch:not([disabled])');
  await page.click('#undo-last-batch');
  if (T) {
    assert.deepEqual(await running(page),
      { shown: true, indeterminate: true, text: T('undoRunning'), lastList: false, taskbar: -1 });
  }
  if (cancelWhen) {
    await waitFor('the moment to cancel', cancelWhen, { interval: 5 });
    await page.$eval('#cancel-task', (b) => b.click());
  }
  await idle(page);
  await page.waitForSelector('#undo-result:not([hidden])');
  assert.equal(await page.evaluate(() => window.__taskbar.at(-1)), -2, 'the taskbar still shows the undo');
}

const cancelledNote = (page) => page.$eval('#undo-cancelled', (e) => (e.hidden ? null : e.textContent)).catch(() => null);

export default async function (s) {
  const T = await pageTexts('de');
  const folder = path.join(s.dir, 'photos');
  fs.mkdirSync(folder);
  sparseFiles(folder, LARGE, LARGE_SIZE);
  for (let i = 0; i < SMALL; i += 1) fs.writeFileSync(path.join(folder, `s${String(i).padStart(3, '0')}.txt`), `small ${i}\n`);
  const renamed = () => fs.readdirSync(folder).filter((n) => n.startsWith('x_'));

  const app = s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, TOTAL);
  await setLang(page, 'de');
  // The taskbar progress the page asks for, in order.
  await recordTaskbar(page);
  await previewPrefix(page, 'x_');
  await runBatch(page);
  assert.equal(renamed().length, TOTAL);

  // Cancelled while the undo reads the files, before it renames any.
  const before = readChars(app.pid);
  await undo(page, () => readChars(app.pid) - before > LARGE_SIZE, T);
  assert.equal(renamed().length, TOTAL, 'the undo renamed files back before the cancel');
  assert.equal(await cancelledNote(page), T('undoCancelled'));
  assert.equal(await undoEnabled(page), true, 'nothing undone, yet no further undo is offered');
  let rows = await undoRows(page);
  assert.equal(rows.length, TOTAL);
  assert.ok(rows.every((r) => r.notReached && r.reason === T('undoNotReached')), JSON.stringify(rows.slice(0, 3)));
  assert.equal(await summary(page), T('undoSummaryLeft', String(TOTAL), '0'));

  // The rest, from the same tab, cancelled after its first rename.
  await undo(page, () => renamed().length < TOTAL, T);
  const left = renamed();
  assert.equal(await cancelledNote(page), T('undoCancelled'));
  assert.ok(left.length > 0, 'the cancel came after the whole undo');
  assert.equal(await undoEnabled(page), true, 'files still renamed, yet no further undo is offered');
  rows = await undoRows(page);
  assert.deepEqual(rows.filter((r) => r.notReached).map((r) => r.name).sort(), left.sort());
  assert.ok(rows.filter((r) => r.notReached).every((r) => r.reason === T('undoNotReached')));
  assert.equal(rows.filter((r) => r.ok).length, TOTAL - left.length);
  assert.equal(await summary(page), T('undoSummaryLeft', String(left.length), String(TOTAL - left.length)));

  // The rest again, with one old name taken by a new file: that intact item
  // is not undone; the undo looked at it, so it is not "not reached", and
  // nothing guesses why.
  const blocked = left[left.length - 1];
  const oldName = blocked.slice(2);
  fs.writeFileSync(path.join(folder, oldName), 'a new file under the old name\n');
  await undo(page);
  assert.deepEqual(renamed(), [blocked]);
  assert.equal(await undoEnabled(page), true);
  rows = await undoRows(page);
  assert.deepEqual(rows[0], { ok: false, notReached: true, name: blocked, reason: T('undoLeftNow') });
  assert.equal(await cancelledNote(page), null, 'an undo that ran to its end is said to be cancelled');
  assert.equal(rows.filter((r) => r.ok).length, left.length - 1);
  assert.equal(await summary(page), T('undoSummaryLeft', '1', String(left.length - 1)));

  // The way to its reason: the recovery report, opened at it.
  const firstMarked = () => page.$eval('#recovery-report:not([hidden]) tr.needs-user', (r) => ({
    state: r.dataset.state, source: r.cells[1].textContent, reason: r.cells[3].textContent,
  }));
  await page.click('#undo-left-open');
  const marked = await waitFor('the report at the marked item', () => firstMarked().catch(() => null));
  assert.deepEqual([marked.state, marked.source], ['manual', oldName]);
  assert.ok(marked.reason.length > 0);

  // Scrolled down as far as it goes, the report is opened again from the link:
  // it comes back at its marked item.
  const scrolled = await page.evaluate(() => {
    const table = document.querySelector('#recovery-table');
    table.dataset.seen = 'old';
    let moved = 0;
    for (let n = table.querySelector('tbody tr:last-child'); n; n = n.parentElement) {
      if (n.scrollHeight > n.clientHeight + 1 && getComputedStyle(n).overflowY !== 'visible') {
        const was = n.scrollTop;
        n.scrollTop = n.scrollHeight;
        moved += n.scrollTop - was;
      }
    }
    document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
    const first = document.querySelector('#recovery-report tr.needs-user').getBoundingClientRect();
    return { moved, firstBottom: first.bottom, viewport: [window.innerWidth, window.innerHeight] };
  });
  assert.ok(scrolled.moved > 0 && scrolled.firstBottom < 0, `the report did not scroll the marked item away: ${JSON.stringify(scrolled)}`);
  await page.click('#tab-rename');
  await page.click('#undo-left-open');
  await page.waitForSelector('#recovery-report:not([hidden]) #recovery-table:not([data-seen]) tr.needs-user');
  const seen = await page.evaluate(() => {
    const row = document.querySelector('#recovery-report tr.needs-user');
    const r = row.getBoundingClientRect();
    const out = [];
    if (r.top < 0 || r.bottom > window.innerHeight) out.push(`viewport ${window.innerHeight}: ${r.top}-${r.bottom}`);
    for (let n = row.parentElement; n; n = n.parentElement) {
      if (getComputedStyle(n).overflowY === 'visible' || n === document.documentElement) continue;
      const box = n.getBoundingClientRect();
      if (r.top < box.top || r.bottom > box.bottom) out.push(`${n.id || n.className}: ${r.top}-${r.bottom} outside ${box.top}-${box.bottom}`);
    }
    return out;
  });
  assert.deepEqual(seen, [], 'the marked item is out of view');

  // The batch's detail counts it among the items no undo reaches, and leaves
  // the reason to the report.
  const batchId = await page.$eval('#history-rows tr[data-batch-id]', (r) => r.dataset.batchId);
  await clickInHistory(page, `[data-testid="history-detail-${batchId}"]`);
  const leftCount = await waitFor('the detail\'s left-over count', () => page
    .$eval('[data-testid="detail-left-count"]', (e) => e.textContent).catch(() => null));
  assert.equal(leftCount, T('detailLeftCount', '1'));
  assert.doesNotMatch(leftCount, /changed|moved|missing/);

  // Once the old name is free again, the last item is undone: nothing is left.
  fs.unlinkSync(path.join(folder, oldName));
  await page.click('#tab-rename');
  await undo(page);
  assert.deepEqual(renamed(), []);
  assert.equal(await summary(page), T('undoSummary', '1', '0'));
  assert.equal(await undoEnabled(page), false, 'nothing is left, yet another undo is offered');
}
