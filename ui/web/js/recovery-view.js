// The recovery report of one batch: every item's state as the journals and the disk
// show it, read only. Items that need the user come first and are marked: those
// the analysis leaves to the user, and those whose state the journals leave
// unknown (the run stopped between journaling an item and recording it), worded
// as the history and the detail word them.

import { nativeNode } from './native-texts.js';
import { api } from './api.js';
import { byId, clearMessage, h, pathText, replaceChildren, showMessage, wholeName } from './dom.js';
import { t } from './i18n.js';
import { batchStateOf, itemKey, sameBatchCounts } from './rename-state.js';
import { newestOnly } from './newest-request.js';
import { unreadBlock, unreadItems } from './unread-batch.js';

const STATE_LABEL = {
  renamed: 'stateRenamed',
  not_started: 'stateNotStarted',
  undone: 'stateUndone',
  manual: 'stateManual',
};

let report = null;
let state = null;    // BatchState of the report's batch when it was read; null when unknown
let seq = 0;
let waiting = null;  // { itemCount } while a report is awaited
let toAttention = false;  // once drawn, scroll to the first item that needs the user
let unread = null;   // { stems, items } when the report is refused for an unread undo journal

// The pane while the analysis reads and hashes the batch's files: how many, when known.
function waitingNote(itemCount) {
  return h('p', { class: 'empty', testid: 'recovery-waiting',
    text: itemCount == null ? t('loading') : t('checkingFiles', itemCount) });
}

// With `attention`, the report opens at the items that need the user (a link
// that names them led here); otherwise at its top.
export async function loadRecovery(batchId, { itemCount = null, attention = false } = {}) {
  const mine = ++seq;
  clearMessage(byId('detail-message'));
  report = null;
  state = null;
  unread = null;
  waiting = { itemCount };
  toAttention = attention;
  replaceChildren(byId('recovery-report'), waitingNote(itemCount));
  return readNewest(batchId, mine);
}

// A report refused because an undo journal cannot be read is replaced by
// what the batch journal alone tells.
const readNewest = newestOnly(async (batchId, mine) => {
  if (mine !== seq) return;
  const states = batchStateOf(batchId);
  try {
    const result = await api.recovery(batchId);
    const found = await states;
    if (mine !== seq) return;
    report = result;
    state = found;
  } catch (err) {
    const known = await unreadItems(batchId, await states);
    if (mine !== seq) return;
    unread = known;
    showMessage(byId('detail-message'), 'error', err);
  }
  waiting = null;
  render();
});

// As the detail does: a report its batch has outgrown since it was read is read again.
export function followState(found, itemCount) {
  if (!report || waiting || !found || found.batch_id !== report.batch_id) return;
  if (sameBatchCounts(state, found)) return;
  loadRecovery(report.batch_id, { itemCount });
}

export function forgetRecovery() {
  seq += 1;
  report = null;
  state = null;
  unread = null;
  waiting = null;
}

function stateBadge(item, unknown) {
  const label = STATE_LABEL[item.state] ? t(STATE_LABEL[item.state]) : item.state;
  return h('span', { class: `badge badge-state-${unknown ? 'unknown' : item.state}`, testid: 'recovery-state',
    text: unknown ? t('stateUnknown') : label });
}

// Of an item whose state the journals leave unknown, what the disk shows now,
// then the analysis's own reason when it has one.
function reasonCell(item, unknown) {
  const label = STATE_LABEL[item.state] ? t(STATE_LABEL[item.state]) : item.state;
  return h('td', { class: 'reason', testid: 'recovery-reason' },
    unknown ? h('span', { class: 'unknown-note', text: t('unknownOnDisk', label) }) : null,
    unknown && item.reason ? ' ' : null,
    item.reason ? nativeNode(item.reason) : null);
}

export function render() {
  const pane = byId('recovery-report');
  if (!report) {
    if (waiting) replaceChildren(pane, waitingNote(waiting.itemCount));
    else if (unread) replaceChildren(pane, unreadBlock('recovery', unread));
    else pane.replaceChildren();
    return;
  }
  const r = report;
  const unknownKeys = new Set((state ? state.unsettled : []).map((u) => itemKey(u.source, u.target)));
  const isUnknown = (item) => unknownKeys.has(itemKey(item.source, item.target));
  const needsUser = (item) => item.state === 'manual' || isUnknown(item);
  const attention = r.items.filter((i) => i.state === 'manual').length;
  const unknownCount = r.items.filter(isUnknown).length;
  const rows = [...r.items.filter(needsUser), ...r.items.filter((i) => !needsUser(i))];
  replaceChildren(pane,
    h('dl', { class: 'facts' },
      h('dt', { text: t('batchIdLabel') }), h('dd', { class: 'mono', testid: 'recovery-batch-id', text: r.batch_id }),
      h('dt', { text: t('rootPathLabel') }), h('dd', { testid: 'recovery-root-path' }, pathText(r.root_path))),
    h('p', {
      class: 'notice', testid: 'recovery-finished',
      dataset: { kind: r.finished && attention === 0 ? 'ok' : 'warn', finished: String(r.finished), attention: String(attention) },
      // A finished batch with items left to the user is not a plain success.
      text: !r.finished ? t('finishedNo') : attention > 0 ? t('finishedAttention', attention) : t('finishedYes'),
    }),
    unknownCount > 0
      ? h('p', { class: 'notice', testid: 'recovery-unsettled', text: t('unsettledCount', unknownCount) })
      : null,
    r.corrupt_lines.length > 0
      ? h('p', { class: 'notice', dataset: { kind: 'danger' }, testid: 'recovery-corrupt-lines',
        text: t('corruptLines', r.corrupt_lines.join(', ')) })
      : null,
    r.items.length === 0
      ? h('p', { class: 'empty', testid: 'recovery-empty', text: t('recoveryEmpty') })
      : h('div', { class: 'table-wrap' }, h('table', { id: 'recovery-table', testid: 'recovery-table',
        class: r.items.some((i) => i.reason || isUnknown(i)) ? 'grid' : 'grid no-reason' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col', class: 'col-status', text: t('colState') }),
          h('th', { scope: 'col', text: t('colSource') }),
          h('th', { scope: 'col', text: t('colTarget') }),
          h('th', { scope: 'col', text: t('colReason') }))),
        // Items left to the user first: they are what the report is looked at for.
        h('tbody', {}, rows.map((item, i) => {
          const unknown = isUnknown(item);
          return h('tr', { testid: `recovery-row-${i}`, class: needsUser(item) ? 'needs-user' : '',
            dataset: { state: item.state, attention: String(needsUser(item)), unknown: unknown ? 'true' : undefined } },
          h('td', { class: 'col-status' }, stateBadge(item, unknown)),
          h('td', { class: 'name' }, wholeName(item.source)),
          h('td', { class: 'name' }, wholeName(item.target)),
          reasonCell(item, unknown));
        })))));
  if (toAttention) {
    toAttention = false;
    const first = pane.querySelector('tr.needs-user');
    if (first) first.scrollIntoView({ block: 'center' });
  }
}
