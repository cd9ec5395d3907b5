// The history tab: every batch found in the journal folder with the listing's warnings,
// and a side pane with one batch's detail or recovery report.

import { api } from './api.js';
import { onBusyChange } from './busy.js';
import { byId, clearMessage, formatDayAndTime, formatTime, h, pathText, replaceChildren, showMessage } from './dom.js';
import { formatNumber, onLangChange, t } from './i18n.js';
import { nativeNode } from './native-texts.js';
import { followState as detailFollows, forgetDetail, initBatchDetail, loadDetail, render as renderDetail } from './batch-detail.js';
import { followState as reportFollows, forgetRecovery, loadRecovery, render as renderRecovery } from './recovery-view.js';
import { rescan } from './files-view.js';
import { noteUndoneInHistory, renameState, renameChanged, unmarkRenamed } from './rename-state.js';

let rows = null;         // HistoryRow list of the last listing, null before the first
let states = new Map();  // batch_id -> BatchState of the same moment, from the journals alone
let warnings = [];
let loading = false;
let pane = null;         // null | { mode: 'detail' | 'recovery', batchId }
let seq = 0;

export async function loadHistory() {
  const mine = ++seq;
  loading = true;
  updateControls();
  clearMessage(byId('history-message'));
  try {
    // Without the states the rows are still listed, only without their outcome.
    let statesError = null;
    const [[list, warns], found] = await Promise.all([api.listHistory(),
      api.batchStates().catch((err) => { statesError = err; return []; })]);
    if (mine !== seq) return;
    rows = list;
    states = new Map(found.map((st) => [st.batch_id, st]));
    warnings = warns;
    if (statesError !== null) showMessage(byId('history-message'), 'error', statesError);
    else followStates();
  } catch (err) {
    if (mine !== seq) return;
    showMessage(byId('history-message'), 'error', err);
  } finally {
    if (mine === seq) loading = false;
  }
  render();
}

// The side pane follows the rows: what it shows was read under the batch's
// states of then, and a run or undo made since (here or on the rename tab)
// has it read again.
function followStates() {
  if (!pane) return;
  const found = states.get(pane.batchId);
  if (pane.mode === 'detail') detailFollows(found, itemCountOf(pane.batchId));
  else reportFollows(found, itemCountOf(pane.batchId));
}

// The recovery report of one batch, opened from outside the list (the notice of an
// interrupted batch, the rename tab's undo result) at the items that need the
// user; the list itself is reloaded by the tab.
export function showRecovery(batchId) {
  openPane('recovery', batchId, { attention: true });
}

// How many files the side pane's analysis checks, as the listing counted them.
function itemCountOf(batchId) {
  const row = rows && rows.find((r) => r.batch_id === batchId);
  return row ? row.item_count : null;
}

function openPane(mode, batchId, { attention = false } = {}) {
  pane = { mode, batchId };
  forgetDetail();
  forgetRecovery();
  renderPane();
  renderRows();
  const itemCount = itemCountOf(batchId);
  if (mode === 'detail') loadDetail(batchId, { itemCount });
  else loadRecovery(batchId, { itemCount, attention });
}

// What became of the batch, as the journals tell it: how its run ended, when
// not at its end, how much of it an undo has put back, and the items whose state
// only the disk can tell, with the way to the report that looks.
function outcomeBadges(id) {
  const state = states.get(id);
  if (!state) return [];
  const badges = [];
  if (!state.finished) badges.push(['interrupted', t('historyInterrupted'), 'failed']);
  else if (state.cancelled) badges.push(['cancelled', t('historyCancelled'), '']);
  // An undo journal of the batch could not be read: the native side gives no
  // counts, and nothing here guesses them.
  if (state.unread && state.unread.length > 0) badges.push(['unknown', t('historyStateUnknown'), 'failed']);
  else if (state.undone > 0) {
    badges.push(state.undone >= state.renamed
      ? ['undone', t('historyAllUndone'), 'state-undone']
      : ['partly-undone', t('historyPartlyUndone', state.undone, state.renamed), 'state-undone']);
  }
  const nodes = badges.map(([outcome, text, kind]) =>
    h('span', { class: `badge ${kind ? `badge-${kind}` : ''}`.trim(), testid: 'history-outcome', dataset: { outcome }, text }));
  if (state.unsettled.length > 0) {
    nodes.push(h('button', { type: 'button', class: 'badge badge-unsettled', testid: 'history-unsettled',
      text: t('unsettledCount', state.unsettled.length), title: t('interruptedOpen'),
      onclick: () => openPane('recovery', id, { attention: true }) }));
  }
  return nodes;
}

