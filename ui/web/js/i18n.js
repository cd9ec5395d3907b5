// Looks up the page's own texts. Texts that come from the native side (errors,
// conflict reasons, warnings) are never looked up here.
import zhCN from '../locales/zh-CN.js';
import en from '../locales/en.js';

const TEXTS = {
  'zh-CN': zhCN,
  en,
};

export const LANGS = Object.keys(TEXTS);

let lang = 'zh-CN';
const listeners = new Set();

export function currentLang() {
  return lang;
}

// t('fileCount', 3, 10) fills {0}, {1}, ... in order.
export function t(key, ...args) {
  const text = TEXTS[lang][key] ?? TEXTS['zh-CN'][key] ?? key;
  return text.replace(/\{(\d+)\}/g, (whole, i) => (i < args.length ? String(args[i]) : whole));
}

// Static markup names its texts with data-i18n (text content) and
// data-i18n-label / data-i18n-title (aria-label / title attributes).
export function applyStaticTexts(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of root.querySelectorAll('[data-i18n-label]')) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
  for (const node of root.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
}

export function setLang(next) {
  if (!TEXTS[next] || next === lang) return;
  lang = next;
  document.documentElement.lang = next;
  applyStaticTexts();
  for (const fn of listeners) fn();
}

export function onLangChange(fn) {
  listeners.add(fn);
}
