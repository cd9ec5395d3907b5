// Names that would disguise themselves with direction controls read in their
// true order: "holiday<RLO>gpj.exe" is drawn as "holiday", a mark, "gpj.exe" (not
// as "holidayexe.jpg"), in the file list, the preview, the run's result, the
// history, a batch's detail and its recovery report, and in their tooltips; each
// mark's own tooltip names the character. Nothing the page shows, as text or as a
// title, holds one of the controls itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { idle, pickAndList, previewPrefix, setLang, runBatch } from '../lib/rename_page.mjs';

export const options = { screen: '1280x860' };

// Every direction control and format character the page marks: its mark and
// the name its tooltip gives it.
const CONTROLS = new Map([
  ['\u061C', ['ALM', 'ARABIC LETTER MARK']],
  ['\u200E', ['LRM', 'LEFT-TO-RIGHT MARK']],
  ['\u200F', ['RLM', 'RIGHT-TO-LEFT MARK']],
  ['\u202A', ['LRE', 'LEFT-TO-RIGHT EMBEDDING']],
  ['\u202B', ['RLE', 'RIGHT-TO-LEFT EMBEDDING']],
  ['\u202C', ['PDF', 'POP DIRECTIONAL FORMATTING']],
  ['\u202D', ['LRO', 'LEFT-TO-RIGHT OVERRIDE']],
  ['\u202E', ['RLO', 'RIGHT-TO-LEFT OVERRIDE']],
  ['\u2066', ['LRI', 'LEFT-TO-RIGHT ISOLATE']],
  ['\u2067', ['RLI', 'RIGHT-TO-LEFT ISOLATE']],
  ['\u2068', ['FSI', 'FIRST STRONG ISOLATE']],
  ['\u2069', ['PDI', 'POP DIRECTIONAL ISOLATE']],
]);
const CONTROL = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

const RLO = 'holiday\u202Egpj.exe';
// Between them the names hold each of the twelve.
const NAMES = [RLO, 'a\u200Fb\u061Cc.txt', 'memo\u2067txt.exe\u2069.doc', 'x\u200Ey\u202Az\u202Cw.txt',
  'p\u202Bq\u202Dr\u2066s\u2068t.txt', 'plain.txt'];
// What each is shown as: the true order, each control as its mark; and its marks' tooltips.
const SHOWN = Object.fromEntries(NAMES.map((n) => [n, n.replace(CONTROL, (c) => `\u2039${CONTROLS.get(c)[0]}\u203A`)]));
const MARKS = Object.fromEntries(NAMES.map((n) => [n, (n.match(CONTROL) || []).map((c) =>
  `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${CONTROLS.get(c)[1]}`)]));
assert.deepEqual(new Set(NAMES.join('').match(CONTROL)), new Set(CONTROLS.keys()));
assert.equal(SHOWN['a\u200Fb\u061Cc.txt'], 'a\u2039RLM\u203Ab\u2039ALM\u203Ac.txt');
const FOLDER_PATH = '/srv/trip\u202Eoloh/album';

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// Text nodes and titles of the whole page that hold a control.
const leaks = (page) => page.evaluate(() => {
  const hidden = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (hidden.test(n.data)) out.push(`text: ${JSON.stringify(n.data)}`);
  for (const e of document.querySelectorAll('[title]')) if (hidden.test(e.title)) out.push(`title: ${JSON.stringify(e.title)}`);
  return out;
});

// Each name cell in `sel`: its text, its tooltip, the tooltips of its marks, and
// whether the marks and the runs between them are drawn in reading order (left to
// right, a part that wraps further down) in the order they are stored in.
const names = (page, sel) => page.$$eval(sel, (spans) => spans.map((span) => {
  // A <wbr> marks where the name may break; it draws nothing.
  const parts = [...span.childNodes].filter((n) => n.nodeName !== 'WBR').map((n) => {
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5);
    return { first: rects[0], last: rects[rects.length - 1] };
  });
  const follows = (prev, next) => next.first.top >= prev.last.bottom - 1
    || (Math.abs(next.first.top - prev.last.top) < 1 && next.first.left >= prev.last.right - 0.5);
  return {
    text: span.textContent,
    title: span.closest('[title]')?.title ?? '',
    marks: [...span.querySelectorAll('.hidden-char')].map((m) => m.title),
    inOrder: parts.every((p) => p.first) && parts.every((p, i) => i === 0 || follows(parts[i - 1], p)),
  };
}));

