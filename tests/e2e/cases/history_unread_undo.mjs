// A batch whose undo journal cannot be read, on a German page: History shows
// its state as unknown, never as not undone; the listing's warnings, the
// batch's detail and its recovery report say in German which file cannot be
// read and why (no Chinese), and the detail and the report name the batch's
// items as its journal gives them, what is not known, and that nothing changes
// meanwhile. The journal is a folder under the undo journal's name, which no
// reader can open as a file. Once it reads again, the batch shows as wholly
// undone.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pageTexts } from '../lib/convert_page.mjs';
import { clickInHistory, idle, setLang } from '../lib/rename_page.mjs';

const identity = { volume_serial: 1, file_index: 2 };
const print = { identity: { volume_serial: 3, file_index: 4 }, sha256: 'a'.repeat(64), size: 5, modified_ms: 6 };
const jsonl = (records) => records.map((r) => `${JSON.stringify(r)}\n`).join('');

const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

const outcomes = (page, id) => page.$$eval(`[data-testid="history-row-${id}"] [data-testid="history-outcome"]`,
  (bs) => bs.map((b) => ({ outcome: b.dataset.outcome, text: b.textContent })));

export default async function (s) {
  const dir = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  fs.mkdirSync(dir, { recursive: true });
  const id = crypto.randomUUID();
  const undoId = `${id}-undo-${crypto.randomUUID()}`;
  const items = [['a.txt', 'x_a.txt'], ['b.txt', 'x_b.txt']];
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), jsonl([
    { kind: 'batch_begin', batch_id: id, root_path: '/srv/old', root_identity: identity },
    ...items.flatMap(([source, target]) => [
      { kind: 'begin', batch_id: id, root_path: '/srv/old', root_identity: identity, source, target, ...print },
      { kind: 'renamed', batch_id: id, source, target },
      { kind: 'item_done', batch_id: id, source, target }]),
    { kind: 'batch_done', batch_id: id, cancelled: false },
  ]));
  const undoText = jsonl([
    { kind: 'undo_batch_begin', batch_id: undoId, original_batch_id: id, root_path: '/srv/old', root_identity: identity },
    ...items.flatMap(([source, target]) => [
      { kind: 'undo_begin', batch_id: undoId, original_batch_id: id, source, target, ...print },
      { kind: 'undo_renamed', batch_id: undoId, source, target },
      { kind: 'undo_item_done', batch_id: undoId, original_batch_id: id, source, target }]),
    { kind: 'undo_batch_done', batch_id: undoId, original_batch_id: id },
  ]);
  const undoPath = path.join(dir, `${undoId}.jsonl`);
  fs.mkdirSync(undoPath);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await setLang(page, 'de');
  const T = await pageTexts('de');
  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-row-${id}"] [data-testid="history-outcome"]`);
  assert.deepEqual(await outcomes(page, id), [{ outcome: 'unknown', text: T('historyStateUnknown') }]);
  // The failure in German, with the file it is about.
  const failure = T('nativeJournalFileFailed', undoId, T('nativeReadLogFailed', T('osErrno21')));
  const warnings = await page.$$eval('[data-testid^="history-warning-"]', (ws) => ws.map((w) => w.textContent));
  assert.ok(warnings.includes(failure), JSON.stringify(warnings));
  assert.deepEqual(warnings.filter((w) => CJK.test(w)), []);

  // The detail and the report: the same failure, and what the batch journal
  // alone tells of the batch.
  const shown = async (pane) => {
    await clickInHistory(page, `[data-testid="history-${pane}-${id}"]`);
    const prefix = pane === 'detail' ? 'detail' : 'recovery';
    await page.waitForSelector(`[data-testid="${prefix}-unread"]`);
    return page.evaluate((pre) => {
      const text = (sel) => document.querySelector(`[data-testid="${pre}-${sel}"]`)?.textContent;
      return {
        message: document.querySelector('#detail-message').textContent,
        blocked: text('unread-blocked'),
        safe: text('unread-safe'),
        known: text('unread-known'),
        unknown: text('unread-unknown'),
        rows: [...document.querySelectorAll(`[data-testid^="${pre}-unread-row-"]`)]
          .map((r) => [...r.cells].map((c) => c.textContent)),
      };
    }, prefix);
  };
  for (const pane of ['detail', 'recovery']) {
    const got = await shown(pane);
    assert.deepEqual(got, {
      message: failure,
      blocked: T('unreadBlocked', `${undoId}.jsonl`),
      safe: T('unreadSafe', T('refresh')),
      known: T('unreadKnown', 2),
      unknown: T('unreadNotKnown'),
      rows: items.map(([source, target]) => [source, target, T('stepRenamed')]),
    }, pane);
    const all = await page.$eval('#view-history', (e) => e.textContent);
    assert.ok(!CJK.test(all), `${pane}: Chinese on a German page: ${all.match(new RegExp(`.{0,40}${CJK.source}.{0,40}`))}`);
  }

  // Readable again: the next listing reads it and shows the batch undone.
  fs.rmdirSync(undoPath);
  fs.writeFileSync(undoPath, undoText);
  await page.click('#history-refresh');
  await page.waitForFunction((rowId) => document.querySelector(
    `[data-testid="history-row-${rowId}"] [data-testid="history-outcome"][data-outcome="undone"]`), {}, id);
  assert.deepEqual(await outcomes(page, id), [{ outcome: 'undone', text: T('historyAllUndone') }]);
}
