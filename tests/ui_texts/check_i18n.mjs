// The page's language choice and text filling, run in node against the
// page's own modules: the system-language match, the fallbacks for damaged
// or unknown stored choices, plural forms and number formats.
//   node check_i18n.mjs <ui/web folder>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = path.resolve(process.argv[2] || 'ui/web');
const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-i18n-'));
process.on('exit', () => fs.rmSync(copy, { recursive: true, force: true }));
for (const dir of ['js', 'locales']) fs.cpSync(path.join(web, dir), path.join(copy, dir), { recursive: true });
fs.writeFileSync(path.join(copy, 'package.json'), '{"type":"module"}');

// Just enough of a browser page for the module.
class MemoryStorage {
  constructor(items = {}, { broken = false } = {}) { this.items = { ...items }; this.broken = broken; }
  getItem(k) { if (this.broken) throw new Error('storage off'); return k in this.items ? this.items[k] : null; }
  setItem(k, v) { if (this.broken) throw new Error('storage off'); this.items[k] = String(v); }
}
globalThis.document = { documentElement: { lang: 'zh-CN' }, querySelectorAll: () => [] };
let loads = 0;
async function fresh({ storage = new MemoryStorage(), languages = [] } = {}) {
  globalThis.window = { localStorage: storage };
  Object.defineProperty(globalThis, 'navigator', { value: { languages, language: languages[0] }, configurable: true });
  return import(`${pathToFileURL(path.join(copy, 'js', 'i18n.js')).href}?${++loads}`);
}

const i18n = await fresh();
for (const [tag, want] of [
  ['de-AT', 'de'], ['pt-BR', 'pt'], ['zh-TW', 'zh-CN'], ['zh', 'zh-CN'], ['zh-Hans-CN', 'zh-CN'], ['EN-us', 'en'],
  ['fr_CA', 'fr'], ['it', 'it'], ['es-419', 'es'], ['nl-NL', null], ['', null], [undefined, null], [42, null],
]) assert.equal(i18n.matchLang(tag), want, `matchLang(${tag})`);

const cases = [
  { what: 'nothing stored, first known system language', languages: ['nl-NL', 'pt-BR', 'de'], want: 'pt' },
  { what: 'no known system language', languages: ['nl', 'ja-JP'], want: 'zh-CN' },
  { what: 'no system language at all', languages: [], want: 'zh-CN' },
  { what: 'stored choice wins', stored: { 'brindle.lang': '"it"' }, languages: ['de'], want: 'it' },
  { what: 'unknown stored code', stored: { 'brindle.lang': '"pt-BR"' }, languages: ['de'], want: 'de' },
  { what: 'damaged stored value', stored: { 'brindle.lang': '{"la' }, languages: ['fr-FR'], want: 'fr' },
  { what: 'stored value of another type', stored: { 'brindle.lang': '["de"]' }, languages: [], want: 'zh-CN' },
  { what: 'storage refuses access', broken: true, languages: ['es'], want: 'es' },
];
for (const c of cases) {
  const m = await fresh({ storage: new MemoryStorage(c.stored, { broken: c.broken }), languages: c.languages });
  assert.equal(m.initialLang(), c.want, c.what);
}

// A language found from the system is not remembered; a choice is.
{
  const storage = new MemoryStorage();
  const m = await fresh({ storage, languages: ['de'] });
  await m.setLang(m.initialLang(), { remember: false });
  assert.equal(storage.getItem('brindle.lang'), null);
  await m.setLang('fr');
  assert.equal(storage.getItem('brindle.lang'), '"fr"');
  assert.equal(globalThis.document.documentElement.lang, 'fr');
  await m.setLang('xx');
  assert.equal(m.currentLang(), 'fr', 'an unknown code changes nothing');
}

// Languages other than the default are fetched when first asked for; of
// switches that overlap, the last one asked for wins, whichever text arrives
// first, and a language already there switches at once.
{
  const m = await fresh();
  await Promise.all([m.setLang('de'), m.setLang('it')]);
  assert.equal(m.currentLang(), 'it');
  const pending = m.setLang('fr');
  m.setLang('de');
  assert.equal(m.currentLang(), 'de', 'a fetched language switches on return');
  await pending;
  assert.equal(m.currentLang(), 'de', 'a text arriving late does not switch back');
  await Promise.all([m.setLang('es'), m.setLang('zh-CN')]);
  assert.equal(m.currentLang(), 'zh-CN');
  assert.equal(m.t('chainItem', 3), '第 3 条');
}

// Plural forms by {0}, numbers in the language's format, Chinese without forms.
{
  const m = await fresh();
  const nb = (s) => s.replace(/[\u00a0\u202f]/g, ' ');
  const expect = [
    ['de', ['fileCount', 1, 1], '1 von 1 Datei ausgewählt'],
    ['de', ['fileCount', 2000, 3], '3 von 2.000 Dateien ausgewählt'],
    ['en', ['fileCount', 1, 0], '0 of 1 file selected'],
    ['en', ['unlisted', 12], '12 more files have names that cannot be shown and are not listed'],
    ['fr', ['planSummary', 1, 1, 0, 0], '1 élément — prêts : 1, inchangés : 0, en conflit : 0'],
    ['fr', ['truncated', 2000, 2345], 'Seuls les 2 000 premiers fichiers sont affichés (2 345 fichiers dans le dossier)'],
    ['zh-CN', ['fileCount', 1, 1], '已选 1 / 共 1 个文件'],
    ['pt', ['chainItem', 3], 'Regra 3'],
    ['it', ['noSuchText'], 'noSuchText'],
    ['es', ['selectFile', 'a{1}.txt'], 'Seleccionar a{1}.txt'],
  ];
  for (const [lang, args, want] of expect) {
    await m.setLang(lang);
    assert.equal(nb(m.t(...args)), want, `${lang} ${args[0]}`);
  }
}
// Sizes: powers of 1000 under the names of powers of 1000, in the language's format.
{
  const dom = await import(pathToFileURL(path.join(copy, 'js', 'dom.js')).href);
  const m = await import(pathToFileURL(path.join(copy, 'js', 'i18n.js')).href);
  const nb = (s) => s.replace(/[\u00a0\u202f]/g, ' ');
  const expect = [
    ['en', 999, '999 bytes'], ['en', 1000, '1.00 kB'], ['de', 2000, '2,00 kB'],
    ['de', 26_214_400, '26,2 MB'], ['fr', 1_500_000_000, '1,50 Go'],
  ];
  for (const [lang, bytes, want] of expect) {
    await m.setLang(lang);
    assert.equal(nb(dom.formatSize(bytes)), want, `${lang} ${bytes}`);
  }
}
console.log('i18n: ok');
