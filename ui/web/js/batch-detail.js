// One batch's detail in the history view: what can still be undone, what was undone,
// and undo of the whole batch or of the chosen items.

import { nativeNode } from './native-texts.js';
import { api } from './api.js';
import { cancelRunningTask, isBusy, isCancellable, isCancelling, onBusyChange, runTask } from './busy.js';
import { byId, clearMessage, exactName, formatShortTime, formatSize, formatTime, h, pathText, replaceChildren, showMessage, wholeName } from './dom.js';
import { formatNumber, t } from './i18n.js';
import { createCheckRange } from './check-range.js';
import { batchStateOf, batchesChanged, itemKey, sameBatchCounts } from './rename-state.js';
import { newestOnly } from './newest-request.js';
import { NATIVE_TEXTS } from './native-catalogue.js';
import { unreadBlock, unreadItems } from './unread-batch.js';

let detail = null;         // last BatchDetail shown
// BatchState of the same batch, from its journals alone: whether it finished, how
// many items, which of them only the disk can tell; null when unknown.
let state = null;
let undoResult = null;     // UndoItemResult list of the last undo from this pane
let undoCancelled = false; // the page asked for a cancel during that undo
let undoing = false;       // an undo from this pane runs
let unread = null;         // { stems, items } when the detail is refused for an unread undo journal
let checked = new Set();   // positions in detail.undoable
const range = createCheckRange();
let afterUndo = () => {};  // set by the history view: (rootPath, batchId, results)
let showRecovery = () => {};  // set by the history view: opens a batch's recovery report
let seq = 0;
let waiting = null;        // { itemCount } while a batch's first detail is awaited

// The native refusal of an undo whose chosen positions no longer name the items shown.
const UNDO_LIST_CHANGED = NATIVE_TEXTS.find((e) => e.key === 'nativeUndoListChanged').text;

function message() {
  return byId('detail-message');
}

export function currentDetailBatch() {
  return detail ? detail.batch_id : null;
}

// The pane while the analysis reads and hashes the batch's files: how many, when known.
function waitingNote(itemCount) {
  return h('p', { class: 'empty', testid: 'detail-waiting',
    text: itemCount == null ? t('loading') : t('checkingFiles', itemCount) });
}

export async function loadDetail(batchId, { keepUndoResult = false, itemCount = null, changed = false } = {}) {
  const mine = ++seq;
  clearMessage(message());
  if (!keepUndoResult) undoResult = null;
  // A detail its batch has outgrown is not left on show (nor its undo list in
  // reach) while it is read again.
  if (!detail || detail.batch_id !== batchId || changed) {
    detail = null;
    state = null;
    unread = null;
    waiting = { itemCount };
    replaceChildren(byId('batch-detail'), waitingNote(itemCount));
  }
  return readNewest(batchId, mine);
}

// The detail alone does not say whether the batch ended, nor how many items it
// had; the journals do, without a look at the files. Without them the detail is
// still shown. A detail refused because an undo journal cannot be read is
// replaced by what the batch journal alone tells.
const readNewest = newestOnly(async (batchId, mine) => {
  if (mine !== seq) return;
  const states = batchStateOf(batchId);
  try {
    const result = await api.batchDetail(batchId);
    const found = await states;
    if (mine !== seq) return;
    detail = result;
    state = found;
    unread = null;
    checked = new Set();
    range.reset();
  } catch (err) {
    const known = await unreadItems(batchId, await states);
    if (mine !== seq) return;
    detail = null;
    state = null;
    unread = known;
    showMessage(message(), 'error', err);
  }
  waiting = null;
  render();
});

// The batch's states as the history read them just now: a run or an undo made
// elsewhere since the detail was read changes its counts, and then the detail
// is read again, without the result of this pane's own last undo, which no
// longer tells the batch's latest undo (the pane's own undo brings its state
// up to date before the history is read); otherwise the detail still holds and
// nothing is read.
export function followState(found, itemCount) {
  if (!detail || waiting || !found || found.batch_id !== detail.batch_id) return;
  if (sameBatchCounts(state, found)) return;
  loadDetail(detail.batch_id, { itemCount, changed: true });
}

export function forgetDetail() {
  seq += 1;
  waiting = null;
  detail = null;
  state = null;
  unread = null;
  undoResult = null;
  checked = new Set();
}

