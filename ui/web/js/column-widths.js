// Column widths the user drags in the page's tables, kept across runs. Each
// header cell gets a grip at its right edge; a stored width that is not a
// sane pixel count is dropped.

import { h } from './dom.js';
import { onLangChange } from './i18n.js';
import { loadSetting, saveSetting } from './settings.js';

const MIN_WIDTH = 40;
const MAX_WIDTH = 4000;
const MAX_COLUMNS = 16;

function validWidths(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  return Object.values(value).every((list) => Array.isArray(list) && list.length <= MAX_COLUMNS
    && list.every((w) => w === null || (Number.isInteger(w) && w >= MIN_WIDTH && w <= MAX_WIDTH)));
}

let widths = {};

function headers(table) {
  return [...table.querySelectorAll('thead th')];
}

function save(table) {
  widths[table.id] = headers(table).map((th) => (th.style.width ? parseInt(th.style.width, 10) : null));
  saveSetting('columns', widths);
}

function setWidth(th, px) {
  th.style.width = `${px}px`;
  th.style.minWidth = `${px}px`;
}

function addGrip(table, th) {
  if (th.querySelector('.col-grip')) return;
  const grip = h('span', { class: 'col-grip', 'aria-hidden': 'true' });
  grip.addEventListener('pointerdown', (down) => {
    down.preventDefault();
    grip.setPointerCapture(down.pointerId);
    const startX = down.clientX;
    const startWidth = th.getBoundingClientRect().width;
    const move = (e) => setWidth(th, Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, startWidth + e.clientX - startX))));
    const up = () => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', up);
      grip.removeEventListener('pointercancel', up);
      save(table);
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up);
    grip.addEventListener('pointercancel', up);
  });
  th.append(grip);
}

// The tables of the static markup, by id.
export function initColumnWidths(tableIds) {
  widths = loadSetting('columns', validWidths, {});
  for (const id of tableIds) {
    const table = document.getElementById(id);
    if (!table) continue;
    const stored = widths[id] || [];
    headers(table).forEach((th, i) => {
      if (typeof stored[i] === 'number') setWidth(th, stored[i]);
      addGrip(table, th);
    });
  }
  // Retranslating a header replaces its content, the grip with it.
  onLangChange(() => {
    for (const id of tableIds) {
      const table = document.getElementById(id);
      if (table) for (const th of headers(table)) addGrip(table, th);
    }
  });
}
