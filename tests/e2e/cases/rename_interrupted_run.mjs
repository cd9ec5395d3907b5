// The program is killed in the middle of a long run. At the next start the page
// says that the last batch did not finish, names its folder and leads to its
// recovery report; the batch's detail says it did not finish either, and after
// its undo the detail, the history and the report alike name the item the run
// journaled but never recorded as renamed, whose state is unknown; the report,
// opened from their links, starts at it. The notice is said once per batch:
// once dismissed or followed it stays away, it goes once an undo has put back
// every renamed file (and never comes back for such a batch), and it goes away
// as soon as another batch runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, waitFor } from '../lib/harness.mjs';
import { clickInHistory, idle, numberedFiles, pickAndList, previewPrefix, setLang, recordBatchId, stopAfterLastBegin } from '../lib/rename_page.mjs';
import { pageTexts } from '../lib/convert_page.mjs';


const COUNT = 2000;
const SEEN_KEY = 'brindle.interruptedBatchSeen';

const text = (page, sel) => page.$eval(sel, (e) => (e.hidden ? null : e.textContent));

// The notice's text once the page has had its answer at start (null: no notice).
async function noticeAtStart(page) {
  await page.waitForSelector('#interrupted-notice[data-checked="true"]');
  return text(page, '#interrupted-notice');
}

