// The program is killed while it puts a batch's names back. At the next start the
// page says that the undo did not finish, names the folder and leads to the batch's
// recovery report, in words that cannot be read as a cancel. The page remembers the
// runs whose notice was followed or dismissed, several of them, the one id an older
// page kept included: a newer batch whose journal stops counting (a damaged line)
// does not bring an older notice back.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, waitFor } from '../lib/harness.mjs';
import { idle, numberedFiles, pickAndList, previewPrefix, setLang, recordBatchId } from '../lib/rename_page.mjs';


const COUNT = 600;
const SEEN_KEY = 'brindle.interruptedBatchSeen';

const text = (page, sel) => page.$eval(sel, (e) => (e.hidden ? null : e.textContent));

async function noticeAtStart(page) {
  await page.waitForSelector('#interrupted-notice[data-checked="true"]');
  return text(page, '#interrupted-notice');
}

async function reloadForNotice(page) {
  await page.reload({ waitUntil: 'load' });
  return noticeAtStart(page);
}

export default async function (s) {
  const folder = path.join(s.dir, 'photos');
  numberedFiles(folder, COUNT);
  const renamed = () => fs.readdirSync(folder).filter((n) => n.startsWith('u_')).length;
  const where = fs.realpathSync(folder);
  const journals = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');

  let app = s.launch([], 'run1.log');
  let page = await s.connect();
  await idle(page);
  await recordBatchId(page);
  await pickAndList(s, page, folder, COUNT);
  await previewPrefix(page, 'u_');
  await page.click('#execute');
  await waitFor('the run to end', () => renamed() === COUNT);
  await idle(page);
  const batchId = await page.evaluate(() => window.__batch);

  // Undo all of it from the batch's detail, and kill the program on the way.
  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-detail-${batchId}"]`);
  await page.click(`[data-testid="history-detail-${batchId}"]`);
  await page.waitForSelector('#undo-all:not([disabled])');
  await page.click('#undo-all');
  await waitFor('the undo to be under way', () => renamed() < COUNT, { interval: 10 });
  process.kill(-app.pid, 'SIGKILL');
  await exitOf(app);
  await s.browser.disconnect();
  s.browser = null;
  const still = renamed();
  assert.ok(still > 0 && still < COUNT, `the undo ended before the kill (${still} still renamed)`);
  const undoId = fs.readdirSync(journals).find((n) => n.startsWith(`${batchId}-undo-`)).replace(/\.jsonl$/, '');

  app = s.launch([], 'run2.log');
  page = await s.connect();
  await waitFor('the notice of the unfinished undo', () => text(page, '#interrupted-notice'));
  const notice = await page.$eval('#interrupted-notice', (e) => ({ ...e.dataset }));
  assert.deepEqual({ batchId: notice.batchId, kind: notice.kind }, { batchId, kind: 'undo' });
  await setLang(page, 'en');
  assert.equal(await text(page, '#interrupted-text'),
    `An undo of a rename batch did not finish (folder: ${where}): some files may still carry their new names. `
    + 'Look at the batch’s recovery report before you rename in that folder again.');
  for (const [lang, cancelWord] of [['fr', /annul/i], ['it', /annull/i]]) {
    await setLang(page, lang);
    const said = await text(page, '#interrupted-text');
    assert.ok(said.includes(where), said);
    assert.doesNotMatch(said, cancelWord);
  }

  // Followed: the batch's recovery report, with what is still renamed.
  await page.click('#interrupted-open');
  await page.waitForSelector('[data-testid="recovery-finished"]');
  assert.equal(await text(page, '[data-testid="recovery-batch-id"]'), batchId);
  const states = await page.$$eval('[data-testid^="recovery-row-"]', (rows) => rows.map((r) => r.dataset.state));
  assert.equal(states.filter((st) => st === 'renamed').length, still);
  assert.equal(await text(page, '#interrupted-notice'), null);
  assert.equal(await reloadForNotice(page), null, 'a followed notice came back');

  // The one id an older page kept is still read.
  await page.evaluate((key, id) => window.localStorage.setItem(key, JSON.stringify(id)), SEEN_KEY, undoId);
  assert.equal(await reloadForNotice(page), null, 'the id an older page kept was not read');

  // A newer batch that stopped, dismissed, whose journal then gets a damaged line:
  // the older undo run is the newest to count again, and it was followed already.
  const lines = fs.readFileSync(path.join(journals, `${batchId}.jsonl`), 'utf8').trimEnd().split('\n');
  const newer = crypto.randomUUID();
  const stopped = lines.slice(0, 4).map((l) => l.replaceAll(batchId, newer)).join('\n') + '\n';
  fs.writeFileSync(path.join(journals, `${newer}.jsonl`), stopped);
  assert.ok(await reloadForNotice(page), 'the notice of the newer stopped batch');
  assert.deepEqual(await page.$eval('#interrupted-notice', (e) => ({ ...e.dataset })).then((d) => [d.batchId, d.kind]),
    [newer, 'batch']);
  await page.click('#interrupted-dismiss');
  fs.appendFileSync(path.join(journals, `${newer}.jsonl`), '{\n');
  assert.equal(await reloadForNotice(page), null, 'a dismissed notice came back');
  const seen = await page.evaluate((key) => JSON.parse(window.localStorage.getItem(key)), SEEN_KEY);
  assert.deepEqual(seen, [undoId, newer]);
}
