// Opening the detail or the recovery report of a large batch: while the
// program checks the batch's files the pane says how many, in the page's
// language and number format, and the text goes when the answer arrives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from '../lib/harness.mjs';
import { idle, numberedFiles, pickAndList, previewPrefix, setLang } from '../lib/rename_page.mjs';


const COUNT = 2000;

async function englishText(key, count) {
  const file = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'ui', 'web', 'locales', 'en.js');
  const source = fs.readFileSync(file, 'utf8');
  const texts = (await import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`)).default;
  return texts[key].other.replace('{0}', new Intl.NumberFormat('en').format(count));
}

// Records every state the pane goes through from now on: the waiting text,
// the answer, or nothing.
function watchPane(page, paneId, waitingId, answerId) {
  return page.evaluate((p, w, a) => {
    window.paneStates = [];
    const pane = document.getElementById(p);
    const note = () => {
      const waiting = pane.querySelector(`[data-testid="${w}"]`);
      const state = waiting ? `waiting: ${waiting.textContent}` : pane.querySelector(`[data-testid="${a}"]`) ? 'answer' : 'empty';
      if (window.paneStates[window.paneStates.length - 1] !== state) window.paneStates.push(state);
    };
    new MutationObserver(note).observe(pane, { childList: true, subtree: true, characterData: true });
  }, paneId, waitingId, answerId);
}

const seen = (page) => page.evaluate(() => window.paneStates.filter((s) => s !== 'empty'));

export default async function (s) {
  const folder = path.join(s.dir, 'shoot');
  numberedFiles(folder, COUNT);
  const checking = await englishText('checkingFiles', COUNT);
  assert.match(checking, /2,000/);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, COUNT);
  await setLang(page, 'en');
  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  await page.click('#execute');
  // On a loaded machine the run outlasts one DevTools call: polled with short ones.
  await waitFor('the run to end', () => page.$eval('#exec-result', (e) => !e.hidden), { interval: 250 });
  await idle(page);

  await page.click('#tab-history');
  await page.waitForSelector('#history-rows tr');
  const batch = await page.$eval('#history-rows tr:first-child', (r) => r.dataset.batchId);

  await watchPane(page, 'batch-detail', 'detail-waiting', 'detail-batch-id');
  await page.click(`[data-testid="history-detail-${batch}"]`);
  await waitFor('the detail', () => page.$('#undoable-table'), { interval: 250 });
  assert.deepEqual(await seen(page), [`waiting: ${checking}`, 'answer']);
  assert.equal(await page.$('[data-testid="detail-waiting"]'), null);

  await watchPane(page, 'recovery-report', 'recovery-waiting', 'recovery-batch-id');
  await page.click(`[data-testid="history-recovery-${batch}"]`);
  await waitFor('the report', () => page.$('#recovery-table'), { interval: 250 });
  assert.deepEqual(await seen(page), [`waiting: ${checking}`, 'answer']);
  assert.equal(await page.$('[data-testid="recovery-waiting"]'), null);
}