function historyRow(row) {
  const id = row.batch_id;
  const selected = Boolean(pane && pane.batchId === id);
  const started = formatDayAndTime(row.started_ms);
  return h('tr', {
    id: `history-row-${id}`, testid: `history-row-${id}`,
    dataset: { batchId: id }, class: selected ? 'selected' : '', 'aria-selected': String(selected),
  },
  h('td', { class: 'col-started', testid: 'history-started', title: formatTime(row.started_ms) },
    h('div', { text: started.day }), h('div', { class: 'batch-meta', text: started.time })),
  h('td', { class: 'name fit' },
    h('div', { class: 'batch-folder' }, pathText(row.root_path, { testid: 'history-folder' })),
    h('div', { class: 'batch-meta' }, ...outcomeBadges(id), h('span', { class: 'mono', text: id }))),
  h('td', { class: 'col-num', testid: 'history-items', text: formatNumber(row.item_count) }),
  h('td', { class: 'col-actions' }, h('div', { class: 'actions' },
    h('button', { type: 'button', class: 'small', testid: `history-detail-${id}`, text: t('detail'),
      'aria-label': `${t('detail')} ${id}`, onclick: () => openPane('detail', id) }),
    h('button', { type: 'button', class: 'small', testid: `history-recovery-${id}`, text: t('recovery'),
      'aria-label': `${t('recovery')} ${id}`, onclick: () => openPane('recovery', id) }))));
}

function renderRows() {
  const empty = byId('history-empty');
  if (rows === null) {
    byId('history-rows').replaceChildren();
    empty.textContent = loading ? t('loading') : '';
    empty.hidden = !loading;
    return;
  }
  replaceChildren(byId('history-rows'), rows.map(historyRow));
  empty.textContent = t('historyEmpty');
  empty.hidden = rows.length > 0;
}

function renderWarnings() {
  byId('history-warnings-wrap').hidden = warnings.length === 0;
  replaceChildren(byId('history-warnings'),
    warnings.map((w, i) => h('li', { testid: `history-warning-${i}` }, nativeNode(w))));
}

function renderPane() {
  const heading = byId('detail-heading');
  byId('detail-placeholder').hidden = Boolean(pane);
  byId('batch-detail').hidden = !pane || pane.mode !== 'detail';
  byId('recovery-report').hidden = !pane || pane.mode !== 'recovery';
  heading.textContent = pane && pane.mode === 'recovery' ? t('recoveryHeading') : t('detailHeading');
}

function render() {
  renderRows();
  renderWarnings();
  updateControls();
}

function updateControls() {
  byId('history-refresh').disabled = loading;
  byId('history-refresh').setAttribute('aria-busy', String(loading));
}

// After an undo from the detail pane: the list's counts stay, but the folder shown in
// the rename tab may hold the files that just got their old names back; those are no
// longer files renamed in this session.
// The rename tab's result of that same batch no longer describes those items;
// that comes from the undo's own answer, and what is left to undo there from
// the journals (the tab reads them itself): no file of the batch is read again.
function afterUndo(rootPath, batchId, results) {
  loadHistory();
  for (const item of results || []) if (item.ok) unmarkRenamed(rootPath, item.target);
  const exec = renameState.exec;
  if (exec && exec.batchId === batchId) {
    noteUndoneInHistory(exec, results);
    renameChanged();
  }
  if (renameState.scan && renameState.scan.root_path === rootPath) rescan();
}

export function initHistoryView() {
  byId('history-refresh').addEventListener('click', () => {
    loadHistory();
    if (pane && pane.mode === 'detail') loadDetail(pane.batchId, { itemCount: itemCountOf(pane.batchId) });
    if (pane && pane.mode === 'recovery') loadRecovery(pane.batchId, { itemCount: itemCountOf(pane.batchId) });
  });
  initBatchDetail(afterUndo, (batchId) => openPane('recovery', batchId, { attention: true }));
  onBusyChange(updateControls);
  onLangChange(() => { render(); renderPane(); renderDetail(); renderRecovery(); });
  renderPane();
  render();
}
