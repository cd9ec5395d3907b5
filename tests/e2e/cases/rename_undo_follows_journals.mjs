// The rename tab's "Undo this batch" and the names its undo result lists rest
// on the batch's journals, read after every undo, a refused one included:
//   - with an undo journal of the batch that cannot be read, the count still
//     renamed is unknown, and unknown is not nothing: the button stays;
//   - an undo refused for a damaged undo journal that records every item put
//     back leaves the button off, as the journals read after it tell;
//   - where the journals count fewer items still renamed than the page knows
//     of (an undo the page did not see), the result names no item as left,
//     only what the undo did.
// And the run's result comes into view when the run ends, its list at its
// top, however far down the panel it starts.
// The undo journals are written as an undo run writes them, from the batch
// journal's own records.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { idle, openFolderIn, previewPrefix, runBatch } from '../lib/rename_page.mjs';

export const options = { screen: '960x640' };

const FILES = 40;

// An undo journal of the batch whose journal's lines are `lines` that
// records the items of `begins` (Begin lines of it) put back; with `damaged`,
// a line after each item is not a record. Identities are 64-bit numbers, so
// the records are made from the journal's text, not from parsed numbers.
function undoJournal(dir, lines, begins, { damaged = false } = {}) {
  const opening = lines.find((l) => JSON.parse(l).kind === 'batch_begin');
  const batchId = JSON.parse(opening).batch_id;
  const undoId = `${batchId}-undo-${crypto.randomUUID()}`;
  const head = `{"kind":"undo_begin","batch_id":"${undoId}","original_batch_id":"${batchId}",`;
  const out = [opening.replace(`{"kind":"batch_begin","batch_id":"${batchId}",`,
    `{"kind":"undo_batch_begin","batch_id":"${undoId}","original_batch_id":"${batchId}",`)];
  for (const line of begins) {
    const { source, target } = JSON.parse(line);
    out.push(head + line.slice(line.indexOf('"source":')));
    out.push(JSON.stringify({ kind: 'undo_renamed', batch_id: undoId, source, target }));
    if (damaged) out.push('not a record');
  }
  const file = path.join(dir, `${undoId}.jsonl`);
  fs.writeFileSync(file, out.map((l) => `${l}\n`).join(''));
  return file;
}

const undoEnabled = (page) => page.$eval('#undo-last-batch', (b) => !b.disabled);

async function undo(page) {
  await page.click('#undo-last-batch');
  await idle(page);
}

export default async function (s) {
  const folder = path.join(s.dir, 'files');
  fs.mkdirSync(folder);
  const names = Array.from({ length: FILES }, (_, i) => `f${String(i).padStart(2, '0')}.txt`);
  for (const n of names) fs.writeFileSync(path.join(folder, n), `${n}\n`);
  const journals = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');

  const page = await openFolderIn(s, folder, FILES, 'fr');
  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  // Whatever the layout puts above the run's result, the result comes into
  // view: here a tall block above it, with the panel at its top.
  await page.evaluate(() => {
    const result = document.querySelector('#exec-result');
    result.before(Object.assign(document.createElement('div'), { style: 'flex: none; height: 2000px', id: 'tall' }));
    document.querySelector('.plan-panel').scrollTop = 0;
  });
  await page.click('#execute');
  await page.waitForSelector('#exec-result:not([hidden])');
  await idle(page);
  const seen = await page.evaluate(() => {
    const panel = document.querySelector('.plan-panel').getBoundingClientRect();
    const head = document.querySelector('#exec-result h3').getBoundingClientRect();
    return { headInPanel: head.top >= panel.top - 1 && head.bottom <= panel.bottom + 1,
      listTop: document.querySelector('#exec-result .table-wrap').scrollTop };
  });
  assert.deepEqual(seen, { headInPanel: true, listTop: 0 }, 'the run\'s result is not in view');
  await page.$eval('#tall', (n) => n.remove());

  const batchId = fs.readdirSync(journals).find((n) => n.endsWith('.jsonl')).slice(0, -'.jsonl'.length);
  const lines = fs.readFileSync(path.join(journals, `${batchId}.jsonl`), 'utf8').split('\n').filter(Boolean);
  const begins = lines.filter((l) => JSON.parse(l).kind === 'begin');
  assert.equal(begins.length, FILES);

  // An undo the page never saw put the first item back in its journal (the
  // file keeps its new name), and a new file took the second one's old name:
  // the journals count one item still renamed, the page two, so the result
  // names none as left, only how many.
  undoJournal(journals, lines, begins.slice(0, 1));
  fs.writeFileSync(path.join(folder, JSON.parse(begins[1]).source), 'a new file under the old name\n');
  await undo(page);
  await page.waitForSelector('#undo-result:not([hidden])');
  const rows = await page.$$eval('#undo-rows tr[data-ok]', (trs) => trs.map((r) => ({
    ok: r.dataset.ok === 'true', left: r.dataset.notReached === 'true', name: r.cells[0].textContent })));
  assert.equal(rows.filter((r) => r.ok).length, FILES - 2);
  assert.deepEqual(rows.filter((r) => r.left), [], 'items named as left while the journals count otherwise');
  assert.equal(await page.$eval('#undo-summary', (e) => e.dataset.notReached), '1');
  assert.equal(await undoEnabled(page), true);

  // An undo journal that no reader can open: the undo is refused, and what is
  // left is unknown, which is not nothing.
  const unreadable = path.join(journals, `${batchId}-undo-${crypto.randomUUID()}.jsonl`);
  fs.mkdirSync(unreadable);
  await undo(page);
  assert.equal(await page.$eval('#rename-message', (m) => m.hidden), false, 'the undo was not refused');
  assert.equal(await undoEnabled(page), true, 'an unknown count turned "Undo this batch" off');
  fs.rmdirSync(unreadable);

  // A damaged undo journal that puts every item back: refused again; the
  // journals read after it leave nothing to undo.
  undoJournal(journals, lines, begins, { damaged: true });
  await undo(page);
  assert.equal(await page.$eval('#rename-message', (m) => m.hidden), false, 'the undo was not refused');
  assert.equal(await undoEnabled(page), false, 'the journals were not read after the refused undo');
}
