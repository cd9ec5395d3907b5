// At the window's minimum of 960x640, in German and French, the Rename tab's
// lists are read as a user checks them: the preview of 301 photos leads with
// the one conflict that blocks it (row 298 in folder order), its reason whole;
// the preview, the run's result and the undo's each show at least 12 rows with
// both names of 24 characters whole and each row's state and reason in view,
// and the run's and the undo's results come into view after their click. No
// table of the Rename or History tab scrolls sideways, no header breaks inside
// a word, and the history's detail and recovery report fill their pane.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { atSmallestWindow } from '../lib/window_fit.mjs';
import { clickInHistory, idle, openNewestDetail, pickAndList, runBatch, setLang } from '../lib/rename_page.mjs';

export const options = { screen: '900x600' };

// 24 characters each; the rule "DSC" -> "IMG" gives DSC_..._0815297.jpg the
// name of a file already there, a conflict in row 298 of 301.
const NAMES = Array.from({ length: 300 }, (_, i) => `DSC_20240612_0815${String(i).padStart(3, '0')}.jpg`);
const TAKEN = 'IMG_20240612_0815297.jpg';
const MIN_ROWS = 12;

// The part of `el` in view: its box cut by every box it scrolls in and the window.
function inView(page, sel) {
  return page.$eval(sel, (el) => {
    const box = el.getBoundingClientRect();
    let v = { top: box.top, bottom: box.bottom, left: box.left, right: box.right };
    for (let p = el.parentElement; p; p = p.parentElement) {
      const st = getComputedStyle(p);
      if (!/(auto|scroll|hidden)/.test(st.overflowY + st.overflowX)) continue;
      const r = p.getBoundingClientRect();
      v = { top: Math.max(v.top, r.top), bottom: Math.min(v.bottom, r.bottom), left: Math.max(v.left, r.left), right: Math.min(v.right, r.right) };
    }
    return { top: Math.max(v.top, 0), bottom: Math.min(v.bottom, window.innerHeight), left: Math.max(v.left, 0), right: Math.min(v.right, window.innerWidth) };
  });
}

// What a user sees of the list in the scroll box `wrapSel`: the rows wholly in
// view (under the sticky header, inside every box it scrolls in), and what is
// wrong with them: the box scrolls sideways, a name is cut or wrapped, a state
// badge or a reason lies outside the view or is cut.
async function readList(page, wrapSel) {
  const view = await inView(page, wrapSel);
  return page.$eval(wrapSel, (w, v) => {
    const out = [];
    if (w.scrollWidth > w.clientWidth) out.push(`scrolls sideways: ${w.scrollWidth} > ${w.clientWidth}`);
    const head = w.querySelector('thead');
    const top = Math.max(v.top, head ? head.getBoundingClientRect().bottom : v.top);
    const lines = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
    };
    const textBox = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return range.getBoundingClientRect();
    };
    const rows = [...w.querySelectorAll('tbody tr:not(.spacer)')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.height > 0 && b.top >= top - 0.5 && b.bottom <= v.bottom + 0.5;
    });
    for (const r of rows) {
      const what = `row "${r.cells[0].textContent.slice(0, 30)}"`;
      for (const cell of r.querySelectorAll('td.name')) {
        if (cell.scrollWidth > cell.clientWidth + 0.5 || lines(cell) > 1) out.push(`${what}: name "${cell.textContent}" cut or wrapped`);
      }
      const badge = r.querySelector('.badge');
      if (badge) {
        const b = badge.getBoundingClientRect();
        const c = badge.closest('td').getBoundingClientRect();
        if (b.left < v.left - 0.5 || b.right > v.right + 0.5 || b.right > c.right + 0.5) out.push(`${what}: state out of view`);
      }
      const reason = r.querySelector('td.reason');
      if (reason && reason.textContent) {
        const t = textBox(reason);
        const c = reason.getBoundingClientRect();
        if (t.right > Math.min(v.right, c.right) + 0.5 || t.bottom > c.bottom + 0.5 || reason.scrollWidth > reason.clientWidth + 0.5) {
          out.push(`${what}: reason "${reason.textContent.slice(0, 40)}" cut`);
        }
      }
    }
    return { rows: rows.length, first: rows[0] ? rows[0].dataset.status ?? null : null, problems: [...new Set(out)].slice(0, 8) };
  }, view);
}

async function assertList(page, wrapSel, what) {
  const got = await readList(page, wrapSel);
  assert.deepEqual(got.problems, [], what);
  assert.ok(got.rows >= MIN_ROWS, `${what}: ${got.rows} rows in view`);
  return got;
}

