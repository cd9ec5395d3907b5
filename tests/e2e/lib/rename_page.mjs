// What the rename cases do on the page again and again: a folder of numbered
// files, picking it and waiting for its list, switching the language.
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, waitFor } from './harness.mjs';

// The page takes no new task while one runs: the folder button is enabled again.
export const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');

// `count` empty files f0000.txt, f0001.txt, … in a new folder `folder`; their names.
export function numberedFiles(folder, count) {
  fs.mkdirSync(folder);
  const names = [];
  for (let i = 0; i < count; i += 1) names.push(`f${String(i).padStart(4, '0')}.txt`);
  for (const n of names) fs.writeFileSync(path.join(folder, n), '');
  return names;
}

// Picks `folder` in the real folder dialog and waits until `listed` files are listed.
export async function pickAndList(s, page, folder, listed) {
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction((n) => Number(document.querySelector('#file-table').getAttribute('aria-rowcount')) === n + 1,
    {}, listed);
  await idle(page);
}

export async function setLang(page, lang) {
  await page.select('#lang-select', lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, {}, lang);
}

// Starts the program, picks `folder` with its `listed` files and shows the
// page in `lang`; the page.
export async function openFolderIn(s, folder, listed, lang) {
  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, listed);
  await setLang(page, lang);
  return page;
}

// From here on, every taskbar progress the page asks for is kept, in order, in
// window.__taskbar.
export async function recordTaskbar(page) {
  await page.evaluate(async () => {
    window.__taskbar = [];
    const { api } = await import('/js/api.js');
    const set = api.setProgress;
    api.setProgress = (progress) => {
      window.__taskbar.push(progress);
      return set(progress);
    };
  });
}

// The Rename tab's stages: the files and the rule ('edit'), or the plan and
// the results ('review'); the toggle in the plan's head goes from one to the
// other.
export async function editStage(page) {
  if (await page.$eval('#rule-form', (f) => f.getClientRects().length === 0)) await page.click('#stage-toggle');
}

export async function reviewStage(page) {
  if (await page.$eval('#rule-form', (f) => f.getClientRects().length > 0)) await page.click('#stage-toggle');
}

// Previews the prefix rule on the selection and waits until the batch can run.
export async function previewPrefix(page, prefix) {
  await editStage(page);
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', prefix);
  await page.click('#preview');
  await idle(page);
  await page.waitForSelector('#execute:not([disabled])');
}

// Clicks `sel` on the history tab. The tab reloads its list each time it is
// shown, so a row found before the new list is drawn may be replaced under
// the click: the click is tried again until it lands.
export async function clickInHistory(page, sel) {
  await waitFor(`a click on ${sel}`, () => page.click(sel).then(() => true, () => false));
}

// Runs the previewed batch and waits until its result is shown and the page is idle.
export async function runBatch(page) {
  await page.click('#execute');
  await page.waitForSelector('#exec-result:not([hidden])');
  await idle(page);
}

// Keeps the id of the batch the page's run reports in `window.__batch`.
export async function recordBatchId(page) {
  await page.evaluate(() => {
    window.__batch = null;
    return window.brindle.listen('rename://progress', (e) => { window.__batch = e.payload.batch_id; });
  });
}

// The History tab with the newest batch's detail open at its list of undoable
// items. The tab reloads its list when shown, and a detail opened before may
// still be on show: the wait is for the new list's first batch's own detail.
export async function openNewestDetail(page) {
  await page.click('#tab-history');
  await page.waitForFunction(() => !document.querySelector('#history-refresh').disabled
    && document.querySelector('#history-rows tr[data-batch-id]'));
  const id = await page.$eval('#history-rows tr[data-batch-id]', (r) => r.dataset.batchId);
  await clickInHistory(page, `[data-testid="history-detail-${id}"]`);
  await page.waitForFunction((batch) => document.querySelector('[data-testid="detail-batch-id"]')?.textContent === batch
    && document.querySelector('#undoable-table'), {}, id);
}

// The run's journal made to end just after an item's Begin, as a kill between
// journaling the item and renaming it leaves it (wherever the kill landed): the
// file keeps its old name, and only the disk can tell. Gives that item.
export function stopAfterLastBegin(s, folder, batchId) {
  const file = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal', `${batchId}.jsonl`);
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '');
  const kinds = lines.map((l) => { try { return JSON.parse(l).kind; } catch { return null; } });
  const last = kinds.lastIndexOf('begin');
  const item = JSON.parse(lines[last]);
  const renamedTo = path.join(folder, item.target);
  if (fs.existsSync(renamedTo)) fs.renameSync(renamedTo, path.join(folder, item.source));
  fs.writeFileSync(file, lines.slice(0, last + 1).map((l) => `${l}\n`).join(''));
  return item;
}
