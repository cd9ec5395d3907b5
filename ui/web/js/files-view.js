// Folder choice, scan and file selection of the rename view.

import { api } from './api.js';
import { isBusy, onBusyChange, runTask } from './busy.js';
import { byId, clearMessage, exactName, formatShortTime, formatSize, formatTime, h, markedText, plainText, showMessage } from './dom.js';
import { formatNumber, onLangChange, t } from './i18n.js';
import { createVirtualRows } from './virtual-rows.js';
import { createCheckRange } from './check-range.js';
import { invalidatePlan, onRenameChange, renameChanged, renameState, renamedThisSession } from './rename-state.js';

const SCAN_LIMIT = 2000;

let fileRows = null;   // windowed rows of #file-rows
const range = createCheckRange();   // positions in renameState.scan.files

function visibleBoxes() {
  return byId('file-rows').querySelectorAll('input[type="checkbox"]');
}

function message() {
  return byId('rename-message');
}

// A name starting with '.' is a hidden file: it is renamed only when asked for.
function isHidden(name) {
  return name.startsWith('.');
}

// Files renamed in this session that are in the listing but not selected: the
// selection says so and offers to take them in.
function collectLeftOut() {
  const { scan, selected } = renameState;
  renameState.leftOut = new Set(scan ? scan.files
    .filter((f) => !selected.has(f.id) && renamedThisSession(scan, f.name)).map((f) => f.id) : []);
}

function applyScan(result, keepNames) {
  const state = renameState;
  state.scan = result;
  range.reset();
  state.plan = null;
  state.planStale = false;
  state.planConsumed = false;
  state.selected = new Set(result.files
    .filter((f) => (keepNames ? keepNames.has(f.name) : !renamedThisSession(result, f.name) && !isHidden(f.name)))
    .map((f) => f.id));
  collectLeftOut();
  renderFiles();
  renameChanged();
}

// The folder's list and plan no longer describe anything the native side holds.
function dropScan() {
  renameState.plan = null;
  renameState.scan = null;
  renameState.selected = new Set();
  renameState.leftOut = new Set();
  renderFiles();
  renameChanged();
}

function forgetLastBatch() {
  renameState.exec = null;
  renameState.undo = null;
  renameState.progress = null;
}

export async function pickFolder() {
  clearMessage(message());
  await runTask('pick', async () => {
    try {
      const result = await api.pickAndScan();
      if (result === null) return;   // picker cancelled: the earlier folder stays authorised
      forgetLastBatch();
      applyScan(result, null);
    } catch (err) {
      // Once a folder is chosen the native side forgets the earlier one before it
      // checks or lists the new one, so the earlier list must not stay as if current.
      forgetLastBatch();
      dropScan();
      showMessage(message(), 'error', err);
    }
  });
}

// keepNames: names to select in the new listing; by default the names selected now.
// Returns whether the rescan succeeded.
export async function rescan(keepNames) {
  const scan = renameState.scan;
  if (!scan) return false;
  const names = keepNames || selectedNames();
  let ok = false;
  await runTask('rescan', async () => {
    try {
      const result = await api.rescan(scan.root_token);
      applyScan(result, names);
      ok = true;
    } catch (err) {
      // The native rescan drops the folder's plans before it can fail, and a folder
      // that cannot be listed any more (moved, replaced, gone) has no files to show.
      dropScan();
      showMessage(message(), 'error', err);
    }
  });
  return ok;
}

export function selectedNames() {
  const scan = renameState.scan;
  if (!scan) return new Set();
  return new Set(scan.files.filter((f) => renameState.selected.has(f.id)).map((f) => f.name));
}

function syncBoxes() {
  for (const box of visibleBoxes()) box.checked = renameState.selected.has(Number(box.dataset.fileId));
}

function selectionChanged() {
  invalidatePlan();
  renderCount();
  renameChanged();
}

function setAll(on) {
  const scan = renameState.scan;
  if (!scan) return;
  renameState.selected = new Set(on
    ? scan.files.filter((f) => !renamedThisSession(scan, f.name)).map((f) => f.id) : []);
  if (on) collectLeftOut();
  else renameState.leftOut = new Set();
  syncBoxes();
  selectionChanged();
}

