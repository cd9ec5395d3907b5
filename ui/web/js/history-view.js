// The history tab: every batch found in the journal folder with the listing's warnings,
// and a side pane with one batch's detail or recovery report.

import { api } from './api.js';
import { onBusyChange } from './busy.js';
import { byId, clearMessage, formatDayAndTime, formatTime, h, pathText, replaceChildren, showMessage } from './dom.js';
import { formatNumber, onLangChange, t } from './i18n.js';
import { nativeNode } from './native-texts.js';
import { forgetDetail, initBatchDetail, loadDetail, render as renderDetail } from './batch-detail.js';
import { forgetRecovery, loadRecovery, render as renderRecovery } from './recovery-view.js';
import { rescan } from './files-view.js';
import { renameState, renameChanged, stillRenamed, unmarkRenamed } from './rename-state.js';

let rows = null;         // HistoryRow list of the last listing, null before the first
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
    const [list, warns] = await api.listHistory();
    if (mine !== seq) return;
    rows = list;
    warnings = warns;
  } catch (err) {
    if (mine !== seq) return;
    showMessage(byId('history-message'), 'error', err);
  } finally {
    if (mine === seq) loading = false;
  }
  render();
}

// The recovery report of one batch, opened from outside the list (the notice of an
// interrupted batch); the list itself is reloaded by the tab.
export function showRecovery(batchId) {
  openPane('recovery', batchId);
}

// How many files the side pane's analysis checks, as the listing counted them.
function itemCountOf(batchId) {
  const row = rows && rows.find((r) => r.batch_id === batchId);
  return row ? row.item_count : null;
}

function openPane(mode, batchId) {
  pane = { mode, batchId };
  forgetDetail();
  forgetRecovery();
  renderPane();
  renderRows();
  const itemCount = itemCountOf(batchId);
  if (mode === 'detail') loadDetail(batchId, { itemCount });
  else loadRecovery(batchId, { itemCount });
}

// What became of the batch, as the journals tell it: how its run ended, when
// not at its end, and how much of it an undo has put back.
function outcomeBadges(row) {
  const badges = [];
  if (row.finished === false) badges.push(['interrupted', t('historyInterrupted'), 'failed']);
  else if (row.cancelled) badges.push(['cancelled', t('historyCancelled'), '']);
  if (row.undone > 0) {
    badges.push(row.undone >= row.renamed
      ? ['undone', t('historyAllUndone'), 'state-undone']
      : ['partly-undone', t('historyPartlyUndone', formatNumber(row.undone), formatNumber(row.renamed)), 'state-undone']);
  }
  return badges.map(([outcome, text, kind]) =>
    h('span', { class: `badge ${kind ? `badge-${kind}` : ''}`.trim(), testid: 'history-outcome', dataset: { outcome }, text }));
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
    h('div', { class: 'batch-meta' }, ...outcomeBadges(row), h('span', { class: 'mono', text: id }))),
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
// The rename tab's result of that same batch no longer describes the folder either.
function afterUndo(rootPath, batchId, results) {
  loadHistory();
  for (const item of results || []) if (item.ok) unmarkRenamed(rootPath, item.target);
  const exec = renameState.exec;
  if (exec && exec.batchId === batchId) {
    exec.undoneElsewhere = true;
    // What is still renamed can still be undone from the rename tab.
    api.recovery(batchId).then((report) => { exec.undoable = stillRenamed(report); }, () => null).then(renameChanged);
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
  initBatchDetail(afterUndo);
  onBusyChange(updateControls);
  onLangChange(() => { render(); renderPane(); renderDetail(); renderRecovery(); });
  renderPane();
  render();
}
