// Native texts in the page's language. A text the catalogue knows is shown in plain
// words, with the values it carries (names, nested reasons, error codes) kept; any
// other text is shown exactly as it came. The original stays one click away, for a
// support request; the tooltip is always the text in the page's language. What is shown follows every later switch of the language.

import { h, markedText, plainText } from './dom.js';
import { PageText, bindText, t } from './i18n.js';
import { NAMED_CODES, NAMED_ERRNOS, NATIVE_TEXTS } from './native-catalogue.js';

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const MATCHERS = NATIVE_TEXTS.map((entry) => ({
  ...entry,
  re: new RegExp(`^${entry.text.split('{}').map(escape).join('([\\s\\S]*?)')}$`),
}));
const WHOLE = MATCHERS.filter((m) => !m.part);
const PARTS = MATCHERS.filter((m) => m.part);

const isNumber = (value) => /^\d+$/.test(String(value).trim());

// A journal's name as the native side gives it: a batch id, which is a stem of
// letters, digits, '-' and '_' (at most 120) and holds digits; no word of a
// text ("updater", "telemetry") is taken for one.
const isJournalStem = (value) => /^[A-Za-z0-9_-]{1,120}$/.test(value) && /\d/.test(value);

// Whether `text` is the catalogue entry's text, a journal's name standing
// where the entry wants one.
function fits(entry, text) {
  const found = entry.re.exec(text);
  return found !== null && (entry.stem === undefined || isJournalStem(found[entry.stem + 1]));
}

function describeCode(value) {
  if (!isNumber(value)) return String(value);
  const code = Number(value);
  return NAMED_CODES.includes(code) ? t('osCodeNamed', t(`osCode${code}`), String(code)) : t('osCodeOther', String(code));
}

function translatePart(text) {
  const m = PARTS.find((p) => p.text === text);
  return m ? t(m.key) : null;
}

// The text in the page's language, or null when the catalogue does not know it.
export function translateNative(text, depth = 0) {
  if (typeof text !== 'string' || depth > 3) return null;
  for (const m of WHOLE) {
    if (!fits(m, text)) continue;
    const values = m.re.exec(text).slice(1);
    // A code whose cause a Linux user knows by name says the whole text.
    for (const i of m.codes || []) {
      const cause = m.causes && isNumber(values[i]) ? m.causes[Number(values[i])] : undefined;
      if (cause) return t(cause);
    }
    if (m.errno !== undefined) {
      // Only the system's message itself: a text that merely ends in one is
      // not known as a whole.
      const n = values[m.errno];
      if (!isNumber(n) || values.some((v, i) => i !== m.errno && v.includes(':'))) continue;
      if (NAMED_ERRNOS.includes(Number(n))) return t(`osErrno${Number(n)}`);
    }
    const args = values.map((value, i) => {
      if (m.codes && m.codes.includes(i)) return describeCode(value);
      if (m.labels && m.labels.includes(i)) return translatePart(value) ?? value;
      if (i === m.errno) return value;
      if (m.numbers && m.numbers.includes(i) && isNumber(value)) return Number(value);
      return translateNative(value, depth + 1) ?? value;
    });
    return t(m.key, ...args);
  }
  return null;
}

// The catalogue's key of a whole native text, or null when it knows none.
export function nativeKeyOf(text) {
  if (typeof text !== 'string') return null;
  const m = WHOLE.find((entry) => fits(entry, text));
  return m ? m.key : null;
}

// Native texts and page texts carry names and paths, whose hidden characters
// are shown as marks here as everywhere (dom.js).
function show(node, text) {
  node.replaceChildren(...markedText(text));
  node.title = plainText(text);
  return node;
}

// A native text as a node: translated where known; a click shows the original.
// A page text (pageText) gives a node that words it again after a switch.
export function nativeNode(text, props = {}) {
  // The tooltip holds the whole text in the page's language, for where a
  // column cuts it short; the original is the click's, never the tooltip's.
  if (text instanceof PageText) {
    return bindText(h('span', props), (node) => { show(node, String(text)); });
  }
  const original = String(text ?? '');
  // Whether a text is known does not depend on the language.
  if (translateNative(original) === null) return show(h('span', props), original);
  const node = h('span', {
    ...props, class: `native ${props.class || ''}`.trim(), tabIndex: 0, dataset: { original },
  });
  const showTranslated = () => {
    show(node, translateNative(original));
    node.dataset.showing = 'translated';
  };
  const flip = () => {
    if (node.dataset.showing === 'translated') {
      node.replaceChildren(...markedText(original));
      node.dataset.showing = 'original';
    } else {
      showTranslated();
    }
  };
  node.addEventListener('click', flip);
  node.addEventListener('keydown', (e) => { if (e.key === 'Enter') flip(); });
  return bindText(node, showTranslated);
}
