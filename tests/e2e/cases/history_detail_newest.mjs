// Clicks on one batch's detail after another, faster than the answers come:
// the page keeps one detail request in flight and, once it is answered, asks
// only for the newest batch clicked meanwhile; the pane ends on that batch,
// never on an older answer. The same holds for the recovery report.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { clickInHistory, idle } from '../lib/rename_page.mjs';

const identity = { volume_serial: 1, file_index: 2 };
const jsonl = (records) => records.map((r) => `${JSON.stringify(r)}\n`).join('');

// A batch cancelled before its first item: its detail and report need no file.
function batch(dir, root) {
  const id = crypto.randomUUID();
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), jsonl([
    { kind: 'batch_begin', batch_id: id, root_path: root, root_identity: identity },
    { kind: 'batch_done', batch_id: id, cancelled: true },
  ]));
  return id;
}

// Holds every call of `name` on the page's api until window.__release(); the
// batches asked for, in order, in window.__asked.
const hold = (page, name) => page.evaluate(async (method) => {
  const { api } = await import('/js/api.js');
  const real = api[method];
  window.__asked = [];
  let release;
  const held = new Promise((r) => { release = r; });
  window.__release = release;
  api[method] = (batchId) => {
    window.__asked.push(batchId);
    return held.then(() => real(batchId));
  };
}, name);

export default async function (s) {
  const dir = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  fs.mkdirSync(dir, { recursive: true });
  const ids = [0, 1, 2, 3].map(() => batch(dir, '/srv/old'));

  s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#tab-history');
  await page.waitForFunction((n) => document.querySelectorAll('#history-rows tr[data-batch-id]').length === n, {}, ids.length);

  for (const [pane, method, shownId] of [
    ['detail', 'batchDetail', 'detail-batch-id'], ['recovery', 'recovery', 'recovery-batch-id'],
  ]) {
    await hold(page, method);
    for (const id of ids) await clickInHistory(page, `[data-testid="history-${pane}-${id}"]`);
    assert.deepEqual(await page.evaluate(() => window.__asked), [ids[0]], `${pane}: more than one request in flight`);
    await page.evaluate(() => window.__release());
    await page.waitForFunction((sel, id) => document.querySelector(`[data-testid="${sel}"]`)?.textContent === id,
      {}, shownId, ids[3]);
    assert.deepEqual(await page.evaluate(() => window.__asked), [ids[0], ids[3]], pane);
  }
}
