// Undo is never worded as Cancel or as clearing the selection. In English, French
// and Italian, on a 1280x860 screen: the undo buttons of the rename tab and of a
// batch's detail do not begin with (nor hold) the word of the Cancel button shown
// beside them, nor begin like "select none"; the states of an undone batch differ
// from those of a cancelled run; and each is the catalogue's text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageTexts } from '../lib/convert_page.mjs';
import { idle, pickAndList, previewPrefix, setLang, runBatch } from '../lib/rename_page.mjs';

export const options = { screen: '1280x860' };

const LANGS = ['en', 'fr', 'it'];
const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
const NAMES = ['a.txt', 'b.txt', 'c.txt'];

const words = (text) => text.toLowerCase().split(/[\s,;:.…()]+/u).filter(Boolean);
const firstWord = (text) => words(text)[0];
// Annuler, annulé, annulation: one word through its forms.
const stem = (word) => word.slice(0, 5);

// Buttons of `sels` whose words are cut, or that lie outside the window.
const cut = (page, sels) => page.$$eval(sels.join(','), (bs) => bs
  .filter((b) => b.scrollWidth > b.clientWidth || b.getBoundingClientRect().right > document.documentElement.clientWidth)
  .map((b) => b.textContent));

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const outcome = (page, id) => page.$eval(`[data-testid="history-row-${id}"] [data-testid="history-outcome"]`, (b) => b.textContent);

// A batch that was cancelled, as its journal tells it.
function cancelledBatch(s) {
  const id = crypto.randomUUID();
  const dir = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  fs.mkdirSync(dir, { recursive: true });
  const lines = [
    { kind: 'batch_begin', batch_id: id, root_path: '/srv/old', root_identity: { volume_serial: 1, file_index: 2 } },
    { kind: 'batch_done', batch_id: id, cancelled: true },
  ];
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), lines.map((l) => `${JSON.stringify(l)}\n`).join(''));
  return id;
}

function assertApart(lang, shown, cancel, clear) {
  for (const [what, said] of Object.entries(shown)) {
    assert.notEqual(firstWord(said), firstWord(cancel), `${lang}: ${what} "${said}" begins like Cancel "${cancel}"`);
    assert.notEqual(firstWord(said), firstWord(clear), `${lang}: ${what} "${said}" begins like "${clear}"`);
    assert.ok(!words(said).some((w) => w.startsWith(stem(firstWord(cancel)))), `${lang}: ${what} "${said}" holds Cancel's word "${cancel}"`);
  }
}

export default async function (s) {
  const folder = path.join(s.dir, 'words');
  fs.mkdirSync(folder);
  for (const n of NAMES) fs.writeFileSync(path.join(folder, n), n);
  const cancelled = cancelledBatch(s);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length);
  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  await runBatch(page);

  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-row-${cancelled}"]`);
  const batch = await page.$eval('#history-rows tr:first-child', (r) => r.dataset.batchId);
  await page.click(`[data-testid="history-detail-${batch}"]`);
  await page.waitForSelector('#undo-all');

  // The undo buttons beside Cancel, and what a cancelled run is said to be.
  const stopped = {};
  for (const lang of LANGS) {
    const T = await pageTexts(lang);
    await setLang(page, lang);
    await page.waitForFunction((want) => document.querySelector('#undo-all')?.textContent === want, {}, T('undoAll'));
    const shown = {
      cancel: await text(page, '#cancel-task'),
      historyCancel: await text(page, '#history-cancel'),
      selectNone: await text(page, '#detail-select-none'),
      undoBatch: await text(page, '#undo-last-batch'),
      undoSelected: await text(page, '#undo-selected'),
      undoAll: await text(page, '#undo-all'),
      undoableHeading: await text(page, '#undoable-heading'),
      execCancelled: await text(page, '#exec-cancelled'),
      historyCancelled: await outcome(page, cancelled),
    };
    assert.deepEqual(shown, {
      cancel: T('cancel'), historyCancel: T('cancel'), selectNone: T('selectNone'),
      undoBatch: T('undoBatch'), undoSelected: T('undoSelected'), undoAll: T('undoAll'),
      undoableHeading: T('undoableHeading', '3'),
      execCancelled: T('execCancelled'), historyCancelled: T('historyCancelled'),
    });
    const { undoBatch, undoSelected, undoAll, undoableHeading } = shown;
    assertApart(lang, { undoBatch, undoSelected, undoAll, undoableHeading }, shown.cancel, shown.selectNone);
    stopped[lang] = [shown.execCancelled, shown.historyCancelled];
    // The longer words still fit the window.
    assert.deepEqual(await cut(page, ['#undo-selected', '#undo-all', '#history-cancel', '#detail-select-none']), [], lang);
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, `undo-words-${lang}.png`) });
  }

  await page.click('#undo-all');
  await page.waitForSelector('#detail-undo-table');
  await idle(page);
  await page.waitForFunction((id) => document.querySelector(`[data-testid="history-row-${id}"] [data-outcome="undone"]`),
    {}, batch);
  assert.deepEqual(fs.readdirSync(folder).sort(), NAMES);

  // What an undone batch is said to be, in the history, its detail and its
  // recovery report: never what a cancelled run is said to be.
  await page.click(`[data-testid="history-recovery-${batch}"]`);
  await page.waitForSelector('#recovery-table');
  for (const lang of LANGS) {
    const T = await pageTexts(lang);
    await setLang(page, lang);
    await page.waitForFunction((want) => document.querySelector('#recovery-table .badge')?.textContent === want, {}, T('stateUndone'));
    const states = await page.$$eval('#recovery-table tbody .badge', (bs) => [...new Set(bs.map((b) => b.textContent))]);
    assert.deepEqual(states, [T('stateUndone')]);
    const shown = {
      historyAllUndone: await outcome(page, batch),
      stateUndone: states[0],
    };
    assert.equal(shown.historyAllUndone, T('historyAllUndone'));
    assertApart(lang, shown, T('cancel'), T('selectNone'));
    for (const said of stopped[lang]) {
      for (const undone of Object.values(shown)) {
        assert.notEqual(firstWord(said), firstWord(undone), `${lang}: a cancelled run "${said}" reads like an undone batch "${undone}"`);
      }
    }
  }
}
