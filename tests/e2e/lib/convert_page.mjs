// What the conversion cases share: the test-only program pointed at a local
// conversion service, files put into the page's file input, the page's own
// texts to compare with, and the save dialogs answered as a person would.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, testingBin, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const locales = path.join(here, '..', '..', '..', 'ui', 'web', 'locales');

// The save dialogs' titles, in the page's language.
export const SAVE_TITLE = { 'zh-CN': '保存文件', en: 'Save file', de: 'Datei speichern' };
export const FOLDER_TITLE = { 'zh-CN': '选择保存文件夹', en: 'Choose save folder', de: 'Speicherordner wählen' };

// Starts the test-only twin against `service` and opens the conversion tab.
export async function openConvertTab(s, service) {
  const bin = testingBin();
  s.env.BRINDLE_SERVICE_ORIGIN = service.origin;
  s.env.BRINDLE_SERVICE_CA_FILE = service.caFile;
  s.launch([], 'brindle.log', bin);
  const page = await s.connect();
  await page.click('#tab-convert');
  return page;
}

// The page's texts of `lang`, filled as the page fills them (arguments given
// as strings, so no number formatting is involved; plural forms are chosen by
// the first). The language files are modules read from their text, as the
// page-text checks read them.
export async function pageTexts(lang = 'zh-CN') {
  const source = fs.readFileSync(path.join(locales, `${lang}.js`), 'utf8');
  const texts = (await import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`)).default;
  const plural = new Intl.PluralRules(lang);
  return (key, ...args) => {
    let text = texts[key];
    if (text && typeof text === 'object') text = text[plural.select(Number(args[0]))] ?? text.other;
    assert.equal(typeof text, 'string', `no text ${key}`);
    return text.replace(/\{(\d+)\}/g, (whole, i) => (i < args.length ? String(args[i]) : whole));
  };
}

// A file of `bytes` as the file input holds it after a pick (kept in memory).
export async function pickBytes(page, name, bytes, type = 'application/octet-stream') {
  await page.evaluate((n, b, ty) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], n, { type: ty }));
    const el = document.querySelector('#convert-file');
    el.files = dt.files;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, name, [...bytes], type);
}

// A file on disk picked into the file input: the page sees it as a file
// chosen in the file dialog, read from disk only when the page reads it.
export async function pickPath(page, file) {
  const input = await page.$('#convert-file');
  await input.uploadFile(file);
  await page.waitForFunction((n) => document.querySelector('#convert-file').files[0]?.name === n, {}, path.basename(file));
}

// Converts the picked file with `tool` and waits for result row `row`.
export async function convertPicked(page, tool, row) {
  await page.select('#convert-tool', tool);
  await page.click('#convert-send');
  await page.waitForSelector(`[data-testid="convert-row-${row}"]`);
}

async function visibleWindows(s, title) {
  const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', `^${title}$`);
  return stdout.split('\n').filter(Boolean);
}

// The save dialogs titled in `lang` that are open.
export function saveDialogs(s, lang = 'zh-CN') {
  return visibleWindows(s, SAVE_TITLE[lang]);
}

// The save dialog titled in `lang` that is open (other than `not`).
export async function findSaveDialog(s, { not = null, lang = 'zh-CN' } = {}) {
  return waitFor('the save dialog', async () => (await saveDialogs(s, lang)).find((id) => id !== not));
}

// Types into the save dialog `dialog` (titled in `lang`) and accepts it:
// `text` replaces the proposed name; null accepts the dialog as it was
// offered, folder and name. Should the dialog ask whether to replace an
// existing file, the answer is yes: the page must then cope with the
// writer's refusal.
export async function answerSaveDialog(s, dialog, text, { lang = 'zh-CN' } = {}) {
  await s.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  if (text !== null) {
    await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
    await s.xdotool('type', '--delay', '15', text);
  }
  await sleep(200);
  await s.xdotool('key', 'Return');
  await waitFor('the save dialog to close', async () => {
    const open = await saveDialogs(s, lang);
    if (!open.includes(dialog)) return true;
    const question = open.find((id) => id !== dialog);
    if (question) {
      await s.xdotool('windowactivate', '--sync', question);
      await s.xdotool('key', '--clearmodifiers', 'alt+y');
      await sleep(300);
    }
    return false;
  }, { interval: 200 });
}

// The save-status lines: { saved: [{ name, path }], failed: [{ name, error, text }] }.
export function saveStatus(page) {
  return page.evaluate(() => ({
    saved: [...document.querySelectorAll('#convert-saved li')].map((li) => ({ name: li.dataset.name, path: li.dataset.path })),
    failed: [...document.querySelectorAll('#convert-failed li')].map((li) => ({ name: li.dataset.name, error: li.dataset.error, text: li.textContent })),
  }));
}
