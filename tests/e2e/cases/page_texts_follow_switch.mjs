// A switch of language re-words everything on screen: messages shown before it
// (native refusals and the page's own), the history's warnings, what this
// build does not offer (no conversion service, no updates: said as plain
// information, not as an error), the file button. Once the page speaks German, no Chinese
// is left on any tab but the names that come from disk; the native texts read
// in German with their originals a click away, and the file button opens the
// picker.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, sleep, waitFor } from '../lib/harness.mjs';


const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');
const shown = (page, sel) => page.$eval(sel, (e) => (e.hidden ? '' : e.textContent));
const CJK = /[\u4e00-\u9fff]/;

// Visible texts with Chinese in them, names from disk and the language menu
// aside.
const chineseOnScreen = (page) => page.evaluate((cjk) => {
  const re = new RegExp(cjk);
  const skip = (el) => !el || el.getClientRects().length === 0
    || el.closest('#lang-select, .exact, #folder-path, [data-name], [data-path]');
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (re.test(n.textContent) && !skip(n.parentElement)) out.push(n.textContent);
  }
  // Tooltips and accessible names too: a native text's tooltip is the whole
  // text in the page's language, never its original.
  for (const el of document.querySelectorAll('[title], [aria-label]')) {
    if (skip(el)) continue;
    for (const v of [el.title, el.getAttribute('aria-label')]) if (v && re.test(v)) out.push(v);
  }
  return out;
}, CJK.source);

export default async function (s) {
  const folder = path.join(s.dir, 'photos');
  fs.mkdirSync(folder);
  for (const n of ['a.txt', 'b.txt', '报告.txt']) fs.writeFileSync(path.join(folder, n), 'x');
  fs.mkdirSync(path.join(s.dir, 'data', 'com.brindle.trellis', 'rename-journal', 'history.sqlite3'), { recursive: true });

  s.launch();
  const page = await s.connect();
  await idle(page);
  const de = await page.evaluate(async () => (await import('./locales/de.js')).default);
  const en = await page.evaluate(async () => (await import('./locales/en.js')).default);

  // In Chinese: a native refusal, the history's warning, a message of the
  // page's own, what the build does not offer.
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder);
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr[data-name]').length === 3);
  await idle(page);
  await page.click('#select-all');
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'a/b');
  await page.click('#preview');
  await idle(page);
  assert.match(await shown(page, '#rename-message'), /^前缀/);
  await page.click('#tab-history');
  await page.waitForSelector('[data-testid="history-warning-0"]');
  await page.click('#tab-convert');
  // This build names no conversion service and carries no update key: the
  // page says so, in the muted colour of a note, and offers neither.
  await page.waitForSelector('#convert-service[data-state="none"]');
  const zh = await page.evaluate(async () => (await import('./locales/zh-CN.js')).default);
  assert.equal(await shown(page, '#convert-service'), zh.convertNoService);
  assert.equal(await page.$eval('#convert-send', (b) => b.disabled), true);
  // The page's muted grey (--muted), not its red.
  const muted = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color === 'rgb(100, 106, 115)');
  assert.equal(await muted('#convert-service'), true);
  await page.click('#settings-toggle');
  await page.waitForSelector('#updates-unavailable');
  assert.equal(await shown(page, '#updates-unavailable'), zh.updatesUnavailable);
  assert.equal(await page.$('#update-check'), null);
  assert.equal(await muted('#updates-unavailable'), true);

  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');

  assert.equal(await shown(page, '#updates-unavailable'), de.updatesUnavailable);
  await page.click('#settings-toggle');
  assert.equal(await shown(page, '#convert-service'), de.convertNoService);
  assert.equal(await page.$eval('#convert-file-button', (e) => e.textContent), 'Datei wählen…');
  assert.equal(await page.$eval('#convert-file-name', (e) => e.textContent), 'Keine Datei gewählt');
  assert.deepEqual(await chineseOnScreen(page), [], 'convert tab');
  await page.click('#tab-history');
  assert.equal(await page.$eval('[data-testid="history-warning-0"]', (e) => e.textContent),
    'Der Verlauf konnte nicht übernommen werden (die Protokolle bleiben erhalten): Die Verlaufsdatenbank konnte nicht geöffnet werden: unable to open database file');
  assert.deepEqual(await chineseOnScreen(page), [], 'history tab');
  await page.click('#tab-rename');
  assert.equal(await shown(page, '#rename-message'),
    'Präfix: enthält ein Zeichen, das in Dateinamen nicht vorkommen darf (/ \\ : * ? " < > | oder ein Steuerzeichen)');
  assert.deepEqual(await chineseOnScreen(page), [], 'rename tab');
  const tooltip = () => page.$eval('#rename-message .native', (e) => e.title);
  assert.equal(await tooltip(), await shown(page, '#rename-message'));
  await page.click('#rename-message .native');
  assert.equal(await shown(page, '#rename-message'), '前缀含路径分隔符或非法字符');
  assert.match(await tooltip(), /^Präfix: /);
  await page.click('#rename-message .native');
  assert.match(await shown(page, '#rename-message'), /^Präfix: /);

  // The page's own refusal of a rule follows a later switch as well.
  await page.select('#rule-mode', 'number');
  await page.$eval('#rule-start', (e) => { e.value = ''; });
  await page.type('#rule-start', '1.5');
  await page.click('#preview');
  assert.equal(await shown(page, '#rename-message'), 'Startnummer muss eine ganze Zahl sein');
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await shown(page, '#rename-message'), 'Start number must be a whole number');
  assert.equal(await shown(page, '#convert-service'), en.convertNoService);
  await page.click('#tab-history');
  assert.match(await page.$eval('[data-testid="history-warning-0"] .native', (e) => e.title), /^The history could not/);
  assert.deepEqual(await chineseOnScreen(page), [], 'history tab, English');
  await page.click('#tab-rename');

  // The page's file button opens the engine's file picker; the choice shows.
  await page.click('#tab-convert');
  await page.click('#convert-file-button');
  const picker = await waitFor('the file picker', async () => {
    const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', '^Open$');
    return stdout.split('\n').filter(Boolean)[0];
  });
  await s.xdotool('windowactivate', '--sync', picker);
  await sleep(300);
  await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await s.xdotool('type', '--delay', '15', path.join(folder, 'b.txt'));
  await sleep(200);
  await s.xdotool('key', 'Return');
  await page.waitForFunction(() => document.querySelector('#convert-file').files.length === 1);
  assert.equal(await page.$eval('#convert-file-name', (e) => e.textContent), 'b.txt');
  assert.equal(await page.$eval('#convert-file-button', (e) => e.textContent), 'Choose file…');
}
