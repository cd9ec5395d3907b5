// Native texts in the page's language. A text the catalogue knows is shown in plain
// words, with the values it carries (names, nested reasons, error codes) kept; any
// other text is shown exactly as it came. The original stays one click away, for a
// support request.

import { h } from './dom.js';
import { t } from './i18n.js';
import { NAMED_CODES, NATIVE_TEXTS } from './native-catalogue.js';

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const MATCHERS = NATIVE_TEXTS.map((entry) => ({
  ...entry,
  re: new RegExp(`^${entry.text.split('{}').map(escape).join('([\\s\\S]*?)')}$`),
}));

function describeCode(value) {
  const code = Number(value);
  if (!/^\d+$/.test(String(value).trim())) return String(value);
  return NAMED_CODES.includes(code) ? t('osCodeNamed', t(`osCode${code}`), String(code)) : t('osCodeOther', String(code));
}

// The text in the page's language, or null when the catalogue does not know it.
export function translateNative(text, depth = 0) {
  if (typeof text !== 'string' || depth > 2) return null;
  for (const m of MATCHERS) {
    const found = m.re.exec(text);
    if (!found) continue;
    const args = found.slice(1).map((value, i) => {
      if (m.codes && m.codes.includes(i)) return describeCode(value);
      return translateNative(value, depth + 1) ?? value;
    });
    return t(m.key, ...args);
  }
  return null;
}

// A native text as a node: translated where known; a click shows the original.
export function nativeNode(text, props = {}) {
  const original = String(text ?? '');
  const shown = translateNative(original);
  if (shown === null || shown === original) return h('span', { ...props, text: original });
  const node = h('span', {
    ...props, class: `native ${props.class || ''}`.trim(), text: shown, title: t('nativeOriginal', original),
    tabIndex: 0, dataset: { original },
  });
  const flip = () => {
    node.textContent = node.textContent === original ? shown : original;
  };
  node.addEventListener('click', flip);
  node.addEventListener('keydown', (e) => { if (e.key === 'Enter') flip(); });
  return node;
}
