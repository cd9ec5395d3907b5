// Looks up the page's own texts. Texts that come from the native side (errors,
// conflict reasons, warnings) are never looked up here.
//
// A text is a string with {0}, {1}, ... placeholders, or, where a count decides
// the wording, an object of plural forms keyed by the Intl.PluralRules category
// ("one", "other", ...) of argument {0}. Numbers passed as arguments are
// written in the language's own format.
import zhCN from '../locales/zh-CN.js';
import en from '../locales/en.js';
import de from '../locales/de.js';
import fr from '../locales/fr.js';
import es from '../locales/es.js';
import it from '../locales/it.js';
import pt from '../locales/pt.js';
import { loadSetting, saveSetting } from './settings.js';

const TEXTS = { 'zh-CN': zhCN, en, de, fr, es, it, pt };

export const DEFAULT_LANG = 'zh-CN';
export const LANGS = Object.keys(TEXTS);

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
let number = new Intl.NumberFormat(lang);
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

// The stored choice, else the first of the system's languages that the page
// speaks, else the default.
export function initialLang() {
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
  return typeof value === 'number' ? number.format(value) : String(value);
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
export function applyStaticTexts(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of root.querySelectorAll('[data-i18n-label]')) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
  for (const node of root.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
}

// Switches the page's texts and, unless told not to, remembers the choice; an
// unknown code changes nothing. A language found from the system is not
// remembered, so the page follows the system until the user picks one.
export function setLang(next, { remember = true } = {}) {
  if (!TEXTS[next]) return;
  if (remember) saveSetting('lang', next);
  if (next === lang) return;
  lang = next;
  plural = new Intl.PluralRules(lang);
  number = new Intl.NumberFormat(lang);
  document.documentElement.lang = next;
  applyStaticTexts();
  renderBound();
  for (const fn of listeners) fn();
}

export function onLangChange(fn) {
  listeners.add(fn);
}