// Every table's scroll box in `viewSel` that scrolls sideways, and every
// header word broken over two lines or drawn past its cell.
function tableFaults(page, viewSel) {
  return page.$eval(viewSel, (root) => {
    const out = [];
    for (const w of root.querySelectorAll('.table-wrap')) {
      if (w.getClientRects().length === 0) continue;
      if (w.scrollWidth > w.clientWidth) out.push(`${w.querySelector('table')?.id} scrolls sideways: ${w.scrollWidth} > ${w.clientWidth}`);
    }
    for (const th of root.querySelectorAll('table.grid th')) {
      if (th.getClientRects().length === 0) continue;
      const cell = th.getBoundingClientRect();
      const walker = document.createTreeWalker(th, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.parentElement.closest('.sr-only')) continue;
        // A soft hyphen marks where a word may break. A word is broken when
        // its first and last characters lie on different lines (the hyphen
        // drawn at a line's end belongs to neither).
        const glyph = (i) => {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          return rects[rects.length - 1];
        };
        for (const m of node.data.matchAll(/[^\s\u00ad]+/g)) {
          const [a, b] = [glyph(m.index), glyph(m.index + m[0].length - 1)];
          if (Math.round(a.top) !== Math.round(b.top) || b.right > cell.right + 0.5) out.push(`header word "${m[0]}" of "${th.textContent}" broken or cut`);
        }
      }
    }
    return [...new Set(out)];
  });
}

// A pane of the history (detail or report) either scrolls or has its lists
// reach down to its bottom, rather than stopping short of it.
function emptyBelow(page, sel) {
  return page.$eval(sel, (pane) => {
    if (pane.scrollHeight > pane.clientHeight + 1) return 0;
    const shown = [...pane.children].filter((c) => c.getClientRects().length > 0);
    const last = shown[shown.length - 1].getBoundingClientRect().bottom;
    return Math.round(pane.getBoundingClientRect().bottom - last);
  });
}

async function setRule(page, find, replaceWith) {
  if (await page.$eval('#rule-form', (f) => f.getClientRects().length === 0)) await page.click('#stage-toggle');
  await page.select('#rule-mode', 'replace');
  for (const [sel, text] of [['#rule-find', find], ['#rule-replace-with', replaceWith]]) {
    await page.$eval(sel, (e) => { e.value = ''; e.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.type(sel, text);
  }
}

async function previewRule(page, find, replaceWith) {
  await setRule(page, find, replaceWith);
  await page.click('#select-all');
  await page.click('#preview');
  await idle(page);
  await page.waitForFunction(() => Number(document.querySelector('#plan-table').getAttribute('aria-rowcount')) > 1);
}

// The top of `sel` lies in the window, inside every box it scrolls in.
async function assertCameIntoView(page, sel, what) {
  const [top, view] = await Promise.all([page.$eval(sel, (e) => e.getBoundingClientRect().top), inView(page, sel)]);
  assert.ok(top >= view.top - 0.5 && top < view.bottom - 100, `${what} starts at ${Math.round(top)}, view ${Math.round(view.top)}..${Math.round(view.bottom)}`);
}

export default async function (s) {
  const folder = path.join(s.dir, 'Lisboa');
  fs.mkdirSync(folder);
  for (const n of [...NAMES, TAKEN]) fs.writeFileSync(path.join(folder, n), 'x');
  assert.ok([...NAMES, TAKEN].every((n) => n.length === 24));

  s.launch();
  const page = await s.connect();
  const win = await s.mainWindowId();
  await atSmallestWindow(s, page, win);
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length + 1);

  for (const lang of ['de', 'fr']) {
    await setLang(page, lang);
    const what = (x) => `${x}, ${lang}`;

    // The blocking conflict leads the preview, its reason whole.
    await previewRule(page, 'DSC', 'IMG');
    assert.equal(await page.$eval('#plan-notice', (n) => n.dataset.blocked), 'true');
    const plan = await assertList(page, '#plan-wrap', what('preview'));
    assert.equal(plan.first, 'conflict', what('the first row in view'));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what('preview'));

    // A batch that can run: its result comes into view after the click.
    await previewRule(page, 'DSC', 'PIC');
    await page.waitForSelector('#execute:not([disabled])');
    await runBatch(page);
    await assertCameIntoView(page, '#exec-result', what("the run's result"));
    await assertList(page, '#exec-result > .table-wrap', what("the run's result"));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what("the run's result"));

    // Part of it undone from the history: the detail, its undo result and the
    // batch's recovery report.
    await openNewestDetail(page);
    for (const i of [0, 1, 2]) await page.click(`#undoable-check-${i}`);
    await page.click('#undo-selected');
    await page.waitForSelector('#detail-undo-table');
    await idle(page);
    assert.deepEqual(await tableFaults(page, '#view-history'), [], what('history with a detail'));
    assert.ok(await emptyBelow(page, '#batch-detail') <= 16, what('the detail stops short of its pane'));
    await clickInHistory(page, '#history-rows tr:first-child [data-testid^="history-recovery-"]');
    await page.waitForSelector('#recovery-table');
    assert.deepEqual(await tableFaults(page, '#view-history'), [], what('recovery report'));
    assert.ok(await emptyBelow(page, '#recovery-report') <= 16, what('the report stops short of its pane'));

    // The rest undone from the Rename tab: its result comes into view.
    await page.click('#tab-rename');
    await page.click('#undo-last-batch');
    await page.waitForSelector('#undo-result:not([hidden])');
    await idle(page);
    await assertCameIntoView(page, '#undo-result', what("the undo's result"));
    await assertList(page, '#undo-result .table-wrap', what("the undo's result"));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what("the undo's result"));
    assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('DSC_')).length, NAMES.length);
  }
}
