// A batch cut short (the program was killed or the machine went down during a run)
// leaves its journal without an end. Nothing else tells the user at the next start,
// so the page asks once, after it loads, whether the newest batch stopped that way
// with some of its files possibly still renamed. The native side answers from the journals
// alone, so the question costs the same whatever the batch renamed; the recovery
// report, which looks at every file, is built only when the user opens it.
//
// The notice is said once per batch: following it or dismissing it is remembered
// by the batch's id, and it goes away as soon as this page runs another batch.

import { api } from './api.js';
import { byId, pathText, sentence } from './dom.js';
import { onLangChange, t } from './i18n.js';
import { onRenameChange, renameState } from './rename-state.js';
import { loadSetting, saveSetting } from './settings.js';

const SEEN = 'interruptedBatchSeen';

let found = null;   // { batchId, folder } of the unfinished batch while the notice is up

function render() {
  const notice = byId('interrupted-notice');
  notice.hidden = !found;
  if (!found) return;
  notice.dataset.batchId = found.batchId;
  byId('interrupted-text').replaceChildren(sentence(t('interruptedBatch'), found.folder ? pathText(found.folder) : found.batchId));
}

function close() {
  found = null;
  render();
}

function closeForGood() {
  if (found) saveSetting(SEEN, found.batchId);
  close();
}

// A run from this page has begun: its batch is the newest from then on.
const ranHere = () => Boolean(renameState.progress || renameState.exec);

// openReport(batchId) shows that batch's recovery report.
export function initInterruptedBatch(openReport) {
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
    const batch = await api.interruptedBatch();
    if (!batch || batch.batch_id === loadSetting(SEEN, (v) => typeof v === 'string', '')) return;
    // A run of this page, begun while the question was under way, is newer.
    if (ranHere()) return;
    found = { batchId: batch.batch_id, folder: batch.root_path };
    render();
  } catch {
    // Nothing to say.
  } finally {
    byId('interrupted-notice').dataset.checked = 'true';
  }
}
