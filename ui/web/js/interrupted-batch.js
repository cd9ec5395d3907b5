// A batch cut short (the program was killed or the machine went down during a run)
// leaves its journal without an end. Nothing else tells the user at the next start,
// so the page asks once, after it loads, whether the newest batch stopped that way
// with some of its files possibly still renamed. The native side answers from the journals
// alone, so the question costs the same whatever the batch renamed; the recovery
// report, which looks at every file, is built only when the user opens it.
//
// An undo run cut short the same way leaves files of its batch with their new names
// and others with their old ones; the question covers the newest undo run too, and
// the notice then takes the user to the batch's recovery report just the same.
//
// The notice is said once per run: following it or dismissing it is remembered by
// the run's id (the batch's, or the undo run's), and it goes away as soon as this
// page runs another batch, or once an undo (from either tab) has put back every
// item the journals show renamed: there is then nothing of the batch left to
// look at. A few ids are remembered, not only the last: a newer journal that
// stops counting (a damaged line) must not bring back an older notice.

import { api } from './api.js';
import { byId, pathText, sentence } from './dom.js';
import { onLangChange, t } from './i18n.js';
import { batchStateOf, onBatchesChanged, onRenameChange, renameState, setRecoveryOpener, whollyUndone } from './rename-state.js';
import { loadSetting, saveSetting } from './settings.js';

const SEEN = 'interruptedBatchSeen';
const SEEN_KEPT = 32;

// { batchId, runId, folder, undo } of the unfinished run while the notice is up.
let found = null;

// Oldest first. Earlier pages kept the one last id as a plain string.
function seenRuns() {
  const ids = loadSetting(SEEN,
    (v) => typeof v === 'string' || (Array.isArray(v) && v.every((id) => typeof id === 'string')), []);
  return typeof ids === 'string' ? [ids] : ids;
}

function rememberRun(runId) {
  const ids = seenRuns().filter((id) => id !== runId);
  ids.push(runId);
  saveSetting(SEEN, ids.slice(-SEEN_KEPT));
}

function render() {
  const notice = byId('interrupted-notice');
  notice.hidden = !found;
  if (!found) return;
  notice.dataset.batchId = found.batchId;
  notice.dataset.kind = found.undo ? 'undo' : 'batch';
  byId('interrupted-text').replaceChildren(sentence(t(found.undo ? 'interruptedUndo' : 'interruptedBatch'),
    found.folder ? pathText(found.folder) : found.batchId));
}

function close() {
  found = null;
  render();
}

function closeForGood() {
  if (found) rememberRun(found.runId);
  close();
}

// A run from this page has begun: its batch is the newest from then on.
const ranHere = () => Boolean(renameState.progress || renameState.exec);

// After an undo: the batch's states from the journals alone, never its files.
async function checkStillLeft() {
  const batchId = found && found.batchId;
  if (!batchId) return;
  // Unknown states leave the notice: nothing says the batch is undone.
  const state = await batchStateOf(batchId);
  if (found && found.batchId === batchId && whollyUndone(state)) close();
}

// openReport(batchId) shows that batch's recovery report; the rename tab's
// undo result leads there too.
export function initInterruptedBatch(openReport) {
  setRecoveryOpener(openReport);
  onBatchesChanged(checkStillLeft);
  byId('interrupted-open').addEventListener('click', () => {
    const { batchId } = found || {};
    closeForGood();
    if (batchId) openReport(batchId);
  });
  byId('interrupted-dismiss').addEventListener('click', closeForGood);
  onRenameChange(() => {
    if (found && ranHere()) close();
  });
  onLangChange(render);
  render();
  if (document.readyState === 'complete') checkNewestBatch();
  else window.addEventListener('load', () => checkNewestBatch(), { once: true });
}

// Any refusal (no journal folder, a journal that cannot be read) leaves the page as
// it was: the history tab shows those in full. data-checked on the notice tells that
// the question has had its answer, whatever it was.
async function checkNewestBatch() {
  try {
    const run = await api.interruptedBatch();
    if (!run) return;
    const runId = run.undo_batch_id || run.batch_id;
    if (seenRuns().includes(runId)) return;
    // A run of this page, begun while the question was under way, is newer.
    if (ranHere()) return;
    found = { batchId: run.batch_id, runId, folder: run.root_path, undo: Boolean(run.undo_batch_id) };
    render();
  } catch {
    // Nothing to say.
  } finally {
    byId('interrupted-notice').dataset.checked = 'true';
  }
}
