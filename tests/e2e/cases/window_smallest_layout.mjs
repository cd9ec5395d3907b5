// At the window's minimum of 960x640, in every page language: the Files list
// shows a name of 24 characters whole beside its size and time, every button
// lies inside its panel, and no button, count, hint or heading is cut (nor a
// rule's hint hidden in the rule form's scroll box); the same for the preview,
// the run's result, the history with a batch's detail (its row carrying the
// badges of a run that did not finish, one item's state unknown) and the
// conversion tab.
// Screenshots of each view in each language go to artifacts/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { atSmallestWindow } from '../lib/window_fit.mjs';
import { idle, openNewestDetail, pickAndList, runBatch, setLang, stopAfterLastBegin } from '../lib/rename_page.mjs';

// A screen smaller than the minimum: the window keeps 960x640.
export const options = { screen: '900x600' };

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
// German and French first: their words are the longest.
const LANGS = ['de', 'fr', 'pt', 'es', 'it', 'en', 'zh-CN'];
// 24 characters each, told apart only by their last letters; more than a
// table builds whole, so that the list is windowed and sized by its header.
const NAMES = Array.from({ length: 230 }, (_, i) => `IMG_20240612_0815${String(i).padStart(3, '0')}.jpg`);

// What of the shown view is cut or out of place: a button outside its panel or
// the window; a button, count, heading, label, hint or notice whose text does not
// fit its box (scrollWidth > clientWidth, or drawn past its right edge), a header of
// the Files list, the preview, the history or the batch detail cut; a hint
// of the rule form outside the form's visible box; a name in `names` cut.
function problems(page, view) {
  return page.evaluate((viewSel) => {
    const out = [];
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const label = (e) => `${e.id ? `#${e.id}` : e.tagName.toLowerCase()}${e.dataset.testid ? `[${e.dataset.testid}]` : ''} "${e.textContent.trim().slice(0, 40)}"`;
    const root = document.querySelector(viewSel);
    const win = { right: window.innerWidth + 0.5, bottom: window.innerHeight + 0.5 };
    for (const b of root.querySelectorAll('button')) {
      if (!shown(b)) continue;
      const r = b.getBoundingClientRect();
      const panel = b.closest('.panel') ?? root;
      const p = panel.getBoundingClientRect();
      // Inside the panel's border box, or inside the scroll box it lies in.
      // A button in a scroll box of its panel (or in a panel that scrolls) may lie
      // below the fold, never beside it.
      const scroller = b.closest('.table-wrap, #batch-detail, #recovery-report, #rule-form')
        ?? (getComputedStyle(panel).overflowY === 'auto' ? panel : null);
      const inScroller = scroller && panel.contains(scroller);
      if (inScroller) {
        const sr = scroller.getBoundingClientRect();
        const left = sr.left + scroller.clientLeft;
        if (r.left < left - 0.5 || r.right > left + scroller.clientWidth + 0.5) {
          out.push(`${label(b)} ${Math.round(r.left)}..${Math.round(r.right)} beside its scroll box's view ${Math.round(left)}..${Math.round(left + scroller.clientWidth)}`);
        }
      }
      if (!inScroller && (r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5)) {
        out.push(`${label(b)} ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)} outside its panel ${Math.round(p.left)}..${Math.round(p.right)} x ${Math.round(p.top)}..${Math.round(p.bottom)}`);
      }
      if (r.right > win.right || (!inScroller && r.bottom > win.bottom)) out.push(`${label(b)} outside the window`);
    }
    const texts = 'button, .count, .summary, .hint, h2, h3, #file-table th:not(.col-check), #history-table th, #plan-table th, #undoable-table th:not(.col-check), .notice-text, .field label, .convert-form label > span, .folder-label';
    for (const e of root.querySelectorAll(texts)) {
      if (!shown(e) || e.closest('.sr-only')) continue;
      if (e.scrollWidth > e.clientWidth + 0.5 && e.clientWidth > 0) out.push(`${label(e)} cut: ${e.scrollWidth} > ${e.clientWidth}`);
      const range = document.createRange();
      range.selectNodeContents(e);
      const c = range.getBoundingClientRect();
      const r = e.getBoundingClientRect();
      if (c.width > 0 && (c.right > r.right + 1 || c.left < r.left - 1)) out.push(`${label(e)} drawn outside its box: ${Math.round(c.left)}..${Math.round(c.right)} in ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    const form = root.querySelector('#rule-form');
    if (form && shown(form)) {
      const f = form.getBoundingClientRect();
      for (const hint of form.querySelectorAll('.hint')) {
        const r = hint.getBoundingClientRect();
        if (r.top < f.top - 0.5 || r.bottom > f.bottom + 0.5) out.push(`${label(hint)} hidden in the rule form's scroll box (${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(f.top)}..${Math.round(f.bottom)})`);
      }
    }
    // The file count on one line.
    const count = root.querySelector('#file-count');
    if (count && shown(count) && count.textContent) {
      const range = document.createRange();
      range.selectNodeContents(count);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
      if (lines > 1) out.push(`${label(count)} on ${lines} lines`);
    }
    // Each name of the list whole, on one line.
    for (const cell of root.querySelectorAll('#file-rows td.name')) {
      const range = document.createRange();
      range.selectNodeContents(cell);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
      if (cell.scrollWidth > cell.clientWidth + 0.5 || lines > 1) out.push(`name "${cell.textContent}" cut or wrapped: ${cell.scrollWidth} > ${cell.clientWidth}, ${lines} lines`);
    }
    return [...new Set(out)].slice(0, 12);
  }, view);
}

