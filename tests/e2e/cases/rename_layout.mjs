// On a 1280x860 screen the window's tables show every column whole in every
// page language: sizes, times and status badges ("Unchanged" included), beside long
// names, in whole and in windowed tables; the history's columns (date, folder,
// items, actions) and the conversion tab's labels take the room their words
// need. Byte counts follow the plural rules, and a disabled button does not look
// like an enabled one. The results of undos from the history and from the rename
// tab stay bounded, scrollable lists inside their panels, with a failure on top;
// the rename tab says how many of its items the history put back and greys only
// those. In German, neither the undos' and the run's results nor the recovery
// report scroll sideways for their own columns.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { answerFolderDialog } from '../lib/harness.mjs';
import { pageTexts } from '../lib/convert_page.mjs';
import { clickInHistory, openNewestDetail, setLang, runBatch } from '../lib/rename_page.mjs';

export const options = { screen: '1280x860' };

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
const LANGS = ['zh-CN', 'en', 'de', 'fr', 'es', 'it', 'pt'];
const LONG_NAME = 'a very long file name that goes on and on and on for quite a while, longer than any column.jpeg';

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');

// What of `table` is cut off: a table box that scrolls sideways, or a header, size,
// time or status cell whose content (badges included) does not lie whole inside
// the cell and inside the box's visible width. Names may wrap or end in an ellipsis.
function cutOff(page, table) {
  return page.$eval(table, (t) => {
    const box = t.closest('.table-wrap');
    const seen = box.getBoundingClientRect();
    const right = seen.left + box.clientLeft + box.clientWidth + 0.5;
    const out = [];
    if (box.scrollWidth > box.clientWidth) out.push(`scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`);
    for (const cell of t.querySelectorAll('thead th, tbody tr:not(.spacer) td')) {
      if (cell.classList.contains('name') || cell.classList.contains('reason')) continue;
      const r = cell.getBoundingClientRect();
      // What the cell shows: its text and elements, not the screen-reader label or the column grip.
      const shown = [...cell.childNodes].filter((n) => !(n.classList && (n.classList.contains('sr-only') || n.classList.contains('col-grip'))));
      if (shown.length === 0) continue;
      const range = document.createRange();
      range.setStartBefore(shown[0]);
      range.setEndAfter(shown[shown.length - 1]);
      const c = range.getBoundingClientRect();
      if (c.width === 0) continue;
      if (c.right > r.right + 0.5 || c.left < r.left - 0.5 || r.right > right) {
        out.push(`${cell.className || cell.tagName}: "${cell.textContent}" ${Math.round(c.left)}..${Math.round(c.right)} in ${Math.round(r.left)}..${Math.round(r.right)}, box to ${Math.round(right)}`);
      }
    }
    return out.slice(0, 5);
  });
}

async function checkEveryLanguage(page, what) {
  for (const lang of LANGS) {
    await page.select('#lang-select', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, {}, lang);
    assert.ok(await page.$('#plan-rows .badge-unchanged'), `${what}: no unchanged item`);
    for (const table of ['#file-table', '#plan-table']) {
      assert.deepEqual(await cutOff(page, table), [], `${what}, ${lang}, ${table}`);
    }
  }
}

async function pickAndPreview(s, page, folder, count, title) {
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder, title);
  await page.waitForFunction((n) => Number(document.querySelector('#file-table').getAttribute('aria-rowcount')) === n + 1,
    {}, count);
  await idle(page);
  await page.click('#select-all');
  await page.click('#preview');
  await idle(page);
  await page.waitForSelector('#plan-rows .badge-unchanged');
}

const sizeOf = (page, name) => page.$eval(`#file-rows tr[data-name="${name}"] td.col-num`, (td) => td.textContent.replace(/\s/g, " "));

