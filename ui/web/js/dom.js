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
  // Decimal steps: the unit names (kB, MB, …) are those of powers of 1000.
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : 1;
  return formatNumber(value, {
    style: 'unit', unit: SIZE_UNITS[unit], unitDisplay: unit === 0 ? 'long' : 'short',
    minimumFractionDigits: digits, maximumFractionDigits: digits,
  });
}

// Two sizes said side by side (a file's and a limit's): two that differ are
// never written alike; where the short form would round them together, both
// are given in bytes.
export function formatSizes(a, b) {
  const pair = [formatSize(a), formatSize(b)];
  if (Number(a) === Number(b) || pair[0] !== pair[1]) return pair;
  const bytes = (v) => formatNumber(Number(v), { style: 'unit', unit: 'byte', unitDisplay: 'long' });
  return [bytes(a), bytes(b)];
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
let messageText = (text) => h('span', {}, markedText(text));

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

// Characters that take no space but change the order in which the text around
// them is drawn. Drawn as they are, "holiday\u202Egpj.exe" reads as
// "holidayexe.jpg", and no isolation of the whole name stops that, so each is
// shown as a mark in its place instead: the name then reads in the order its
// characters are stored in. Tooltips name each by its Unicode name.
const HIDDEN_CHARS = new Map([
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
const HIDDEN_CHAR = new RegExp(`[${[...HIDDEN_CHARS.keys()].join('')}]`, 'g');
const HAS_HIDDEN_CHAR = new RegExp(HIDDEN_CHAR.source);

const markText = (c) => `\u2039${HIDDEN_CHARS.get(c)[0]}\u203A`;
const markName = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${HIDDEN_CHARS.get(c)[1]}`;

// A text for a place that holds no markup (a tooltip, a label): each hidden
// character replaced by its mark's text, and the marks named on lines of their
// own, so that a mark cannot be taken for the same letters typed in a name.
// With `spaces`, each space of the text itself shows as "\u2423".
export function plainText(value, { spaces = false } = {}) {
  const text = String(value ?? '');
  const shown = text.replace(HIDDEN_CHAR, markText);
  const found = [...new Set(text.match(HIDDEN_CHAR) || [])];
  return [spaces ? shown.replace(/ /g, '\u2423') : shown, ...found.map((c) => `${markText(c)} ${markName(c)}`)].join('\n');
}

// The text as nodes: plain runs as text, each hidden character as a mark whose
// own tooltip names it. The result never holds one of the hidden characters.
export function markedText(value) {
  const text = String(value ?? '');
  const nodes = [];
  let last = 0;
  for (const m of text.matchAll(HIDDEN_CHAR)) {
    if (m.index > last) nodes.push(document.createTextNode(text.slice(last, m.index)));
    nodes.push(h('span', { class: 'hidden-char', dir: 'ltr', title: markName(m[0]), text: markText(m[0]) }));
    last = m.index + 1;
  }
  if (last < text.length || !nodes.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

// Where a name may break over lines: after "_", "-", "." and a space, the
// places its words end; a name too long for its column breaks there before
// it breaks inside a word (overflow-wrap). The breaks are <wbr> elements, so
// the name's text stays exactly the name.
const NAME_BREAK = /(?<=[_\-. ])(?=.)/u;

function breakableText(text) {
  const nodes = [];
  for (const node of markedText(text)) {
    if (node.nodeType !== Node.TEXT_NODE) {
      nodes.push(node);
      continue;
    }
    node.data.split(NAME_BREAK).forEach((part, i) => {
      if (i > 0) nodes.push(document.createElement('wbr'));
      nodes.push(document.createTextNode(part));
    });
  }
  return nodes;
}

// A page text whose values are names or paths: each value is put in as the
// node given (exactName, pathText), or as marked text, never spliced into the
// words as raw text. Only {n} holes are filled, as t() does.
export function sentence(text, ...values) {
  const span = h('span');
  const parts = String(text).split(/\{(\d+)\}/);
  parts.forEach((part, i) => {
    if (i % 2 === 0) { if (part) span.append(part); return; }
    const value = values[Number(part)];
    if (value === undefined) span.append(`{${part}}`);
    else if (value instanceof Node) span.append(value);
    else span.append(...markedText(value));
  });
  return span;
}

// A name as it is on disk: spaces kept (white-space: pre on .exact), and doubled,
// leading or trailing spaces marked so that they can be seen; hidden characters
// shown as marks (markedText). Its direction is its own (dir="auto" isolates it),
// so right-to-left characters in a name never reorder the text around it. With
// `cut`, the name stays on one line, ends in "…" where its column is too narrow,
// and the tooltip has it whole.
export function exactName(name, { cut = false } = {}) {
  const text = String(name ?? '');
  const span = h('span', { class: cut ? 'exact cut' : 'exact', dir: 'auto' }, cut ? markedText(text) : breakableText(text));
  if (cut || HAS_HIDDEN_CHAR.test(text)) span.title = plainText(text);
  if (/^ | $| {2}/.test(text)) {
    span.classList.add('spaced');
    span.title = plainText(text, { spaces: true });
  }
  return span;
}

// A name shown whole, wrapping where its column is too narrow, and whole in its
// tooltip as everywhere else a name may be long.
export function wholeName(name) {
  const span = exactName(name);
  if (!span.title) span.title = plainText(name);
  return span;
}

// A folder path that breaks over lines only after a "/", never inside a name;
// a name too long for the line ends in "…", and the tooltip has the whole path.
// Isolated in direction like a name, hidden characters marked like a name's.
export function pathText(path, props = {}) {
  const text = String(path ?? '');
  const node = h('span', { ...props, class: `path ${props.class || ''}`.trim(), dir: 'auto', title: plainText(text) });
  const parts = text.split(/(?<=\/)/);
  parts.forEach((part, i) => {
    node.append(h('span', { class: 'seg' }, markedText(part)));
    if (i < parts.length - 1) node.append(document.createElement('wbr'));
  });
  return node;
}
