// A batch cut short (the program was killed or the machine went down during a run)
// leaves its journal without an end. Nothing else tells the user at the next start,
// so the page looks at the newest batch once, after it loads, and says so when that
// batch did not finish. The notice goes away for good once it is followed or
// dismissed; the recovery report stays in the history.

import { api } from './api.js';
import { byId } from './dom.js';
import { onLangChange, t } from './i18n.js';
import { renameState } from './rename-state.js';

let found = null;   // { batchId, folder } of the unfinished batch while the notice is up

function render() {
  const notice = byId('interrupted-notice');
  notice.hidden = !found;
  if (!found) return;
  notice.dataset.batchId = found.batchId;
  byId('interrupted-text').textContent = t('interruptedBatch', found.folder || found.batchId);
}

function close() {
  found = null;
  render();
}

// openReport(batchId) shows that batch's recovery report.
export function initInterruptedBatch(openReport) {
  byId('interrupted-open').addEventListener('click', () => {
    const { batchId } = found || {};
    close();
    if (batchId) openReport(batchId);
  });
  byId('interrupted-dismiss').addEventListener('click', close);
  onLangChange(render);
  render();
  // The check lists the history and reads the newest batch's files: work that
  // waits until the page has loaded rather than compete with its start.
  if (document.readyState === 'complete') checkNewestBatch();
  else window.addEventListener('load', () => checkNewestBatch(), { once: true });
}

// Any refusal (no journal folder, a damaged journal, a folder that moved) leaves the
// page as it was: the history tab shows those in full.
async function checkNewestBatch() {
  try {
    const [rows] = await api.listBatches();
    const newest = rows[0];
    if (!newest) return;
    const report = await api.recovery(newest.batch_id);
    // A run of this page, started while the check was under way, is not cut short.
    const own = [renameState.progress && renameState.progress.batch_id, renameState.exec && renameState.exec.batchId];
    if (report.finished || own.includes(newest.batch_id)) return;
    found = { batchId: newest.batch_id, folder: report.root_path || newest.root_path };
    render();
  } catch {
    // Nothing to say.
  }
}