export default async function (s) {
  const few = path.join(s.dir, 'few');
  fs.mkdirSync(few);
  fs.writeFileSync(path.join(few, 'one.txt'), 'x');
  // The most bytes shown as bytes: sizes step by 1000.
  fs.writeFileSync(path.join(few, 'nines.txt'), 'x'.repeat(999));
  fs.writeFileSync(path.join(few, LONG_NAME), 'x'.repeat(5 << 20));
  for (const n of ['IMG_1.jpg', 'IMG_2.jpg']) fs.writeFileSync(path.join(few, n), 'x'.repeat(2500));
  // More files than a table builds whole: the windowed tables size columns by the header.
  const many = path.join(s.dir, 'many');
  fs.mkdirSync(many);
  fs.writeFileSync(path.join(many, LONG_NAME), 'x'.repeat(3 << 20));
  for (let i = 0; i < 230; i += 1) fs.writeFileSync(path.join(many, `IMG_${i}.jpg`), 'x'.repeat(i * 7));

  s.launch();
  const page = await s.connect();
  await idle(page);
  // The window with its frame fits the screen; the page has what is left.
  const [width, height] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.ok(width >= 1250 && width <= 1280 && height >= 800 && height < 860, `${width}x${height}`);

  // Disabled and enabled buttons of the same kind look different (no folder yet:
  // Preview and Rename are disabled, Choose folder is enabled).
  const looks = (sel) => page.$eval(sel, (b) => {
    const st = getComputedStyle(b);
    return { disabled: b.disabled, primary: b.classList.contains('primary'), background: st.backgroundColor, color: st.color };
  });
  const [enabledPrimary, disabledPrimary, disabledPlain] = await Promise.all(['#pick-folder', '#execute', '#preview'].map(looks));
  await page.select('#rule-mode', 'replace');
  await page.type('#rule-find', 'IMG');
  await page.type('#rule-replace-with', 'photo');
  await pickAndPreview(s, page, few, 5);
  const enabledPlain = await looks('#preview');
  assert.deepEqual([enabledPrimary.disabled, disabledPrimary.disabled, disabledPlain.disabled, enabledPlain.disabled],
    [false, true, true, false]);
  for (const [on, off] of [[enabledPrimary, disabledPrimary], [enabledPlain, disabledPlain]]) {
    assert.notEqual(on.background, off.background, JSON.stringify([on, off]));
    assert.notEqual(on.color, off.color, JSON.stringify([on, off]));
  }

  await checkEveryLanguage(page, 'whole tables');
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.deepEqual([await sizeOf(page, 'one.txt'), await sizeOf(page, 'nines.txt')], ['1 byte', '999 bytes']);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'rename-layout.png') });
  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.deepEqual([await sizeOf(page, 'one.txt'), await sizeOf(page, 'nines.txt')], ['1 Byte', '999 Byte']);

  await pickAndPreview(s, page, many, 231, 'Ordner zum Umbenennen wählen');
  assert.equal(await page.$eval('#plan-table', (t) => t.classList.contains('virtual')), true);
  await checkEveryLanguage(page, 'windowed tables');
  await page.screenshot({ path: path.join(artifacts, 'rename-layout-windowed.png') });

  // A batch for the history, then the history and the conversion tab in every language.
  await runBatch(page);
  await openNewestDetail(page);
  for (const lang of LANGS) {
    await page.select('#lang-select', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, {}, lang);
    assert.deepEqual(await cutOff(page, '#history-table'), [], `history, ${lang}`);
    assert.deepEqual(await roomOf(page, '#history-table'), [], `history, ${lang}`);
    assert.deepEqual(await cutOff(page, '#undoable-table'), [], `batch detail, ${lang}`);
    await page.screenshot({ path: path.join(artifacts, `history-layout-${lang}.png`) });
    await page.click('#tab-convert');
    assert.deepEqual(await stackedLabels(page), [], `conversion tab, ${lang}`);
    await page.screenshot({ path: path.join(artifacts, `convert-layout-${lang}.png`) });
    await page.click('#tab-history');
  }
  await undoResults(page, many);
}

