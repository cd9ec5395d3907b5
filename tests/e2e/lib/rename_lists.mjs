// The Rename tab's and the History's lists read as a user checks them, at the
// window's size of the moment: a folder of 300 photos with names of 24
// characters, renamed to names of 28, in German and French. Shared by the
// cases at the window's own size and at its minimum.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clickInHistory, editStage, idle, openNewestDetail, pickAndList, reviewStage, runBatch, setLang } from './rename_page.mjs';

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
// 24 characters each; "DSC" -> "Urlaub_" gives names of 28, and to
// DSC_..._0815297.jpg the name of a file already there: a conflict in row 298
// of 301.
const NAMES = Array.from({ length: 300 }, (_, i) => `DSC_20240612_0815${String(i).padStart(3, '0')}.jpg`);
const TAKEN = 'Urlaub__20240612_0815297.jpg';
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
// view (under the sticky header, inside every box it scrolls in, not covered
// by a head that stays at the top of its panel), and what is wrong with them:
// the box scrolls sideways; a name is cut, or (with `oneLine`) takes more than
// a line, or breaks elsewhere than after "_", "-", "." or a space, or has no
// tooltip with it whole; a state badge lies outside the view or its cell; a
// reason is cut; a column shows nothing in any row.
async function readList(page, wrapSel, { oneLine }) {
  const view = await inView(page, wrapSel);
  return page.$eval(wrapSel, (w, v, one) => {
    const out = [];
    // What concerns a whole column or a state is said first, a name's fault after it.
    const first = [];
    if (w.scrollWidth > w.clientWidth) first.push(`scrolls sideways: ${w.scrollWidth} > ${w.clientWidth}`);
    const head = w.querySelector('thead');
    let top = Math.max(v.top, head ? head.getBoundingClientRect().bottom : v.top);
    const x = (w.getBoundingClientRect().left + w.getBoundingClientRect().right) / 2;
    // A head stuck over the list's top covers what lies under it.
    while (top < v.bottom && !w.contains(document.elementFromPoint(x, top + 1))) top += 1;
    const lineTops = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top)));
    };
    const textBox = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return range.getBoundingClientRect();
    };
    // The characters after which the name's text goes on on another line.
    const breaksAfter = (cell) => {
      const found = [];
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      let last = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.data.length; i += 1) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const r = [...range.getClientRects()].filter((b) => b.width > 0)[0];
          if (!r) continue;
          if (last && Math.round(r.top) > Math.round(last.top)) found.push(last.ch);
          last = { top: r.top, ch: n.data[i] };
        }
      }
      return found;
    };
    const rows = [...w.querySelectorAll('tbody tr:not(.spacer)')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.height > 0 && b.top >= top - 0.5 && b.bottom <= v.bottom + 0.5;
    });
    for (const r of rows) {
      const what = `row "${r.cells[0].textContent.slice(0, 30)}"`;
      for (const cell of r.querySelectorAll('td.name')) {
        const name = cell.textContent;
        if (cell.scrollWidth > cell.clientWidth + 0.5 || textBox(cell).right > cell.getBoundingClientRect().right + 0.5) out.push(`${what}: name "${name}" cut`);
        if (one && lineTops(cell).size > 1) out.push(`${what}: name "${name}" on ${lineTops(cell).size} lines`);
        const bad = breaksAfter(cell).filter((ch) => !/[_\-. ]/.test(ch));
        if (bad.length) out.push(`${what}: name "${name}" broken inside a word`);
        if (!cell.title && !cell.querySelector(`[title="${CSS.escape(name)}"]`)) out.push(`${what}: name "${name}" has no tooltip`);
      }
      const badge = r.querySelector('.badge');
      if (badge) {
        const b = badge.getBoundingClientRect();
        const c = badge.closest('td').getBoundingClientRect();
        if (b.left < v.left - 0.5 || b.right > v.right + 0.5 || b.right > c.right + 0.5) first.push(`${what}: state out of view or over the next column`);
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
    const ths = [...w.querySelectorAll('thead th')];
    ths.forEach((th, i) => {
      if (th.getClientRects().length === 0 || th.classList.contains('col-check')) return;
      if (th.getBoundingClientRect().width > 1 && rows.length > 0 && rows.every((r) => !r.cells[i] || !r.cells[i].textContent.trim())) {
        first.push(`column "${th.textContent}" (${Math.round(th.getBoundingClientRect().width)} px) shows nothing`);
      }
    });
    return { rows: rows.length, first: rows[0] ? rows[0].dataset.status ?? null : null, problems: [...new Set([...first, ...out])].slice(0, 8) };
  }, view, oneLine);
}