async function undo(onlyIndexes, onlyNames) {
  if (!detail) return;
  const batchId = detail.batch_id;
  const rootPath = detail.root_path;
  clearMessage(message());
  let ran = false;
  let refusal = null;
  await runTask('undo', async () => {
    // The last undo's result no longer describes the batch once this one runs.
    undoResult = null;
    undoing = true;
    render();
    api.setProgress(-1);
    try {
      undoResult = await api.undo(batchId, onlyIndexes, onlyNames);
      undoCancelled = isCancelling();
      ran = true;
    } catch (err) {
      refusal = err;
      showMessage(message(), 'error', err);
    }
    undoing = false;
    api.setProgress(-2);
    render();
  });
  if (!ran) {
    // Refused because the list changed since it was shown: the current list
    // is read again so that the user chooses from it; the refusal stays.
    if (String(refusal).includes(UNDO_LIST_CHANGED) && detail && detail.batch_id === batchId) {
      await loadDetail(batchId);
      showMessage(message(), 'error', refusal);
    }
    return;
  }
  batchesChanged();
  // An undo where every item went back leaves the rest as the detail showed them:
  // the detail follows from its results, without reading every file of the
  // batch again. A failed item may now be in any state, so then the detail is
  // asked again; positions sent later must name the items the native side sees.
  if (undoResult.every((r) => r.ok) && detail && detail.batch_id === batchId) {
    applyUndo(undoResult);
    const mine = seq;
    const found = await batchStateOf(batchId);
    if (mine === seq) state = found;
    render();
  } else {
    await loadDetail(batchId, { keepUndoResult: true });
  }
  afterUndo(rootPath, batchId, undoResult);
  const block = byId('detail-undo-result');
  if (block) block.scrollIntoView({ block: 'nearest' });
}

// The undoable list keeps its order (the analysis order, which positions refer to)
// less what went back; what went back joins the undone list.
function applyUndo(results) {
  const back = new Set(results.map((r) => itemKey(r.source, r.target)));
  const isBack = (item) => back.has(itemKey(item.source, item.target));
  detail = {
    ...detail,
    undoable: detail.undoable.filter((item) => !isBack(item)),
    undone: [...detail.undone, ...detail.undoable.filter(isBack).map((item) => [item.source, item.target])],
  };
  checked = new Set();
  range.reset();
}

function undoSelected() {
  if (!detail) return;
  // Positions name items of the undoable list; they are sent in list order,
  // with the names shown there, which the native side checks them against.
  const positions = [...checked].sort((a, b) => a - b);
  const names = positions.map((i) => [detail.undoable[i].source, detail.undoable[i].target]);
  if (positions.length > 0) undo(positions, names);
}

function setChecked(on) {
  checked = new Set(on && detail ? detail.undoable.map((_, i) => i) : []);
  render();
}

function tick(index, on, shift) {
  for (const i of range.clicked(index, shift)) {
    if (on) checked.add(i);
    else checked.delete(i);
  }
  for (const box of document.querySelectorAll('#undoable-table input[type=checkbox]')) {
    box.checked = checked.has(Number(box.dataset.position));
  }
  updateControls();
}

function undoableTable() {
  const busy = isBusy();
  return h('table', { id: 'undoable-table', testid: 'undoable-table', class: 'grid' },
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', class: 'col-check' }, h('span', { class: 'sr-only', text: t('colSelect') })),
      h('th', { scope: 'col', text: t('colSource') }),
      h('th', { scope: 'col', text: t('colTarget') }),
      h('th', { scope: 'col', class: 'col-num', text: t('colSize') }),
      h('th', { scope: 'col', class: 'col-time', text: t('colModified') }))),
    h('tbody', {}, detail.undoable.map((item, i) => {
      const box = h('input', {
        type: 'checkbox', id: `undoable-check-${i}`, testid: `undoable-check-${i}`, dataset: { position: String(i) },
        checked: checked.has(i), disabled: busy, 'aria-label': t('selectFile', item.target),
        onclick: (e) => tick(i, e.target.checked, e.shiftKey),
      });
      return h('tr', { id: `undoable-row-${i}`, testid: `undoable-row-${i}` },
        h('td', { class: 'col-check' }, box),
        h('td', { class: 'name' }, wholeName(item.source)),
        h('td', { class: 'name' }, h('label', { htmlFor: box.id }, wholeName(item.target))),
        h('td', { class: 'col-num', text: formatSize(item.size) }),
        h('td', { class: 'col-time', text: formatShortTime(item.modified_ms), title: formatTime(item.modified_ms) }));
    })));
}

