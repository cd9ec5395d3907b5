// The recovery report of one batch: every item's state as the journals and the disk
// show it, read only.

import { nativeNode } from './native-texts.js';
import { api } from './api.js';
import { byId, clearMessage, exactName, h, pathText, replaceChildren, showMessage } from './dom.js';
import { t } from './i18n.js';

const STATE_LABEL = {
  renamed: 'stateRenamed',
  not_started: 'stateNotStarted',
  undone: 'stateUndone',
  manual: 'stateManual',
};

let report = null;
let seq = 0;
let waiting = null;  // { itemCount } while a report is awaited

// The pane while the analysis reads and hashes the batch's files: how many, when known.
function waitingNote(itemCount) {
  return h('p', { class: 'empty', testid: 'recovery-waiting',
    text: itemCount == null ? t('loading') : t('checkingFiles', itemCount) });
}

export async function loadRecovery(batchId, { itemCount = null } = {}) {
  const mine = ++seq;
  clearMessage(byId('detail-message'));
  report = null;
  waiting = { itemCount };
  replaceChildren(byId('recovery-report'), waitingNote(itemCount));
  try {
    const result = await api.recovery(batchId);
    if (mine !== seq) return;
    report = result;
  } catch (err) {
    if (mine !== seq) return;
    showMessage(byId('detail-message'), 'error', err);
  }
  waiting = null;
  render();
}

export function forgetRecovery() {
  seq += 1;
  report = null;
  waiting = null;
}

export function render() {
  const pane = byId('recovery-report');
  if (!report) {
    if (waiting) replaceChildren(pane, waitingNote(waiting.itemCount));
    else pane.replaceChildren();
    return;
  }
  const r = report;
  const attention = r.items.filter((i) => i.state === 'manual').length;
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
    r.corrupt_lines.length > 0
      ? h('p', { class: 'notice', dataset: { kind: 'danger' }, testid: 'recovery-corrupt-lines',
        text: t('corruptLines', r.corrupt_lines.join(', ')) })
      : null,
    r.items.length === 0
      ? h('p', { class: 'empty', testid: 'recovery-empty', text: t('recoveryEmpty') })
      : h('div', { class: 'table-wrap' }, h('table', { id: 'recovery-table', testid: 'recovery-table', class: 'grid' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col', class: 'col-status', text: t('colState') }),
          h('th', { scope: 'col', text: t('colSource') }),
          h('th', { scope: 'col', text: t('colTarget') }),
          h('th', { scope: 'col', text: t('colReason') }))),
        // Items left to the user first: they are what the report is looked at for.
        h('tbody', {}, [...r.items.filter((i) => i.state === 'manual'), ...r.items.filter((i) => i.state !== 'manual')].map((item, i) =>
          h('tr', { testid: `recovery-row-${i}`, dataset: { state: item.state } },
            h('td', { class: 'col-status' },
              h('span', { class: `badge badge-state-${item.state}`, text: STATE_LABEL[item.state] ? t(STATE_LABEL[item.state]) : item.state })),
            h('td', { class: 'name fit' }, exactName(item.source, { cut: true })),
            h('td', { class: 'name fit' }, exactName(item.target, { cut: true })),
            h('td', { class: 'reason', testid: 'recovery-reason' }, nativeNode(item.reason ?? ''))))))));
}