async function assertList(page, wrapSel, what, { oneLine = true, minRows = MIN_ROWS } = {}) {
  const got = await readList(page, wrapSel, { oneLine });
  assert.deepEqual(got.problems, [], what);
  assert.ok(got.rows >= minRows, `${what}: ${got.rows} rows in view`);
  return got;
}

// Every table's scroll box in `viewSel` that scrolls sideways, every button of
// its lists beside the box's view, and every header word broken over two lines
// or drawn past its cell.
function tableFaults(page, viewSel) {
  return page.$eval(viewSel, (root) => {
    const out = [];
    for (const w of root.querySelectorAll('.table-wrap')) {
      if (w.getClientRects().length === 0) continue;
      if (w.scrollWidth > w.clientWidth) out.push(`${w.querySelector('table')?.id} scrolls sideways: ${w.scrollWidth} > ${w.clientWidth}`);
      const left = w.getBoundingClientRect().left + w.clientLeft;
      for (const b of w.querySelectorAll('button')) {
        const r = b.getBoundingClientRect();
        if (r.width > 0 && (r.left < left - 0.5 || r.right > left + w.clientWidth + 0.5)) out.push(`button "${b.textContent}" beside its list's view`);
      }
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

// Of the controls `sels`, those not in reach: outside the window or the boxes
// they scroll in, or covered at their middle.
function outOfReach(page, sels) {
  return page.evaluate((list) => list.filter((sel) => {
    const el = document.querySelector(sel);
    if (!el || el.getClientRects().length === 0) return false;
    const r = el.getBoundingClientRect();
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(p).overflowY)) continue;
      const b = p.getBoundingClientRect();
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) return true;
    }
    if (r.top < 0 || r.bottom > window.innerHeight) return true;
    return !el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  }), sels);
}