function pairTable(id, pairs) {
  return h('table', { id, testid: id, class: 'grid' },
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: t('colSource') }),
      h('th', { scope: 'col', text: t('colTarget') }))),
    h('tbody', {}, pairs.map(([source, target], i) =>
      h('tr', { testid: `${id}-row-${i}` },
        h('td', { class: 'name' }, wholeName(source)),
        h('td', { class: 'name' }, wholeName(target))))));
}

function undoResultBlock() {
  if (undoing) {
    return h('p', { class: 'notice', id: 'detail-undo-running', testid: 'detail-undo-running',
      text: isCancelling() ? t('cancelling') : t('undoRunning') });
  }
  if (!undoResult) return null;
  const okCount = undoResult.filter((r) => r.ok).length;
  return h('div', { class: 'result', id: 'detail-undo-result', testid: 'detail-undo-result' },
    h('div', { class: 'result-head' },
      h('h3', { text: t('undoResultHeading') }),
      h('output', { class: 'summary', testid: 'detail-undo-summary',
        text: undoResult.length === 0 ? t('undoNothing') : t('undoSummary', okCount, undoResult.length - okCount) })),
    undoCancelled ? h('p', { class: 'notice', testid: 'detail-undo-cancelled', text: t('undoCancelled') }) : null,
    h('div', { class: 'table-wrap' }, h('table', { class: undoResult.some((r) => r.error) ? 'grid' : 'grid no-reason', id: 'detail-undo-table', testid: 'detail-undo-table' },
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col', text: t('colRenamedAs') }),
        h('th', { scope: 'col', text: t('colRestoredTo') }),
        h('th', { scope: 'col', class: 'col-status', text: t('colResult') }),
        h('th', { scope: 'col', text: t('colError') }))),
      // Failures first: they are what the user has to act on.
      h('tbody', {}, [...undoResult.filter((r) => !r.ok), ...undoResult.filter((r) => r.ok)].map((r, i) => h('tr', { testid: `detail-undo-row-${i}`, dataset: { ok: String(r.ok) } },
        h('td', { class: 'name' }, wholeName(r.target)),
        h('td', { class: 'name' }, wholeName(r.source)),
        h('td', { class: 'col-status' }, h('span', { class: `badge badge-${r.ok ? 'ok' : 'failed'}`, text: r.ok ? t('ok') : t('failed') })),
        h('td', { class: 'reason' }, r.error ? nativeNode(r.error) : null)))))));
}

export function render() {
  const pane = byId('batch-detail');
  if (!detail) {
    if (waiting) replaceChildren(pane, waitingNote(waiting.itemCount));
    else if (unread) replaceChildren(pane, unreadBlock('detail', unread));
    else pane.replaceChildren();
    updateControls();
    return;
  }
  const d = detail;
  replaceChildren(pane,
    h('dl', { class: 'facts' },
      h('dt', { text: t('batchIdLabel') }), h('dd', { class: 'mono', testid: 'detail-batch-id', text: d.batch_id }),
      h('dt', { text: t('rootPathLabel') }), h('dd', { testid: 'detail-root-path' }, pathText(d.root_path)),
      state ? [
        h('dt', { text: t('detailFinishedLabel') }),
        h('dd', { testid: 'detail-finished', dataset: { finished: String(state.finished) },
          class: state.finished ? '' : 'attention',
          text: state.finished ? t('detailFinishedYes') : t('detailFinishedNo') }),
      ] : null,
      h('dt', { text: t('detailUndoneLabel') }),
      h('dd', { testid: 'detail-undone-count', dataset: { undone: String(d.undone.length), total: state ? String(state.items) : '' },
        text: state ? t('detailUndoneOf', state.items, d.undone.length) : formatNumber(d.undone.length) }),
      leftOverFacts(d)),
    unsettledNotice(d.batch_id),
    d.corrupt_lines.length > 0
      ? h('p', { class: 'notice', dataset: { kind: 'danger' }, testid: 'detail-corrupt-lines',
        text: t('corruptLines', d.corrupt_lines.join(', ')) })
      : null,
    h('div', { class: 'section-head' },
      h('h3', { id: 'undoable-heading', text: t('undoableHeading', d.undoable.length) }),
      // The selection's two buttons stay together when the head wraps.
      h('span', { class: 'head-actions' },
        h('span', { class: 'button-pair' },
          h('button', { type: 'button', class: 'small', id: 'detail-select-all', testid: 'detail-select-all',
            text: t('selectAll'), onclick: () => setChecked(true) }),
          h('button', { type: 'button', class: 'small', id: 'detail-select-none', testid: 'detail-select-none',
            text: t('selectNone'), onclick: () => setChecked(false) })),
        h('button', { type: 'button', id: 'undo-selected', testid: 'undo-selected', text: t('undoSelected'), onclick: undoSelected }),
        h('button', { type: 'button', id: 'undo-all', testid: 'undo-all', class: 'primary', text: t('undoAll'), onclick: () => undo(null) }))),
    d.undoable.length > 0
      ? h('div', { class: 'table-wrap' }, undoableTable())
      : h('p', { class: 'empty', testid: 'undoable-empty', text: t('noneUndoable') }),
    undoResultBlock(),
    h('h3', { text: t('undoneHeading', d.undone.length) }),
    d.undone.length > 0
      ? h('div', { class: 'table-wrap' }, pairTable('undone-table', d.undone))
      : h('p', { class: 'empty', testid: 'undone-empty', text: t('noneUndone') }));
  updateControls();
}

