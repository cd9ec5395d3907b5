// DOM building without HTML strings: every name that comes from disk or from the
// native side is set as text, never parsed as markup.

import { currentLang, formatDateTime, formatNumber } from './i18n.js';

export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'testid') node.dataset.testid = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && !key.startsWith('aria')) node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  appendChildren(node, children);
  return node;
}

function appendChildren(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
}

export function byId(id) {
  return document.getElementById(id);
}

export function replaceChildren(node, ...children) {
  node.replaceChildren();
  appendChildren(node, children);
}

const SIZE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

// Binary multiples, written with the language's own number format and unit
// abbreviations (1,5 ko in French, 1.5 kB in English). Plain bytes are written out,
// since only the long form follows the plural rules (1 byte, 1,003 bytes).
export function formatSize(bytes) {
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : 1;
  return formatNumber(value, {
    style: 'unit', unit: SIZE_UNITS[unit], unitDisplay: unit === 0 ? 'long' : 'short',
    minimumFractionDigits: digits, maximumFractionDigits: digits,
  });
}

// 0 stands for "before 1970 or unknown" in every record the native side sends.
export function formatTime(ms) {
  if (!ms) return '—';
  return formatDateTime(Number(ms));
}

// Date formats of the current language, made once per language and style: tables
// format a time per row and redraw rows while scrolling.
const dateFormats = new Map();

function dateFormat(style) {
  const key = `${currentLang()} ${JSON.stringify(style)}`;
  if (!dateFormats.has(key)) dateFormats.set(key, new Intl.DateTimeFormat(currentLang(), style));
  return dateFormats.get(key);
}

// A file's time in a table column: to the minute, in the language's short form, so
// that it fits the column in every language; formatTime gives the full one.
export function formatShortTime(ms) {
  if (!ms) return '—';
  return dateFormat({ dateStyle: 'short', timeStyle: 'short' }).format(new Date(Number(ms)));
}

// A moment as a person reads it in a list: the day and the time of day apart, each
// in the language's own form.
export function formatDayAndTime(ms) {
  if (!ms) return { day: '—', time: '' };
  const when = new Date(Number(ms));
  return { day: dateFormat({ dateStyle: 'medium' }).format(when), time: dateFormat({ timeStyle: 'medium' }).format(when) };
}

// One message line per view. A native text the page knows is said in the page's
// language (the original a click away); any other is shown exactly as given. A
// page's own message is passed as pageText(key, ...values), so that it is said
// again in the new language after a switch, like the native ones.
let messageText = (text) => document.createTextNode(String(text));

export function setMessageText(fn) {
  messageText = fn;
}

export function showMessage(node, kind, text) {
  node.replaceChildren(messageText(text));
  node.dataset.kind = kind;
  node.hidden = false;
}

export function clearMessage(node) {
  node.textContent = '';
  delete node.dataset.kind;
  node.hidden = true;
}

// A name as it is on disk: spaces kept (white-space: pre on .exact), and doubled,
// leading or trailing spaces marked so that they can be seen. Its direction is
// its own (dir="auto" isolates it), so right-to-left characters or controls in
// a name never reorder the text around it. With `cut`, the name stays on one
// line, ends in "…" where its column is too narrow, and the tooltip has it whole.
export function exactName(name, { cut = false } = {}) {
  const text = String(name ?? '');
  const span = h('span', { class: cut ? 'exact cut' : 'exact', dir: 'auto', text });
  if (cut) span.title = text;
  if (/^ | $| {2}/.test(text)) {
    span.classList.add('spaced');
    span.title = text.replace(/ /g, '\u2423');
  }
  return span;
}

// A folder path that breaks over lines only after a "/", never inside a name;
// a name too long for the line ends in "…", and the tooltip has the whole path.
// Isolated in direction like a name.
export function pathText(path, props = {}) {
  const text = String(path ?? '');
  const node = h('span', { ...props, class: `path ${props.class || ''}`.trim(), dir: 'auto', title: text });
  const parts = text.split(/(?<=\/)/);
  parts.forEach((part, i) => {
    node.append(h('span', { class: 'seg', text: part }));
    if (i < parts.length - 1) node.append(document.createElement('wbr'));
  });
  return node;
}
