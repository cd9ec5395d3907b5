// The program is killed in the middle of a long run. At the next start the page
// says, once, that the last batch did not finish, names its folder and leads to its
// recovery report; the batch's detail says it did not finish either.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, waitFor } from '../lib/harness.mjs';
import { idle, numberedFiles, pickAndList, previewPrefix, setLang } from '../lib/rename_page.mjs';

export const options = { limitMs: 120000 };

const COUNT = 2000;

const text = (page, sel) => page.$eval(sel, (e) => (e.hidden ? null : e.textContent));

export default async function (s) {
  const folder = path.join(s.dir, 'many');
  numberedFiles(folder, COUNT);
  const renamed = () => fs.readdirSync(folder).filter((n) => n.startsWith('x_')).length;

  let app = s.launch([], 'run1.log');
  let page = await s.connect();
  await idle(page);
  // Nothing to say before any batch.
  assert.equal(await text(page, '#interrupted-notice'), null);
  await page.evaluate(() => {
    window.__batch = null;
    return window.brindle.listen('rename://progress', (e) => { window.__batch = e.payload.batch_id; });
  });
  await pickAndList(s, page, folder, COUNT);
  await previewPrefix(page, 'x_');
  await page.click('#execute');
  const batchId = await waitFor('the run to start', () => page.evaluate(() => window.__batch), { interval: 20 });
  process.kill(-app.pid, 'SIGKILL');
  await exitOf(app, 15000);
  await s.browser.disconnect();
  s.browser = null;
  const done = renamed();
  assert.ok(done < COUNT, 'the run ended before the kill');

  app = s.launch([], 'run2.log');
  page = await s.connect();
  await waitFor('the notice of the unfinished batch', () => text(page, '#interrupted-notice'), { timeout: 30000 });
  assert.equal(await page.$eval('#interrupted-notice', (e) => e.dataset.batchId), batchId);
  const where = fs.realpathSync(folder);
  await setLang(page, 'en');
  assert.equal(await text(page, '#interrupted-text'),
    `The last rename batch did not finish (folder: ${where}). Look at its recovery report before you rename in that folder again.`);
  await setLang(page, 'de');
  assert.match(await text(page, '#interrupted-text'), new RegExp(`^Der letzte Umbenennungsstapel wurde nicht abgeschlossen \\(Ordner: ${where}\\)`));

  await page.click('#interrupted-open');
  await page.waitForSelector('[data-testid="recovery-finished"]', { timeout: 30000 });
  assert.equal(await page.$eval('#tab-history', (t) => t.getAttribute('aria-selected')), 'true');
  assert.equal(await text(page, '[data-testid="recovery-batch-id"]'), batchId);
  assert.equal(await page.$eval('[data-testid="recovery-finished"]', (e) => e.dataset.finished), 'false');
  const states = await page.$$eval('[data-testid^="recovery-row-"]', (rows) => rows.map((r) => r.dataset.state));
  assert.equal(states.filter((st) => st === 'renamed').length, done, 'every file renamed before the kill is in the report');

  // Said once: back on the rename tab the notice is gone.
  await page.click('#tab-rename');
  assert.equal(await text(page, '#interrupted-notice'), null);

  // The batch's detail tells the same.
  await page.click('#tab-history');
  await page.click(`[data-testid="history-detail-${batchId}"]`);
  await page.waitForSelector('[data-testid="detail-finished"]', { timeout: 30000 });
  assert.equal(await page.$eval('[data-testid="detail-finished"]', (e) => e.dataset.finished), 'false');
  assert.equal(await text(page, '[data-testid="detail-finished"]'), 'Nein, der Stapel wurde unterbrochen');
}