// Items the journals show renamed that the analysis found neither renamed nor
// undone, so no undo touches them. Why differs per item (changed, moved,
// missing, or the old name taken by another file): only the report says it.
// Items whose state the journals leave unknown are counted apart (unsettledNotice).
function leftOverCount(d) {
  if (!state || state.renamed === null) return 0;
  const unknown = new Set(state.unsettled.map((u) => itemKey(u.source, u.target)));
  const counted = d.undoable.filter((i) => !unknown.has(itemKey(i.source, i.target))).length
    + d.undone.filter(([source, target]) => !unknown.has(itemKey(source, target))).length;
  return Math.max(0, state.renamed - counted);
}

// Beside the counts: how many items no undo can reach, and the way to the
// report that names each with its reason.
function leftOverFacts(d) {
  const left = leftOverCount(d);
  if (left === 0) return null;
  return [
    h('dt', { text: t('detailLeftLabel') }),
    h('dd', { class: 'attention left-over', testid: 'detail-left' },
      h('span', { testid: 'detail-left-count', dataset: { left: String(left) }, text: t('detailLeftCount', left) }),
      h('button', { type: 'button', class: 'small', testid: 'detail-left-open', text: t('detailLeftOpen'),
        onclick: () => showRecovery(d.batch_id) })),
  ];
}

// Items the run journaled as begun and never recorded as renamed or failed: the
// counts above cannot say where they are, the recovery report can.
function unsettledNotice(batchId) {
  if (!state || state.unsettled.length === 0) return null;
  const names = state.unsettled.flatMap((u, i) => [i > 0 ? ', ' : '', exactName(u.source), ' → ', exactName(u.target)]);
  return h('div', { class: 'notice notice-row', testid: 'detail-unsettled' },
    h('span', { class: 'notice-text' },
      h('span', { testid: 'detail-unsettled-count', text: t('unsettledCount', state.unsettled.length) }), t('listColon'), ...names),
    h('button', { type: 'button', class: 'small', testid: 'detail-unsettled-open', text: t('interruptedOpen'),
      onclick: () => showRecovery(batchId) }));
}

function updateControls() {
  const busy = isBusy();
  const has = Boolean(detail && detail.undoable.length > 0);
  const set = (id, disabled) => { const n = byId(id); if (n) n.disabled = disabled; };
  set('detail-select-all', busy || !has);
  set('detail-select-none', busy || !has);
  set('undo-selected', busy || checked.size === 0);
  set('undo-all', busy || !has);
  for (const box of document.querySelectorAll('#undoable-table input[type=checkbox]')) box.disabled = busy;
  const cancel = byId('history-cancel');
  cancel.disabled = !isCancellable();
  cancel.textContent = isCancelling() ? t('cancelling') : t('cancel');
}

export function initBatchDetail(onUndone, onShowRecovery) {
  afterUndo = onUndone;
  showRecovery = onShowRecovery;
  byId('history-cancel').addEventListener('click', () => cancelRunningTask(message()));
  onBusyChange(() => {
    updateControls();
    if (undoing) render();
  });
}