// What keeps a result list from being a bounded, scrollable list in reach: it
// does not scroll, it runs out of `pane` or the window, its first row (a
// failure, when there is one) is not in view, or fewer than 3 of its rows are.
function unbounded(page, wrap, pane) {
  return page.$eval(wrap, (w, paneSel) => {
    const box = w.getBoundingClientRect();
    const room = w.closest(paneSel).getBoundingClientRect();
    const first = w.querySelector('tbody tr:not(.spacer)').getBoundingClientRect();
    const out = [];
    if (w.scrollHeight <= w.clientHeight) out.push(`does not scroll (${w.scrollHeight} px)`);
    if (box.top < room.top - 0.5 || box.bottom > room.bottom + 0.5 || box.bottom > window.innerHeight) {
      out.push(`${Math.round(box.top)}..${Math.round(box.bottom)} outside ${Math.round(room.top)}..${Math.round(room.bottom)} of ${window.innerHeight}`);
    }
    if (first.top < box.top || first.bottom > box.bottom) out.push('first row out of view');
    const seen = [...w.querySelectorAll('tbody tr:not(.spacer)')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    if (seen.length < 3) out.push(`${seen.length} rows in view`);
    return out;
  }, pane);
}

// Whether the scroll box of `table` scrolls sideways for the table's own columns.
const sideways = (page, table) => page.$eval(table, (t) => {
  const box = t.closest('.table-wrap');
  return box.scrollWidth > box.clientWidth ? `${t.id} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}` : null;
});

// In German, the longest words: none of `tables` scrolls sideways.
async function noSidewaysInGerman(page, tables, back) {
  await setLang(page, 'de');
  for (const table of tables) assert.equal(await sideways(page, table), null);
  await setLang(page, back);
}

const dataOk = (page, sel) => page.$$eval(sel, (rows) => rows.map((r) => r.dataset.ok));

// Undo from the history in two steps, then the rest from the rename tab, with
// one renamed file held open for writing so that its undo fails each time from
// the history; for the rename tab's undo the file held is the batch's last.
async function undoResults(page, folder) {
  const texts = { en: await pageTexts('en'), fr: await pageTexts('fr'), it: await pageTexts('it') };
  await setLang(page, 'en');
  const target = (i) => page.$eval(`#undoable-row-${i} td:nth-child(3)`, (td) => td.textContent);
  let held = fs.openSync(path.join(folder, await target(10)), 'r+');
  let heldLast = null;
  try {
    const undoneTargets = new Set();
    const undoFromHistory = async (from, to) => {
      await page.click(`#undoable-check-${from}`);
      await page.keyboard.down('Shift');
      await page.click(`#undoable-check-${to}`);
      await page.keyboard.up('Shift');
      await page.click('#undo-selected');
      await page.waitForSelector('#detail-undo-table');
      await idle(page);
      const rows = await page.$$eval('#detail-undo-table tbody tr', (trs) => trs.map((r) => [r.dataset.ok, r.cells[0].textContent]));
      for (const [ok, name] of rows) if (ok === 'true') undoneTargets.add(name);
      return rows.map(([ok]) => ok);
    };
    const first = await undoFromHistory(0, 41);
    assert.deepEqual([first.length, first[0], first.filter((ok) => ok === 'false').length], [42, 'false', 1]);
    assert.deepEqual(await unbounded(page, '#detail-undo-result .table-wrap', '#batch-detail'), [], 'detail undo result');
    await noSidewaysInGerman(page, ['#detail-undo-table'], 'en');
    // The held file is now the first undoable item: the next undo leaves it out.
    assert.deepEqual(await undoFromHistory(1, 4), ['true', 'true', 'true', 'true']);
    assert.equal(undoneTargets.size, 45);
    // For the rename tab's undo the failing file is the last in the batch's
    // order: its result must still put it on top.
    const rest = await page.$$eval('#undoable-table tbody tr', (rows) => rows.length);
    assert.equal(rest, 185);
    heldLast = fs.openSync(path.join(folder, await target(rest - 1)), 'r+');
    fs.closeSync(held);
    held = null;

    await page.click('#tab-rename');
    const summary = () => page.$eval('#exec-summary', (e) => e.textContent);
    assert.ok((await summary()).endsWith(texts.en('execUndoneInHistory', '45', '230')), await summary());
    // Greyed: exactly the drawn rows of items the history put back.
    const greyed = await page.$$eval('#exec-rows tr[data-ok]', (rows) => rows.map((r) => [r.cells[1].textContent, r.dataset.undoneInHistory === 'true']));
    assert.ok(greyed.length > 30, `${greyed.length} rows drawn`);
    assert.deepEqual(greyed.filter(([, g]) => g).map(([n]) => n).sort(), greyed.map(([n]) => n).filter((n) => undoneTargets.has(n)).sort());
    assert.ok(greyed.some(([, g]) => !g));

    // The rest from the rename tab: its result and the run's share the panel.
    await page.click('#undo-last-batch');
    await page.waitForSelector('#undo-result:not([hidden])');
    await idle(page);
    assert.deepEqual((await dataOk(page, '#undo-rows tr[data-ok]')).slice(0, 2), ['false', 'true']);
    assert.equal(await page.$eval('#undo-result-table', (t) => t.getAttribute('aria-rowcount')), String(185 + 1));
    await noSidewaysInGerman(page, ['#exec-result-table', '#undo-result-table'], 'en');
    for (const lang of ['en', 'fr', 'it']) {
      await setLang(page, lang);
      assert.ok((await summary()).endsWith(texts[lang]('execUndoneInHistory', '45', '230')), `${lang}: ${await summary()}`);
      assert.deepEqual(await unbounded(page, '#undo-result .table-wrap', '.plan-panel'), [], `undo result, ${lang}`);
      assert.deepEqual(await unbounded(page, '#exec-result > .table-wrap', '.plan-panel'), [], `run result, ${lang}`);
      await page.screenshot({ path: path.join(artifacts, `undo-results-${lang}.png`) });
    }
    // Scrolled to its end, the list shows its last row.
    await page.$eval('#undo-result .table-wrap', (w) => { w.scrollTop = w.scrollHeight; });
    await page.waitForFunction(() => {
      const w = document.querySelector('#undo-result .table-wrap');
      const last = w.querySelector('tbody tr:last-child').getBoundingClientRect();
      return last.bottom <= w.getBoundingClientRect().bottom + 0.5 && last.top >= w.getBoundingClientRect().top;
    });
  } finally {
    if (held !== null) fs.closeSync(held);
    if (heldLast !== null) fs.closeSync(heldLast);
  }
  assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('photo_')).length, 1);
  // The batch's recovery report, with its failed item, in German.
  await page.click('#tab-history');
  await clickInHistory(page, '#history-rows tr:first-child [data-testid^="history-recovery-"]');
  await page.waitForSelector('#recovery-table');
  await noSidewaysInGerman(page, ['#recovery-table'], 'en');
}

// Labels and headings of the conversion tab that break over lines.
function stackedLabels(page) {
  return page.$$eval('#view-convert label > span, #view-convert h2, #view-convert h3, #view-convert th, #view-convert button', (els) =>
    els.filter((e) => e.getClientRects().length > 0).filter((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size > 1;
    }).map((e) => e.textContent));
}

// Columns of `table` left too narrow for their content: the folder column
// (names are cut, never hidden) keeps at least a third of the table.
function roomOf(page, table) {
  return page.$eval(table, (t) => {
    const head = [...t.tHead.rows[0].cells];
    const folder = head.findIndex((th) => th.dataset.i18n === 'colBatchFolder');
    const share = head[folder].getBoundingClientRect().width / t.getBoundingClientRect().width;
    return share >= 1 / 3 ? [] : [`the folder column has ${Math.round(share * 100)}% of the table`];
  });
}