async function check(page, view, what, found) {
  const got = await problems(page, view);
  if (got.length) found.push(`${what}:\n  ${got.join('\n  ')}`);
}

export default async function (s) {
  const folder = path.join(s.dir, 'Urlaub');
  fs.mkdirSync(folder);
  NAMES.forEach((n, i) => fs.writeFileSync(path.join(folder, n), 'x'.repeat(1000 + i * 400)));
  assert.ok(NAMES.every((n) => n.length === 24));

  s.launch();
  const page = await s.connect();
  const win = await s.mainWindowId();
  await atSmallestWindow(s, page, win);
  await idle(page);
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `smallest-${name}.png`) });
  const found = [];

  await pickAndList(s, page, folder, NAMES.length);
  // The numbering rule: the form's longest, with a hint under its fields.
  await page.select('#rule-mode', 'number');
  await page.type('#rule-base-name', 'Urlaub');
  await page.click('#preview');
  await idle(page);
  await page.waitForSelector('#execute:not([disabled])');
  for (const lang of LANGS) {
    await setLang(page, lang);
    await check(page, '#view-rename', `preview, ${lang}`, found);
    await shot(`preview-${lang}`);
  }

  await runBatch(page);
  // The batch's journal cut after an item's start, as a killed run leaves it:
  // the history's row shows the widest badges beside its actions.
  const journals = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  const [journal] = fs.readdirSync(journals).filter((n) => n.endsWith('.jsonl'));
  stopAfterLastBegin(s, folder, path.basename(journal, '.jsonl'));
  await openNewestDetail(page);
  await page.waitForSelector('#history-rows [data-testid="history-unsettled"]');
  for (const lang of LANGS) {
    await setLang(page, lang);
    await page.click('#tab-rename');
    await check(page, '#view-rename', `run's result, ${lang}`, found);
    await shot(`result-${lang}`);
    await page.click('#tab-history');
    await page.waitForSelector('#undoable-table');
    await check(page, '#view-history', `history, ${lang}`, found);
    await shot(`history-${lang}`);
    await page.click('#tab-convert');
    await check(page, '#view-convert', `conversion, ${lang}`, found);
    await shot(`convert-${lang}`);
  }
  if (found.length) console.log(found.join('\n'));
  assert.deepEqual(found, []);
}
