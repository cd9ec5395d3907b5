// The lists of a batch and of its undo, in English and German: Shift-click
// ticks a range of boxes (in the rename file list and in a batch's detail);
// names are shown whole and as they are (two spaces stay two, a folder path
// never breaks inside a name, each is isolated in direction; in the detail, its
// undo result and the recovery report no name is cut);
// the undo result says which way each name went; after a partial undo from
// the history the rename tab can still undo the rest; and each history row
// says what became of its batch. The header names the tab shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { clickInHistory, idle, pickAndList, previewPrefix, setLang, runBatch } from '../lib/rename_page.mjs';


const LONG = 'a long holiday picture from the summer by the sea, 2024-Holiday_154.JPG';
const NAMES = ['a.txt', 'b.txt', 'beach  sunset.jpg', 'c.txt', 'd.txt', LONG, 'photo\u202egpj.exe'];

// Batches the program did not see end: one stopped midway, one cancelled.
function journal(s, lines) {
  const id = crypto.randomUUID();
  const dir = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  fs.mkdirSync(dir, { recursive: true });
  const begin = { kind: 'batch_begin', batch_id: id, root_path: '/srv/old', root_identity: { volume_serial: 1, file_index: 2 } };
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), [begin, ...lines(id)].map((l) => `${JSON.stringify(l)}\n`).join(''));
  return id;
}

// Of the text shown in `sel`, the parts between `separator`s that the
// layout breaks over more than one line, and elements whose direction is
// not isolated from the text around them.
const broken = (page, sel, separator) => page.$$eval(sel, (els, sep) => els.flatMap((el) => {
  const out = [];
  if (getComputedStyle(el).unicodeBidi !== 'isolate' && !el.closest('[dir=auto]')) out.push(`not isolated: ${el.textContent}`);
  const nodes = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  const at = (offset) => {
    for (const n of nodes) {
      if (offset <= n.length) return [n, offset];
      offset -= n.length;
    }
    return [nodes[nodes.length - 1], nodes[nodes.length - 1].length];
  };
  let start = 0;
  for (const part of el.textContent.split(sep)) {
    const range = document.createRange();
    range.setStart(...at(start));
    range.setEnd(...at(start + part.length));
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top)));
    if (tops.size > 1) out.push(`broken: ${part}`);
    start += part.length + sep.length;
  }
  return out;
}), separator);

// Names in `table` that are not shown whole: cut at the cell's edge or ended
// in "…", or without the whole name in their tooltip.
const cutNames = (page, table) => page.$$eval(`${table} td.name .exact`, (es) => es.filter((e) => {
  const cell = e.closest('td').getBoundingClientRect();
  const box = e.getBoundingClientRect();
  return e.scrollWidth > e.clientWidth + 1 || box.right > cell.right + 0.5 || !e.title;
}).map((e) => e.textContent));

const boxes = (page, sel) => page.$$eval(sel, (bs) => bs.map((b) => b.checked));

async function shiftClick(page, sel) {
  await page.keyboard.down('Shift');
  await page.click(sel);
  await page.keyboard.up('Shift');
}

const outcomes = (page, id) => page.$$eval(`[data-testid="history-row-${id}"] [data-testid="history-outcome"]`,
  (bs) => bs.map((b) => [b.dataset.outcome, b.textContent]));

