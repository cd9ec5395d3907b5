// A quit in the middle of a long run stops the run at its next file: the program
// ends in order with code 0, the batch's journal ends with its own cancelled end,
// every file is there under one of its two names, and the next start has no
// unfinished batch to report.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, waitFor } from '../lib/harness.mjs';
import { idle, numberedFiles, pickAndList, previewPrefix, recordBatchId } from '../lib/rename_page.mjs';


const COUNT = 2000;

export default async function (s) {
  const folder = path.join(s.dir, 'many');
  numberedFiles(folder, COUNT);

  let app = s.launch([], 'run.log');
  let page = await s.connect();
  await idle(page);
  await recordBatchId(page);
  await pickAndList(s, page, folder, COUNT);
  await previewPrefix(page, 'q_');
  await page.click('#execute');
  const batchId = await waitFor('the run to start', () => page.evaluate(() => window.__batch), { interval: 20 });
  await s.browser.disconnect();
  s.browser = null;
  app.kill('SIGTERM');
  const { code, signal } = await exitOf(app);
  assert.equal(signal, null, 'ended by the signal itself');
  assert.equal(code, 0, 'exit code');

  const renamed = fs.readdirSync(folder).filter((n) => n.startsWith('q_')).length;
  assert.ok(renamed < COUNT, 'the run went on to the end');
  assert.equal(fs.readdirSync(folder).length, COUNT);
  const journal = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal', `${batchId}.jsonl`);
  const last = JSON.parse(fs.readFileSync(journal, 'utf8').trimEnd().split('\n').pop());
  assert.deepEqual({ kind: last.kind, cancelled: last.cancelled }, { kind: 'batch_done', cancelled: true });

  app = s.launch([], 'restart.log');
  page = await s.connect();
  await page.waitForSelector('#interrupted-notice[data-checked="true"]');
  assert.equal(await page.$eval('#interrupted-notice', (e) => e.hidden), true, 'a quit run reported as unfinished');
}
