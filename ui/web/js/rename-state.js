// What the rename view knows between native calls. Both halves of the view (files and
// plan) read it; whoever changes it calls renameChanged().

import { api } from './api.js';

export const renameState = {
  scan: null,            // last ScanResult: { root_token, root_path, files, truncated, total_on_disk }
  selected: new Set(),   // selected file ids of that scan
  plan: null,            // last Plan returned by a preview
  planStale: false,      // rule or selection changed after that preview
  planConsumed: false,   // the plan was handed to rename_execute (the native side removed it)
  progress: null,        // last "rename://progress" payload of the running or last batch
  exec: null,            // { batchId, items, cancelled, journal, undoneInHistory, undoneHere } of the last batch run from this view
  undo: null,            // UndoItemResult list of the last undo of that batch
  undoCancelled: false,  // the page asked for a cancel during that undo
  undoing: false,        // an undo of that batch runs from this view
  leftOut: new Set(),    // ids of files renamed in this session that the scan or select-all left unselected
};

const listeners = new Set();

export function onRenameChange(fn) {
  listeners.add(fn);
}

export function renameChanged() {
  for (const fn of listeners) fn();
}

// One item of a batch by its two names, which no other item of the batch shares
// (a file name holds no NUL).
export function itemKey(source, target) {
  return `${source}\u0000${target}`;
}

// Items of the run shown on the rename tab that an undo from the history put
// back: the result no longer describes them, and only them.
export function noteUndoneInHistory(exec, results) {
  if (!exec.undoneInHistory) exec.undoneInHistory = new Set();
  for (const r of results || []) if (r.ok) exec.undoneInHistory.add(itemKey(r.source, r.target));
}

export function undoneInHistory(exec, item) {
  return Boolean(exec.undoneInHistory && exec.undoneInHistory.has(itemKey(item.source_name, item.target_name)));
}

// One batch's BatchState, from its journals alone (no file of the batch is
// read); null when the journals do not list it or cannot be read, which says
// nothing about the batch.
export async function batchStateOf(batchId) {
  try {
    return (await api.batchStates()).find((st) => st.batch_id === batchId) ?? null;
  } catch {
    return null;
  }
}

// Rule or selection edits make a shown plan describe something the user no longer asks for.
export function invalidatePlan() {
  if (renameState.plan && !renameState.planConsumed && !renameState.planStale) {
    renameState.planStale = true;
    renameChanged();
  }
}

// Names that batches of this session gave, per folder. A rescan and a select-all leave
// these files unselected, so repeating the same steps never renames a file twice.
const renamedNames = new Map();   // root_path -> Set of names

export function markRenamed(scan, name) {
  if (!scan) return;
  if (!renamedNames.has(scan.root_path)) renamedNames.set(scan.root_path, new Set());
  renamedNames.get(scan.root_path).add(name);
}

// After an undo the name is free again: a file that takes it later is a new one.
export function unmarkRenamed(rootPath, name) {
  const names = renamedNames.get(rootPath);
  if (names) names.delete(name);
}

export function renamedThisSession(scan, name) {
  const names = scan && renamedNames.get(scan.root_path);
  return Boolean(names && names.has(name));
}

// Runs and undos change what the journals say of a batch, wherever they are
// made; views that show a batch's states listen here instead of asking on a timer.
const batchListeners = new Set();

export function onBatchesChanged(fn) {
  batchListeners.add(fn);
}

export function batchesChanged() {
  for (const fn of batchListeners) fn();
}

// The way to a batch's recovery report, opened at the items that need the
// user; set by whoever can show the history tab.
let recoveryOpener = () => {};

export function setRecoveryOpener(fn) {
  recoveryOpener = fn;
}

export function openRecoveryAtAttention(batchId) {
  recoveryOpener(batchId);
}

// A BatchState's counts: two states that agree on them describe the same
// journals, so a detail or report read under one still holds under the other.
export function sameBatchCounts(a, b) {
  return Boolean(a && b) && a.finished === b.finished && a.cancelled === b.cancelled && a.items === b.items
    && a.renamed === b.renamed && a.undone === b.undone && a.unsettled.length === b.unsettled.length;
}

// Every item the journals show renamed is put back: the same rule the native
// side uses to leave a batch out of the start's question.
export function whollyUndone(state) {
  return Boolean(state) && state.undone > 0 && state.undone >= state.renamed;
}
