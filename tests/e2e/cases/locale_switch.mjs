// The language menu switches the page and the program's own texts (window
// title, tray menu read from the real menu, folder dialog title, and the
// dialog's own labels and buttons, read over the accessibility bus) together;
// the choice, the last rule and a dragged column width come back after a
// restart, and damaged stored settings fall back to the defaults.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { exitOf, run, sleep, waitFor } from '../lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export const options = { a11y: true };

const pageTexts = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  menu: document.querySelector('#lang-select').value,
  menuLabel: document.querySelector('#lang-select').getAttribute('aria-label'),
  tab: document.querySelector('#tab-rename').textContent,
  pick: document.querySelector('#pick-folder').textContent,
  files: document.querySelector('#file-empty').textContent,
  plan: document.querySelector('#plan-summary').textContent,
}));

// The labels and buttons that the toolkit draws in the dialog titled `title`.
async function dialogTexts(s, title) {
  const { stdout, stderr } = await run('/usr/bin/python3', [path.join(here, '..', 'lib', 'dialog_texts.py'), title, '15'],
    s.env, 20000);
  const texts = JSON.parse(stdout.trim() || 'null');
  assert.ok(Array.isArray(texts), `no dialog titled ${title} on the accessibility bus: ${stderr}`);
  return texts;
}

// Opens the folder dialog from the page, finds it by its title, checks that
// the toolkit's own texts in it include `labels`, and cancels it.
async function folderDialogTitled(s, page, title, labels) {
  await page.waitForSelector('#pick-folder:not([disabled])');
  await page.click('#pick-folder');
  // The name search takes some titles only in part (letters outside Latin-1
  // in one, a word in the other), so both searches are asked and a window
  // counts when it matches the whole title either way.
  const dialog = await waitFor(`a folder dialog titled ${title}`, async () => {
    const ids = async (pattern) => (await s.xdotool('search', '--onlyvisible', '--name', pattern)).stdout
      .split('\n').filter(Boolean);
    const whole = await ids(title);
    for (const id of [...whole, ...await ids(title.split(' ')[0])]) {
      if (whole.includes(id) || (await s.xdotool('getwindowname', id)).stdout.replace(/\n$/, '') === title) return id;
    }
    return null;
  });
  const texts = await dialogTexts(s, title);
  for (const label of labels) assert.ok(texts.includes(label), `${label} in ${JSON.stringify(texts)}`);
  await s.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  await s.xdotool('key', 'Escape');
  await page.waitForSelector('#pick-folder:not([disabled])');
}

const GERMAN_DIALOG = ['Suchen in:', 'Verzeichnis:', 'Abbrechen'];
const CHINESE_DIALOG = ['查找范围：', '目录：', '取消'];

const columnWidth = (page) => page.$eval('#file-table thead th:nth-child(2)', (th) => Math.round(th.getBoundingClientRect().width));

export default async function (s) {
  let app = s.launch();
  let page = await s.connect();
  await page.waitForFunction(() => document.querySelector('#lang-select').options.length === 7);
  assert.equal((await pageTexts(page)).menu, 'zh-CN');
  assert.deepEqual(await s.trayMenuEntries(), ['显示主窗口', '-', '退出 Brindle']);

  const applied = await page.evaluate(() => {
    window.__applied = [];
    return window.brindle.listen('native-locale-applied', (e) => window.__applied.push(e.payload)).then(() => true);
  });
  assert.ok(applied);
  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => window.__applied.includes('de'));
  assert.deepEqual(await pageTexts(page), {
    lang: 'de',
    menu: 'de',
    menuLabel: 'Sprache',
    tab: 'Umbenennen',
    pick: 'Ordner wählen…',
    files: 'Wählen Sie einen Ordner, dessen Dateien Sie umbenennen möchten',
    plan: 'Wählen Sie Dateien aus, legen Sie eine Regel fest und klicken Sie auf „Vorschau“.',
  });
  assert.deepEqual(await s.invoke('plugin:window|title', { label: 'main' }), { ok: true, value: 'Brindle' });
  await s.mainWindowId();  // the X window carries the title too
  assert.deepEqual(await s.trayMenuEntries(), ['Hauptfenster anzeigen', '-', 'Brindle beenden']);
  await folderDialogTitled(s, page, 'Ordner zum Umbenennen wählen', GERMAN_DIALOG);

  // A rule and a column width to find again.
  await page.select('#rule-mode', 'replace');
  await page.type('#rule-find', 'IMG_');
  const grip = await page.$('#file-table thead th:nth-child(2) .col-grip');
  const box = await grip.boundingBox();
  const before = await columnWidth(page);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const dragged = await columnWidth(page);
  assert.ok(dragged > before + 60, `the column grew: ${before} -> ${dragged}`);

  // Restart: an orderly quit, then a new start on the same data folders.
  await s.browser.disconnect();
  s.browser = null;
  app.kill('SIGTERM');
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  app = s.launch([], 'brindle-2.log');
  page = await s.connect();
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal((await pageTexts(page)).tab, 'Umbenennen');
  assert.equal(await page.$eval('#rule-mode', (e) => e.value), 'replace');
  assert.equal(await page.$eval('#rule-find', (e) => e.value), 'IMG_');
  assert.equal(await columnWidth(page), dragged);
  // The page told the new process its language.
  assert.deepEqual(await s.trayMenuEntries(), ['Hauptfenster anzeigen', '-', 'Brindle beenden']);
  await folderDialogTitled(s, page, 'Ordner zum Umbenennen wählen', GERMAN_DIALOG);

  // Damaged or unknown stored values: the defaults, and a page that works.
  await page.evaluate(() => {
    localStorage.setItem('brindle.lang', '"pt-BR"');
    localStorage.setItem('brindle.rule', '{"top":');
    localStorage.setItem('brindle.columns', '{"file-table":[-3,"wide"]}');
  });
  await page.reload();
  await page.waitForFunction(() => !!window.brindle && document.querySelector('#lang-select').options.length === 7);
  const texts = await pageTexts(page);
  assert.equal(texts.menu, 'zh-CN');
  assert.equal(texts.tab, '重命名');
  assert.equal(await page.$eval('#rule-mode', (e) => e.value), 'affix');
  assert.deepEqual(await s.trayMenuEntries(), ['显示主窗口', '-', '退出 Brindle']);
  await folderDialogTitled(s, page, '选择要重命名的目录', CHINESE_DIALOG);
}