function expectName(got, name, prefix = '') {
  const shown = prefix + SHOWN[name];
  assert.equal(got.text, shown);
  assert.ok(got.inOrder, `${shown} is drawn out of order`);
  const marks = MARKS[name];
  assert.deepEqual(got.marks, marks);
  if (marks.length) {
    // The tooltip has the name as shown, then each mark with its name.
    const lines = got.title.split('\n');
    assert.equal(lines[0], shown);
    for (const m of marks) assert.ok(lines.some((l) => l.endsWith(m)), `${shown}: tooltip ${JSON.stringify(got.title)} lacks ${m}`);
  }
}

// The shown name of each of `names` in the cells `sel`, matched by what they show.
async function expectAll(page, sel, prefix = '') {
  const got = await names(page, sel);
  for (const name of NAMES) {
    const cell = got.find((g) => g.text === prefix + SHOWN[name]);
    assert.ok(cell, `${sel}: ${prefix + SHOWN[name]} not among ${JSON.stringify(got.map((g) => g.text))}`);
    expectName(cell, name, prefix);
  }
  assert.deepEqual(await leaks(page), []);
}

// A batch of another folder, stopped before its first file.
function stoppedBatch(s) {
  const id = crypto.randomUUID();
  const dir = path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal');
  fs.mkdirSync(dir, { recursive: true });
  const begin = { kind: 'batch_begin', batch_id: id, root_path: FOLDER_PATH, root_identity: { volume_serial: 1, file_index: 2 } };
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), `${JSON.stringify(begin)}\n`);
  return id;
}

export default async function (s) {
  const folder = path.join(s.dir, 'disguised');
  fs.mkdirSync(folder);
  for (const n of NAMES) fs.writeFileSync(path.join(folder, n), n);
  const stopped = stoppedBatch(s);

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickAndList(s, page, folder, NAMES.length);
  await setLang(page, 'en');
  await expectAll(page, '#file-rows td.name .exact');

  await page.click('#select-all');
  await previewPrefix(page, 'x_');
  await expectAll(page, '#plan-rows td:nth-child(1) .exact');
  await expectAll(page, '#plan-rows td:nth-child(2) .exact', 'x_');

  await runBatch(page);
  await expectAll(page, '#exec-result td.name .exact', 'x_');
  assert.deepEqual(fs.readdirSync(folder).sort(), NAMES.map((n) => `x_${n}`).sort());

  // The history: a folder path with a control is marked like a name.
  await page.click('#tab-history');
  await page.waitForSelector(`[data-testid="history-row-${stopped}"]`);
  const folderShown = await page.$eval(`[data-testid="history-row-${stopped}"] [data-testid="history-folder"]`,
    (p) => [p.textContent, p.title, [...p.querySelectorAll('.hidden-char')].map((m) => m.title)]);
  assert.deepEqual(folderShown, ['/srv/trip\u2039RLO\u203Aoloh/album',
    '/srv/trip\u2039RLO\u203Aoloh/album\n\u2039RLO\u203A U+202E RIGHT-TO-LEFT OVERRIDE', ['U+202E RIGHT-TO-LEFT OVERRIDE']]);
  assert.deepEqual(await leaks(page), []);

  const batch = await page.$eval('#history-rows tr:first-child', (r) => r.dataset.batchId);
  await page.click(`[data-testid="history-detail-${batch}"]`);
  await page.waitForSelector('#undoable-table');
  await expectAll(page, '#undoable-table td.name .exact', 'x_');

  await page.click(`[data-testid="history-recovery-${batch}"]`);
  await page.waitForSelector('#recovery-table');
  await expectAll(page, '#recovery-table td.name .exact', 'x_');

  await page.click(`[data-testid="history-detail-${stopped}"]`);
  await page.waitForSelector('[data-testid="detail-root-path"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="detail-root-path"]').textContent.includes('oloh'));
  assert.equal(await text(page, '[data-testid="detail-root-path"]'), '/srv/trip\u2039RLO\u203Aoloh/album');
  assert.deepEqual(await leaks(page), []);
}
