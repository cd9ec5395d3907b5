// Long tables keep only the rows in view (plus a margin) in the DOM: two spacer rows
// stand for the rest, so the scroll bar and the scroll position stay those of the full
// table. Short tables are built whole, as plain rows.

const WHOLE_LIMIT = 200;   // up to this many rows the table is built whole
const OVERSCAN = 12;       // rows drawn above and below the visible ones
const FALLBACK_VIEW = 40;  // rows drawn while the table has no height (hidden tab)

export function createVirtualRows(tbody, renderRow) {
  const table = tbody.closest('table');
  const scroller = tbody.closest('.table-wrap');
  let items = [];
  let rowHeight = 0;
  let first = -1;
  let last = -1;
  let frame = 0;

  function spacer(px) {
    const td = document.createElement('td');
    td.colSpan = table.tHead ? table.tHead.rows[0].cells.length : 1;
    td.style.cssText = `height:${px}px;padding:0;border:0`;
    const tr = document.createElement('tr');
    tr.className = 'spacer';
    tr.setAttribute('aria-hidden', 'true');
    tr.append(td);
    return tr;
  }

  function draw(force) {
    const n = items.length;
    const windowed = n > WHOLE_LIMIT;
    table.classList.toggle('virtual', windowed);
    table.setAttribute('aria-rowcount', String(n + 1));
    if (!windowed) {
      if (force) {
        const frag = document.createDocumentFragment();
        for (let i = 0; i < n; i += 1) frag.append(renderRow(items[i], i));
        tbody.replaceChildren(frag);
        first = 0;
        last = n;
      }
      return;
    }
    const h = rowHeight || 26;
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const view = scroller && scroller.clientHeight > 0 ? Math.ceil(scroller.clientHeight / h) : FALLBACK_VIEW;
    const top = scroller ? Math.max(0, scroller.scrollTop - head) : 0;
    const start = Math.max(0, Math.min(n - 1, Math.floor(top / h)) - OVERSCAN);
    const end = Math.min(n, start + view + 2 * OVERSCAN);
    if (!force && start === first && end === last) return;
    first = start;
    last = end;
    const frag = document.createDocumentFragment();
    if (start > 0) frag.append(spacer(start * h));
    for (let i = start; i < end; i += 1) {
      const tr = renderRow(items[i], i);
      tr.setAttribute('aria-rowindex', String(i + 2));
      frag.append(tr);
    }
    if (end < n) frag.append(spacer((n - end) * h));
    tbody.replaceChildren(frag);
    // Rows are one line high in a windowed table; the first drawn one gives the height.
    const sample = tbody.querySelector('tr:not(.spacer)');
    const measured = sample ? sample.getBoundingClientRect().height : 0;
    if (measured > 0 && !rowHeight) {
      rowHeight = measured;
      if (Math.abs(measured - h) > 0.5) draw(true);
    }
  }

  function schedule() {
    if (frame || items.length <= WHOLE_LIMIT) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      draw(false);
    });
  }

  if (scroller) {
    scroller.addEventListener('scroll', schedule, { passive: true });
    new ResizeObserver(schedule).observe(scroller);
  }

  return {
    set(list) {
      items = list;
      draw(true);
    },
    // Redraws the rows in view, e.g. after a selection change or a language switch.
    refresh() {
      draw(true);
    },
    // Scrolls so that row i is in view (keyboard and tests reach any row this way).
    scrollToRow(i) {
      if (!scroller || items.length <= WHOLE_LIMIT) return;
      const head = table.tHead ? table.tHead.offsetHeight : 0;
      scroller.scrollTop = i * (rowHeight || 26) + head - scroller.clientHeight / 2;
      draw(false);
    },
    get length() {
      return items.length;
    },
  };
}