async function setRule(page, find, replaceWith) {
  await editStage(page);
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

// Whether `sel`'s text takes more than one line.
const lines = (page, sel) => page.$eval(sel, (e) => {
  const range = document.createRange();
  range.selectNodeContents(e);
  return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
});

// `size` names the window's size in messages and screenshots. The report's
// pane, beside the history's list, holds names of 28 characters on one line
// only from the window's own size up: below it they wrap, and `reportRows`
// is what it shows then.
export async function checkLists(s, page, size, { reportRows = MIN_ROWS } = {}) {
  const folder = path.join(s.dir, 'Lisboa');
  fs.mkdirSync(folder);
  for (const n of [...NAMES, TAKEN]) fs.writeFileSync(path.join(folder, n), 'x');
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `lists-${size}-${name}.png`) });
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length + 1);

  for (const lang of ['de', 'fr']) {
    await setLang(page, lang);
    const what = (x) => `${x}, ${lang}, ${size}`;

    // The blocking conflict leads the preview, its reason whole.
    await previewRule(page, 'DSC', 'Urlaub_');
    assert.equal(await page.$eval('#plan-notice', (n) => n.dataset.blocked), 'true');
    const plan = await assertList(page, '#plan-wrap', what('preview'));
    assert.equal(plan.first, 'conflict', what('the first row in view'));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what('preview'));
    await shot(`preview-${lang}`);

    // A batch that can run: its result comes into view after the click, and
    // the Files list shows the new names.
    await previewRule(page, 'DSC', 'Ferien_');
    await page.waitForSelector('#execute:not([disabled])');
    await runBatch(page);
    await assertCameIntoView(page, '#exec-result', what("the run's result"));
    await assertList(page, '#exec-result > .table-wrap', what("the run's result"));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what("the run's result"));
    await shot(`result-${lang}`);
    await editStage(page);
    await page.waitForFunction(() => document.querySelector('#file-rows td.name')?.textContent.startsWith('Ferien_'));
    await assertList(page, '#file-table', what('the files after the run'));
    await shot(`files-${lang}`);
    await reviewStage(page);

    // Part of it undone from the history: the detail, its undo result and the
    // batch's recovery report, names whole, states beside them.
    await openNewestDetail(page);
    assert.equal(await page.$eval('#detail-select-all', (a) => a.getBoundingClientRect().top)
      - await page.$eval('#detail-select-none', (b) => b.getBoundingClientRect().top), 0, what('the selection buttons on one line'));
    for (const i of [0, 1, 2]) await page.click(`#undoable-check-${i}`);
    await page.click('#undo-selected');
    await page.waitForSelector('#detail-undo-table');
    await idle(page);
    assert.deepEqual(await tableFaults(page, '#view-history'), [], what('history with a detail'));
    await assertList(page, '#detail-undo-result .table-wrap', what("the detail's undo result"), { oneLine: false, minRows: 3 });
    assert.ok(await emptyBelow(page, '#batch-detail') <= 16, what('the detail stops short of its pane'));
    await shot(`detail-${lang}`);
    await clickInHistory(page, '#history-rows tr:first-child [data-testid^="history-recovery-"]');
    await page.waitForSelector('#recovery-table');
    assert.deepEqual(await tableFaults(page, '#view-history'), [], what('recovery report'));
    await assertList(page, '#recovery-report .table-wrap', what('recovery report'), { oneLine: false, minRows: reportRows });
    assert.ok(await emptyBelow(page, '#recovery-report') <= 16, what('the report stops short of its pane'));
    await shot(`report-${lang}`);

    // The rest undone from the Rename tab: its result comes into view, and the
    // panel's controls stay in reach.
    await page.click('#tab-rename');
    await page.click('#undo-last-batch');
    await page.waitForSelector('#undo-result:not([hidden])');
    await idle(page);
    await assertCameIntoView(page, '#undo-result', what("the undo's result"));
    await assertList(page, '#undo-result .table-wrap', what("the undo's result"));
    assert.deepEqual(await tableFaults(page, '#view-rename'), [], what("the undo's result"));
    assert.deepEqual(await outOfReach(page, ['#stage-toggle', '#preview', '#execute', '#cancel-task', '#undo-last-batch']), [],
      what('controls after the undo'));
    await shot(`undo-${lang}`);
    assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('DSC_')).length, NAMES.length);
  }

  // Five batches more (three files each): the history's list (scrolling in a
  // small window) keeps its actions in view beside the folders in German.
  await setLang(page, 'de');
  for (let k = 0; k < 5; k += 1) {
    await editStage(page);
    await page.click('#select-none');
    for (const i of [0, 1, 2]) await page.click(`#file-rows tr:nth-child(${i + 1}) input`);
    await page.click('#preview');
    await idle(page);
    await page.waitForSelector('#execute:not([disabled])');
    await runBatch(page);
    await page.click('#undo-last-batch');
    await page.waitForSelector('#undo-result:not([hidden])');
    await idle(page);
  }
  await openNewestDetail(page).catch(() => {});
  await page.click('#tab-history');
  await page.waitForFunction(() => document.querySelectorAll('#history-rows tr[data-batch-id]').length >= 7);
  assert.deepEqual(await tableFaults(page, '.history-panel'), [], `history of 7 batches, de, ${size}`);
  await shot('history-de');

  // A chain of rules: its form scrolls only when the rule takes all the
  // height the plan's head leaves, never in a box with room standing empty
  // below it (under the rule, or in the plan's panel below).
  await page.click('#tab-rename');
  await editStage(page);
  await page.select('#rule-mode', 'chain');
  await page.click('#rule-chain-add');
  await shot('chain-de');
  const chain = await page.evaluate(() => {
    const form = document.querySelector('#rule-form');
    const side = document.querySelector('.side').getBoundingClientRect();
    const shown = [...document.querySelector('.plan-panel').children].filter((c) => c.getClientRects().length > 0);
    const add = document.querySelector('#rule-chain-add').getBoundingClientRect();
    const box = form.getBoundingClientRect();
    return { scrolls: form.scrollHeight > form.clientHeight + 1, emptyBelow: Math.round(side.bottom - shown[shown.length - 1].getBoundingClientRect().bottom),
      addInView: add.top >= box.top - 0.5 && add.bottom <= box.top + form.clientHeight + 0.5 };
  });
  assert.ok(!chain.scrolls || chain.emptyBelow <= 16, `a chain of two rules, ${size}: ${JSON.stringify(chain)}`);
  assert.ok(chain.addInView, `a chain of two rules, ${size}: the button that adds one out of view`);
  // Every title on one line.
  for (const lang of ['es', 'pt', 'fr', 'de']) {
    await setLang(page, lang);
    assert.equal(await lines(page, '#app-title'), 1, `the title, ${lang}, ${size}`);
  }
}
