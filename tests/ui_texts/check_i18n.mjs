// The page's language choice and text filling, run in node against the
// page's own modules: the system-language match, the fallbacks for damaged
// or unknown stored choices, a switch waiting for its choice to be kept,
// plural forms and number formats.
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
  { what: 'the kept choice wins', kept: 'pt', stored: { 'brindle.lang': '"it"' }, languages: ['de'], want: 'pt' },
  { what: 'no kept choice', kept: null, stored: { 'brindle.lang': '"it"' }, languages: ['de'], want: 'it' },
  { what: 'unknown kept code', kept: 'pt-BR', languages: ['de'], want: 'de' },
];
for (const c of cases) {
  const m = await fresh({ storage: new MemoryStorage(c.stored, { broken: c.broken }), languages: c.languages });
  assert.equal(m.initialLang(c.kept), c.want, c.what);
}

// A choice is shown only once its keep has settled, and of quick choices the
// last one asked for is shown, whichever keep settles first. Nothing goes to
// localStorage, and a language found from the system is not kept.
{
  const storage = new MemoryStorage();
  const m = await fresh({ storage, languages: ['de'] });
  const asked = [];
  const settle = new Map();
  const keep = (code) => new Promise((resolve) => { asked.push(code); settle.set(code, resolve); });
  await m.setLang(m.initialLang());
  assert.equal(m.currentLang(), 'de');
  const fr = m.setLang('fr', { keep });
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(m.currentLang(), 'de', 'not shown before it is kept');
  const es = m.setLang('es', { keep });
  settle.get('es')();
  await es;
  assert.equal(m.currentLang(), 'es');
  settle.get('fr')();
  await fr;
  assert.equal(m.currentLang(), 'es', 'an earlier keep settling late does not switch back');
  assert.deepEqual(asked, ['fr', 'es']);
  assert.equal(globalThis.document.documentElement.lang, 'es');
  assert.equal(storage.getItem('brindle.lang'), null);
  await m.setLang('xx', { keep });
  assert.equal(m.currentLang(), 'es', 'an unknown code changes nothing');
  assert.deepEqual(asked, ['fr', 'es'], 'and is not kept');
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
    ['fr', ['fileCount', 5, 1], 'Fichiers sélectionnés : 1 sur 5'],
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
  // Every count of a text takes its own plural form: the preview's summary
  // counts its conflicts by their own text, as the page puts it together.
  const summary = [
    ['de', [5, 4, 0, 1], '5 Einträge: 4 bereit, 0 unverändert, 1 Konflikt'],
    ['de', [1, 0, 0, 1], '1 Eintrag: 0 bereit, 0 unverändert, 1 Konflikt'],
    ['en', [3, 1, 0, 2], '3 items: 1 ready, 0 unchanged, 2 conflicts'],
    ['en', [3, 2, 0, 1], '3 items: 2 ready, 0 unchanged, 1 conflict'],
    ['fr', [1, 1, 0, 0], '1 élément — prêts : 1, inchangés : 0, en conflit : 0'],
  ];
  // The count a text begins with decides its form.
  const partly = [
    ['fr', ['historyPartlyUndone', 1, 5], '1 sur 5 rétabli'],
    ['es', ['historyPartlyUndone', 2, 5], '2 de 5 deshechos'],
    ['it', ['historyPartlyUndone', 1, 12000], '1 di 12.000 ripristinato'],
  ];
  for (const [lang, args, want] of partly) {
    await m.setLang(lang);
    assert.equal(nb(m.t(...args)), want, `${lang} ${args[0]}`);
  }
  for (const [lang, [total, ready, unchanged, conflict], want] of summary) {
    await m.setLang(lang);
    assert.equal(nb(m.t('planSummary', total, ready, unchanged, m.t('planConflicts', conflict))), want, `${lang} planSummary`);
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
  // A size beside a limit: never written alike when they differ.
  const pairs = [
    ['de', [26_214_401, 26_214_400], ['26.214.401 Byte', '26.214.400 Byte']],
    ['en', [300_000_000, 26_214_400], ['300.0 MB', '26.2 MB']],
    ['fr', [26_214_400, 26_214_400], ['26,2 Mo', '26,2 Mo']],
  ];
  for (const [lang, [a, b], want] of pairs) {
    await m.setLang(lang);
    assert.deepEqual(dom.formatSizes(a, b).map(nb), want, `${lang} ${a} beside ${b}`);
  }
}
console.log('i18n: ok');