export default async function (s) {
  const T = await pageTexts('en');
  const D = await pageTexts('de');
  const folder = path.join(s.dir, 'Fotografias das ferias de verao', 'album completo da familia');
  fs.mkdirSync(folder, { recursive: true });
  for (const n of NAMES) fs.writeFileSync(path.join(folder, n), n);
  const stopped = journal(s, () => []);
  const cancelled = journal(s, (id) => [{ kind: 'batch_done', batch_id: id, cancelled: true }]);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length);
  await setLang(page, 'en');
  const order = await page.$$eval('#file-rows tr[data-name]', (rows) => rows.map((r) => r.dataset.name));
  assert.deepEqual([...order].sort(), [...NAMES].sort());

  // Shift-click in the rename file list ticks and unticks ranges.
  await page.click('#select-none');
  await page.click('#file-rows tr:nth-child(2) input');
  await shiftClick(page, '#file-rows tr:nth-child(4) input');
  assert.deepEqual(await boxes(page, '#file-rows input'), [false, true, true, true, false, false, false]);
  await page.click('#file-rows tr:nth-child(6) input');
  await shiftClick(page, '#file-rows tr:nth-child(3) input');
  assert.deepEqual(await boxes(page, '#file-rows input'), [false, true, false, false, false, false, false]);

  const title = () => page.$eval('#app-title', (e) => e.textContent);
  await page.click('#tab-convert');
  assert.equal(await title(), T('tabConvert'));
  await page.click('#tab-rename');
  assert.equal(await title(), T('appTitle'));

  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  await runBatch(page);

  // The history: the batch just run has no outcome to tell; the other two do.
  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-row-${stopped}"]`);
  // Newest first: the batch just run.
  const batch = await page.$eval('#history-rows tr:first-child', (r) => r.dataset.batchId);
  assert.deepEqual(await outcomes(page, batch), []);
  assert.deepEqual(await outcomes(page, stopped), [['interrupted', T('historyInterrupted')]]);
  assert.deepEqual(await outcomes(page, cancelled), [['cancelled', T('historyCancelled')]]);
  assert.deepEqual(await broken(page, '[data-testid="history-folder"]', '/'), []);

  // The batch's detail: names whole and as they are (wrapped where the
  // column is narrow), each whole in its tooltip too.
  await page.click(`[data-testid="history-detail-${batch}"]`);
  await page.waitForSelector('#undoable-table');
  assert.deepEqual(await broken(page, '[data-testid="detail-root-path"] > *', '/'), []);
  const shown = await page.$$eval('#undoable-table td.name .exact', (es) => es.map((e) => e.innerText));
  assert.ok(shown.includes('x_beach  sunset.jpg'), JSON.stringify(shown));
  assert.ok(shown.includes(`x_${LONG}`), JSON.stringify(shown));
  assert.deepEqual(await cutNames(page, '#undoable-table'), []);

  // Shift-click ticks the range from the box clicked last; undo those.
  await page.click('#undoable-check-1');
  await shiftClick(page, '#undoable-check-3');
  assert.deepEqual(await boxes(page, '#undoable-table input'), [false, true, true, true, false, false, false]);
  const ticked = await page.$$eval('#undoable-table tbody tr', (rows) => rows.slice(1, 4).map((r) => [r.cells[2].textContent, r.cells[1].textContent]));
  await page.click('#undo-selected');
  await page.waitForSelector('#detail-undo-table');
  await idle(page);
  assert.deepEqual(await page.$$eval('#detail-undo-table th', (ths) => ths.slice(0, 2).map((th) => th.textContent)),
    [T('colRenamedAs'), T('colRestoredTo')]);
  assert.deepEqual(await page.$$eval('#detail-undo-table tbody tr', (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])), ticked);
  assert.deepEqual(await cutNames(page, '#detail-undo-table'), []);
  await page.waitForFunction((id, text) => document.querySelector(`[data-testid="history-row-${id}"] [data-outcome="partly-undone"]`)?.textContent === text,
    {}, batch, T('historyPartlyUndone', '3', '7'));

  // The rename tab can still undo what is left, and says which way each went.
  await page.click('#tab-rename');
  await page.waitForSelector('#undo-last-batch:not([disabled])');
  await page.click('#undo-last-batch');
  await page.waitForSelector('#undo-result:not([hidden])');
  await idle(page);
  assert.deepEqual(await page.$$eval('#undo-result-table th', (ths) => ths.slice(0, 2).map((th) => th.textContent)),
    [T('colRenamedAs'), T('colRestoredTo')]);
  assert.deepEqual(await page.$$eval('#undo-rows tr[data-ok="true"]', (rows) => rows.map((r) => r.cells[0].textContent.startsWith('x_') && !r.cells[1].textContent.startsWith('x_'))),
    [true, true, true, true]);
  assert.deepEqual(fs.readdirSync(folder).sort(), [...NAMES].sort());

  // In German.
  await setLang(page, 'de');
  await page.click('#tab-history');
  await page.waitForFunction((id) => document.querySelector(`[data-testid="history-row-${id}"] [data-outcome="undone"]`),
    {}, batch);
  assert.deepEqual(await outcomes(page, batch), [['undone', D('historyAllUndone')]]);
  assert.deepEqual(await outcomes(page, stopped), [['interrupted', D('historyInterrupted')]]);
  // The detail, read again after the rename tab's undo, shows what the batch is
  // now, without this pane's earlier undo result under it.
  await page.waitForSelector('[data-testid="undoable-empty"]');
  assert.equal(await page.$('#detail-undo-table'), null, 'the earlier undo result stays under the fresh detail');
  await page.click('#tab-rename');
  assert.deepEqual(await page.$$eval('#undo-result-table th', (ths) => ths.slice(0, 2).map((th) => th.textContent)),
    [D('colRenamedAs'), D('colRestoredTo')]);
  await page.click('#tab-convert');
  assert.equal(await title(), D('tabConvert'));

  // The recovery report shows names whole as well.
  await page.click('#tab-history');
  await clickInHistory(page, `[data-testid="history-recovery-${batch}"]`);
  await page.waitForSelector('#recovery-report:not([hidden]) #recovery-table');
  assert.ok(await page.$(`#recovery-table .exact[title="x_${LONG}"]`), 'the long name whole in its tooltip');
  assert.deepEqual(await cutNames(page, '#recovery-table'), []);
}
