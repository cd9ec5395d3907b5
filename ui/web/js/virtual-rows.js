// Long tables keep only the rows in view (plus a margin) in the DOM: two spacer rows
// stand for the rest, so the scroll bar and the scroll position stay those of the full
// table. Short tables are built whole, as plain rows.
// Most rows are one line high; a row whose reason wraps is taller. Each drawn row's
// height is kept, and rows never drawn count as one line, so the spacers stand for
// what the rows would take.

const WHOLE_LIMIT = 200;   // up to this many rows the table is built whole
const OVERSCAN = 12;       // rows drawn above and below the visible ones
const FALLBACK_VIEW = 40;  // rows drawn while the table has no height (hidden tab)

export function createVirtualRows(tbody, renderRow) {
  const table = tbody.closest('table');
  const scroller = tbody.closest('.table-wrap');
  let items = [];
  let lineHeight = 0;    // a one-line row, once measured
  let heights = null;    // Float64Array: measured height of row i, 0 while never drawn
  let first = -1;
  let last = -1;
  let frame = 0;
  let width = 0;         // the scroller's width the heights were measured at

  function spacer(px) {
    const td = document.createElement('td');
    // As many columns as are shown: a column left out of the table's layout
    // (display: none) must not come back as an empty one for the spacer.
    const shown = table.tHead ? [...table.tHead.rows[0].cells].filter((th) => getComputedStyle(th).display !== 'none').length : 1;
    td.colSpan = Math.max(1, shown);
    td.style.cssText = `height:${px}px;padding:0;border:0`;
    const tr = document.createElement('tr');
    tr.className = 'spacer';
    tr.setAttribute('aria-hidden', 'true');
    tr.append(td);
    return tr;
  }

  const heightOf = (i) => heights[i] || lineHeight || 26;

  // offsets[i] is where row i starts below the header; offsets[n] the rows' total.
  function offsets() {
    const n = items.length;
    const at = new Float64Array(n + 1);
    for (let i = 0; i < n; i += 1) at[i + 1] = at[i] + heightOf(i);
    return at;
  }

  // The first row whose bottom lies below y.
  function rowAt(at, y) {
    let lo = 0;
    let hi = items.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (at[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Keeps the heights of the drawn rows; true when one differs from what its
  // spacer share assumed.
  function measure(rows, start) {
    let changed = false;
    rows.forEach((tr, k) => {
      const px = tr.getBoundingClientRect().height;
      if (px <= 0) return;
      if (!lineHeight || px < lineHeight - 0.5) {
        lineHeight = px;
        changed = true;
      }
      if (Math.abs(heightOf(start + k) - px) > 0.5) changed = true;
      heights[start + k] = px;
    });
    return changed;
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
    if (scroller && scroller.clientWidth !== width) {
      // Rows wrap differently at another width: what was measured no longer holds.
      width = scroller.clientWidth;
      heights = new Float64Array(n);
      force = true;
    }
    let at = offsets();
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const viewHeight = scroller && scroller.clientHeight > 0 ? scroller.clientHeight : FALLBACK_VIEW * heightOf(0);
    const top = scroller ? Math.max(0, scroller.scrollTop - head) : 0;
    const firstSeen = rowAt(at, top);
    const seen = rowAt(at, top + viewHeight) + 1 - firstSeen;
    const start = Math.max(0, firstSeen - OVERSCAN);
    const end = Math.min(n, start + seen + 2 * OVERSCAN);
    if (!force && start === first && end === last) return;
    first = start;
    last = end;
    const frag = document.createDocumentFragment();
    const above = spacer(at[start]);
    const below = spacer(at[n] - at[end]);
    if (start > 0) frag.append(above);
    const drawn = [];
    for (let i = start; i < end; i += 1) {
      const tr = renderRow(items[i], i);
      tr.setAttribute('aria-rowindex', String(i + 2));
      drawn.push(tr);
      frag.append(tr);
    }
    if (end < n) frag.append(below);
    tbody.replaceChildren(frag);
    if (measure(drawn, start)) {
      at = offsets();
      above.firstChild.style.height = `${at[start]}px`;
      below.firstChild.style.height = `${at[n] - at[end]}px`;
      // Rows turned out taller or shorter than assumed: the ones in view may differ.
      schedule();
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
      heights = new Float64Array(list.length);
      draw(true);
    },
    // Redraws the rows in view, e.g. after a selection change or a language switch.
    refresh() {
      heights = new Float64Array(items.length);
      draw(true);
    },
    // Scrolls so that row i is in view (keyboard and tests reach any row this way).
    scrollToRow(i) {
      if (!scroller || items.length <= WHOLE_LIMIT) return;
      const head = table.tHead ? table.tHead.offsetHeight : 0;
      scroller.scrollTop = offsets()[i] + head - scroller.clientHeight / 2;
      draw(false);
    },
    get length() {
      return items.length;
    },
  };
}