// Renaming a file a second time is allowed, but only on purpose.
function includeLeftOut() {
  for (const id of renameState.leftOut) renameState.selected.add(id);
  renameState.leftOut = new Set();
  syncBoxes();
  selectionChanged();
}

// Box `index` of the listing was clicked; with Shift, the boxes since the one
// clicked last follow it.
function toggle(index, on, shift) {
  const { files } = renameState.scan;
  for (const i of range.clicked(index, shift)) {
    const { id } = files[i];
    if (on) renameState.selected.add(id);
    else renameState.selected.delete(id);
    renameState.leftOut.delete(id);
  }
  syncBoxes();
  selectionChanged();
}

function fileRow(file, index) {
  const box = h('input', {
    type: 'checkbox',
    id: `file-check-${file.id}`,
    testid: `file-check-${file.id}`,
    checked: renameState.selected.has(file.id),
    dataset: { fileId: String(file.id) },
    disabled: isBusy(),
    'aria-label': t('selectFile', file.name),
    onclick: (e) => toggle(index, e.target.checked, e.shiftKey),
  });
  return h('tr', { id: `file-row-${file.id}`, testid: `file-row-${file.id}`, dataset: { name: file.name } },
    h('td', { class: 'col-check' }, box),
    h('td', { class: 'name', title: plainText(file.name) }, h('label', { htmlFor: box.id }, exactName(file.name))),
    h('td', { class: 'col-num', text: formatSize(file.size), title: formatNumber(file.size, { style: 'unit', unit: 'byte', unitDisplay: 'long' }) }),
    h('td', { class: 'col-time', text: formatShortTime(file.modified_ms), title: formatTime(file.modified_ms) }));
}

function renderFiles() {
  const scan = renameState.scan;
  const empty = byId('file-empty');
  const notice = byId('scan-notice');
  const folder = byId('folder-path');
  folder.replaceChildren(...markedText(scan ? scan.root_path : t('noFolder')));
  folder.title = scan ? plainText(scan.root_path) : '';
  if (!scan) {
    fileRows.set([]);
    empty.textContent = t('filesEmpty');
    empty.hidden = false;
    notice.hidden = true;
    renderCount();
    return;
  }
  fileRows.set(scan.files);
  empty.textContent = t('folderEmpty');
  empty.hidden = scan.files.length > 0;
  const notes = [];
  if (scan.truncated) notes.push(t('truncated', SCAN_LIMIT, scan.total_on_disk));
  else if (scan.total_on_disk > scan.files.length) notes.push(t('unlisted', scan.total_on_disk - scan.files.length));
  notice.textContent = notes.join(' ');
  notice.hidden = notes.length === 0;
  renderCount();
}

function renderCount() {
  const scan = renameState.scan;
  byId('file-count').textContent = scan ? t('fileCount', scan.files.length, renameState.selected.size) : '';
  const leftOut = renameState.leftOut.size;
  byId('left-out').hidden = leftOut === 0;
  byId('left-out-text').textContent = leftOut > 0 ? t('leftOut', leftOut) : '';
}

function updateControls() {
  const busy = isBusy();
  const scan = renameState.scan;
  const hasFiles = Boolean(scan && scan.files.length > 0);
  byId('pick-folder').disabled = busy;
  byId('rescan').disabled = busy || !scan;
  byId('select-all').disabled = busy || !hasFiles;
  byId('select-none').disabled = busy || !hasFiles;
  byId('include-left-out').disabled = busy;
  for (const box of visibleBoxes()) box.disabled = busy;
}

export function initFilesView() {
  fileRows = createVirtualRows(byId('file-rows'), fileRow);
  byId('pick-folder').addEventListener('click', pickFolder);
  byId('rescan').addEventListener('click', () => { clearMessage(message()); rescan(); });
  byId('select-all').addEventListener('click', () => setAll(true));
  byId('select-none').addEventListener('click', () => setAll(false));
  byId('include-left-out').addEventListener('click', includeLeftOut);
  onBusyChange(updateControls);
  onRenameChange(updateControls);
  onLangChange(renderFiles);
  renderFiles();
  updateControls();
}
