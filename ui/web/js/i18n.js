// Looks up the page's own texts. Texts that come from the native side (errors,
// conflict reasons, warnings) are never looked up here.
//
// A text is a string with {0}, {1}, ... placeholders, or, where a count decides
// the wording, an object of plural forms keyed by the Intl.PluralRules category
// ("one", "other", ...) of argument {0}. Numbers passed as arguments are
// written in the language's own format.
import zhCN from '../locales/zh-CN.js';
import { loadSetting } from './settings.js';

// The default language comes with the page; every other one is fetched the
// first time it is asked for, and kept.
const TEXTS = { 'zh-CN': zhCN };
const LOADERS = {
  en: () => import('../locales/en.js'),
  de: () => import('../locales/de.js'),
  fr: () => import('../locales/fr.js'),
  es: () => import('../locales/es.js'),
  it: () => import('../locales/it.js'),
  pt: () => import('../locales/pt.js'),
};

export const DEFAULT_LANG = 'zh-CN';
export const LANGS = [DEFAULT_LANG, ...Object.keys(LOADERS)];

// Each language named in itself, for the language menu.
export const LANG_NAMES = {
  'zh-CN': '简体中文',
  en: 'English',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
  it: 'Italiano',
  pt: 'Português',
};

let lang = DEFAULT_LANG;
let plural = new Intl.PluralRules(lang);
// Made when first needed: the first number format of a run is slow to build.
let number = null;
const listeners = new Set();

export function currentLang() {
  return lang;
}

// The supported language for a BCP 47 tag, matched by its primary subtag
// (de-AT is de, pt-BR is pt, any zh is zh-CN); null when none fits.
export function matchLang(tag) {
  if (typeof tag !== 'string') return null;
  const primary = tag.trim().split(/[-_]/)[0].toLowerCase();
  if (primary === 'zh') return 'zh-CN';
  return LANGS.includes(primary) ? primary : null;
}

// The kept choice (`kept`, from the native side), else one that an earlier
// version left in localStorage, else the first of the system's languages that
// the page speaks, else the default.
export function initialLang(kept) {
  if (LANGS.includes(kept)) return kept;
  const stored = loadSetting('lang', (v) => LANGS.includes(v), null);
  if (stored) return stored;
  const wanted = Array.isArray(navigator.languages) && navigator.languages.length > 0
    ? navigator.languages : [navigator.language];
  for (const tag of wanted) {
    const found = matchLang(tag);
    if (found) return found;
  }
  return DEFAULT_LANG;
}

function formatArg(value) {
  if (typeof value !== 'number') return String(value);
  number ??= new Intl.NumberFormat(lang);
  return number.format(value);
}

function lookup(table, key) {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// t('fileCount', 10, 3) fills {0}, {1}, ... in order. An argument may itself be
// a page text (pageText), worded in the same language.
export function t(key, ...args) {
  let text = lookup(TEXTS[lang], key) ?? lookup(TEXTS[DEFAULT_LANG], key) ?? key;
  if (typeof text === 'object') {
    const n = typeof args[0] === 'number' ? args[0] : Number(args[0]);
    text = text[plural.select(Number.isFinite(n) ? n : 0)] ?? text.other;
  }
  return text.replace(/\{(\d+)\}/g, (whole, i) => (i < args.length ? formatArg(args[i]) : whole));
}

// A page text kept as its key and values rather than as words, for what must
// be said again after a switch of language (a message shown until the next
// one). String(text) words it in the current language.
export class PageText {
  constructor(key, args) {
    this.key = key;
    this.args = args;
  }

  toString() {
    return t(this.key, ...this.args);
  }
}

export function pageText(key, ...args) {
  return new PageText(key, args);
}

// Nodes that word themselves again on every switch: `render(node)` runs now
// and after each switch, for as long as the node lives (shown or not).
const bound = new Set();
const renderers = new WeakMap();
const forget = new FinalizationRegistry((ref) => bound.delete(ref));

export function bindText(node, render) {
  renderers.set(node, render);
  const ref = new WeakRef(node);
  bound.add(ref);
  forget.register(node, ref);
  render(node);
  return node;
}

function renderBound() {
  for (const ref of bound) {
    const node = ref.deref();
    if (node) renderers.get(node)(node);
    else bound.delete(ref);
  }
}

export function formatNumber(value, options) {
  return new Intl.NumberFormat(lang, options).format(value);
}

export function formatDateTime(ms) {
  return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'medium' }).format(new Date(ms));
}

// Static markup names its texts with data-i18n (text content) and
// data-i18n-label / data-i18n-title (aria-label / title attributes).
function applyStaticTexts(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of root.querySelectorAll('[data-i18n-label]')) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
  for (const node of root.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
}

let wanted = lang;

function switchTo(next) {
  if (next !== wanted || next === lang) return;
  lang = next;
  plural = new Intl.PluralRules(lang);
  number = null;
  document.documentElement.lang = next;
  applyStaticTexts();
  renderBound();
  for (const fn of listeners) fn();
}

// Switches the page's texts; an unknown code changes nothing. With `keep`
// (code => promise), the switch waits until keep(next) has settled: a choice
// is kept before the page shows it. A language found from the system is not
// kept, so the page follows the system until the user picks one. The switch
// is done on return when there is nothing to wait for, else once there is not
// (the promise settles then); of overlapping switches the last one asked for
// wins.
export function setLang(next, { keep = null } = {}) {
  if (!LANGS.includes(next)) return Promise.resolve();
  wanted = next;
  const waits = [];
  if (keep) waits.push(keep(next));
  if (!TEXTS[next]) waits.push(LOADERS[next]().then((m) => { TEXTS[next] = m.default; }));
  if (waits.length === 0) {
    switchTo(next);
    return Promise.resolve();
  }
  return Promise.all(waits).then(() => switchTo(next));
}

export function onLangChange(fn) {
  listeners.add(fn);
}
