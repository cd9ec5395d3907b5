// On a 1280x860 screen the window's tables show every column whole in every
// page language: sizes, times and status badges ("Unchanged" included), beside long
// names, in whole and in windowed tables; the history's columns (date, folder,
// items, actions) and the conversion tab's labels take the room their words
// need. Byte counts follow the plural rules, and a disabled button does not look
// like an enabled one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { answerFolderDialog } from '../lib/harness.mjs';

export const options = { limitMs: 150000, screen: '1280x860' };

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
const LANGS = ['zh-CN', 'en', 'de', 'fr', 'es', 'it', 'pt'];
const LONG_NAME = 'a very long file name that goes on and on and on for quite a while, longer than any column.jpeg';

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])', { timeout: 30000 });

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
    await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: 10000 }, lang);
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
    { timeout: 15000 }, count);
  await idle(page);
  await page.click('#select-all');
  await page.click('#preview');
  await idle(page);
  await page.waitForSelector('#plan-rows .badge-unchanged', { timeout: 10000 });
}

const sizeOf = (page, name) => page.$eval(`#file-rows tr[data-name="${name}"] td.col-num`, (td) => td.textContent.replace(/\s/g, " "));

export default async function (s) {
  const few = path.join(s.dir, 'few');
  fs.mkdirSync(few);
  fs.writeFileSync(path.join(few, 'one.txt'), 'x');
  fs.writeFileSync(path.join(few, 'thousand.txt'), 'x'.repeat(1003));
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
  await page.waitForFunction(() => document.documentElement.lang === 'en', { timeout: 10000 });
  assert.deepEqual([await sizeOf(page, 'one.txt'), await sizeOf(page, 'thousand.txt')], ['1 byte', '1,003 bytes']);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'rename-layout.png') });
  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de', { timeout: 10000 });
  assert.deepEqual([await sizeOf(page, 'one.txt'), await sizeOf(page, 'thousand.txt')], ['1 Byte', '1.003 Byte']);

  await pickAndPreview(s, page, many, 231, 'Ordner zum Umbenennen wählen');
  assert.equal(await page.$eval('#plan-table', (t) => t.classList.contains('virtual')), true);
  await checkEveryLanguage(page, 'windowed tables');
  await page.screenshot({ path: path.join(artifacts, 'rename-layout-windowed.png') });

  // A batch for the history, then the history and the conversion tab in every language.
  await page.click('#execute');
  await page.waitForSelector('#exec-result:not([hidden])', { timeout: 30000 });
  await idle(page);
  await page.click('#tab-history');
  await page.waitForSelector('#history-rows tr', { timeout: 15000 });
  await page.click('#history-rows tr:first-child [data-testid^="history-detail-"]');
  await page.waitForSelector('#undoable-table', { timeout: 15000 });
  for (const lang of LANGS) {
    await page.select('#lang-select', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: 10000 }, lang);
    assert.deepEqual(await cutOff(page, '#history-table'), [], `history, ${lang}`);
    assert.deepEqual(await roomOf(page, '#history-table'), [], `history, ${lang}`);
    assert.deepEqual(await cutOff(page, '#undoable-table'), [], `batch detail, ${lang}`);
    await page.screenshot({ path: path.join(artifacts, `history-layout-${lang}.png`) });
    await page.click('#tab-convert');
    assert.deepEqual(await stackedLabels(page), [], `conversion tab, ${lang}`);
    await page.screenshot({ path: path.join(artifacts, `convert-layout-${lang}.png`) });
    await page.click('#tab-history');
  }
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