export default async function (s) {
  const folder = path.join(s.dir, 'many');
  numberedFiles(folder, COUNT);
  const renamed = (prefix) => fs.readdirSync(folder).filter((n) => n.startsWith(prefix)).length;
  const where = fs.realpathSync(folder);

  let app;
  let page;
  const start = async (log) => {
    app = s.launch([], log);
    page = await s.connect();
  };
  // In order, so that the page's storage is on disk before the next start.
  const quit = async () => {
    await s.browser.disconnect();
    s.browser = null;
    app.kill('SIGTERM');
    assert.equal((await exitOf(app)).code, 0);
  };
  // Starts a run of the whole folder and kills the program once it is under way.
  const killedRun = async (prefix) => {
    await recordBatchId(page);
    await pickAndList(s, page, folder, COUNT);
    await previewPrefix(page, prefix);
    await page.click('#execute');
    const batchId = await waitFor('the run to start', () => page.evaluate(() => window.__batch), { interval: 20 });
    process.kill(-app.pid, 'SIGKILL');
    await exitOf(app);
    await s.browser.disconnect();
    s.browser = null;
    return batchId;
  };

  await start('run1.log');
  await idle(page);
  assert.equal(await noticeAtStart(page), null, 'nothing to say before any batch');
  const batchId = await killedRun('x_');
  const stopped = stopAfterLastBegin(s, folder, batchId);
  const done = renamed('x_');
  assert.ok(done < COUNT, 'the run ended before the kill');

  await start('run2.log');
  await waitFor('the notice of the unfinished batch', () => text(page, '#interrupted-notice'));
  assert.equal(await page.$eval('#interrupted-notice', (e) => e.dataset.batchId), batchId);
  await setLang(page, 'en');
  assert.equal(await text(page, '#interrupted-text'),
    `The last rename batch did not finish (folder: ${where}). Look at its recovery report before you rename in that folder again.`);
  await setLang(page, 'de');
  assert.match(await text(page, '#interrupted-text'), new RegExp(`^Der letzte Umbenennungsstapel wurde nicht abgeschlossen \\(Ordner: ${where}\\)`));
  await page.click('#interrupted-dismiss');
  assert.equal(await text(page, '#interrupted-notice'), null);
  await quit();

  // Dismissed: not again for this batch.
  await start('run3.log');
  assert.equal(await noticeAtStart(page), null, 'a dismissed notice came back');
  // A page that never saw it is told again, and is led to the report.
  await page.evaluate((key) => window.localStorage.removeItem(key), SEEN_KEY);
  await page.reload({ waitUntil: 'load' });
  assert.ok(await noticeAtStart(page), 'the notice of the unfinished batch');
  await page.click('#interrupted-open');
  await page.waitForSelector('[data-testid="recovery-finished"]');
  assert.equal(await page.$eval('#tab-history', (t) => t.getAttribute('aria-selected')), 'true');
  assert.equal(await text(page, '[data-testid="recovery-batch-id"]'), batchId);
  assert.equal(await page.$eval('[data-testid="recovery-finished"]', (e) => e.dataset.finished), 'false');
  const states = await page.$$eval('[data-testid^="recovery-row-"]', (rows) => rows.map((r) => r.dataset.state));
  assert.equal(states.filter((st) => st === 'renamed').length, done, 'every file renamed before the kill is in the report');

  // Followed: back on the rename tab the notice is gone.
  await page.click('#tab-rename');
  assert.equal(await text(page, '#interrupted-notice'), null);

  // Up again on a page that never saw it: an undo of the whole batch from the
  // history, reached by its tab, takes it away.
  await page.evaluate((key) => window.localStorage.removeItem(key), SEEN_KEY);
  await page.reload({ waitUntil: 'load' });
  assert.ok(await noticeAtStart(page), 'the notice of the unfinished batch');

  // The batch's detail tells the same, and undoes all of it.
  await page.click('#tab-history');
  await clickInHistory(page, `[data-testid="history-detail-${batchId}"]`);
  await page.waitForSelector('[data-testid="detail-finished"]');
  assert.equal(await page.$eval('[data-testid="detail-finished"]', (e) => e.dataset.finished), 'false');
  assert.equal(await text(page, '[data-testid="detail-finished"]'), 'Nein, der Stapel wurde unterbrochen');
  await page.click('#undo-all');
  await page.waitForSelector('[data-testid="undoable-empty"]');
  assert.equal(renamed('x_'), 0);
  await page.click('#tab-rename');
  await waitFor('the notice to go after the undo', async () => (await text(page, '#interrupted-notice')) === null);
  await page.click('#tab-history');
  // The undo put back all it could; the stopped item is named beside the counts,
  // the same in the detail and in the history, with the way to its report.
  for (const lang of ['en', 'fr', 'it']) {
    const T = await pageTexts(lang);
    await setLang(page, lang);
    assert.equal(await text(page, '[data-testid="detail-unsettled-count"]'), T('unsettledCount', '1'));
    assert.deepEqual(await page.$$eval('[data-testid="detail-unsettled"] .exact', (es) => es.map((e) => e.textContent)),
      [stopped.source, stopped.target]);
    // The colon before the names is the language's own (French sets it off).
    assert.ok((await text(page, '[data-testid="detail-unsettled"] .notice-text')).startsWith(T('unsettledCount', '1') + T('listColon') + stopped.source),
      `${lang}: ${await text(page, '[data-testid="detail-unsettled"] .notice-text')}`);
    await page.waitForFunction((id, want) => document.querySelector(`[data-testid="history-row-${id}"] [data-testid="history-unsettled"]`)?.textContent === want,
      {}, batchId, T('unsettledCount', '1'));
    assert.ok(await page.$(`[data-testid="history-row-${batchId}"] [data-outcome="undone"]`), 'all the rest undone');
  }
  // The report, opened from a link that names the unknown item, starts at it:
  // first, marked, in view, worded as the history and the detail word it.
  const I = await pageTexts('it');
  const report = async () => {
    await page.waitForSelector('#recovery-report:not([hidden]) [data-testid="recovery-finished"]');
    const first = await page.$eval('[data-testid="recovery-row-0"]', (r) => {
      const pane = document.getElementById('recovery-report').getBoundingClientRect();
      const box = r.getBoundingClientRect();
      return [r.dataset.attention, r.dataset.unknown, r.cells[0].textContent, box.top >= pane.top && box.bottom <= pane.bottom];
    });
    assert.deepEqual(first, ['true', 'true', I('stateUnknown'), true]);
    assert.equal(await text(page, '[data-testid="recovery-unsettled"]'), I('unsettledCount', '1'));
    return page.$$eval('[data-testid^="recovery-row-"]', (rows) => rows
      .filter((r) => r.dataset.state !== 'undone').map((r) => [r.dataset.state, r.cells[1].textContent]));
  };
  await clickInHistory(page, `[data-testid="history-row-${batchId}"] [data-testid="history-unsettled"]`);
  assert.deepEqual(await report(), [['not_started', stopped.source]]);
  await clickInHistory(page, `[data-testid="history-detail-${batchId}"]`);
  await page.waitForSelector('[data-testid="detail-unsettled-open"]');
  await page.click('[data-testid="detail-unsettled-open"]');
  assert.deepEqual(await report(), [['not_started', stopped.source]]);
  // Its silence at the next start must come from the undo, not from the page's memory.
  await page.evaluate((key) => window.localStorage.removeItem(key), SEEN_KEY);
  await setLang(page, 'zh-CN');  // the folder dialog's title, which the next runs look for
  await quit();

  await start('run4.log');
  assert.equal(await noticeAtStart(page), null, 'a wholly undone batch was reported');
  const second = await killedRun('y_');
  assert.ok(renamed('y_') > 0);

  // Another batch run from the page takes the notice away.
  await start('run5.log');
  await waitFor('the notice of the second unfinished batch', () => text(page, '#interrupted-notice'));
  assert.equal(await page.$eval('#interrupted-notice', (e) => e.dataset.batchId), second);
  const few = path.join(s.dir, 'few');
  numberedFiles(few, 3);
  await pickAndList(s, page, few, 3);
  assert.ok(await text(page, '#interrupted-notice'), 'a scan alone runs no batch');
  await previewPrefix(page, 'z_');
  await page.click('#execute');
  await waitFor('the notice to go', async () => (await text(page, '#interrupted-notice')) === null);
  await idle(page);
  assert.equal(fs.readdirSync(few).filter((n) => n.startsWith('z_')).length, 3);
}
