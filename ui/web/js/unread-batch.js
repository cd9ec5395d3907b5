// What the detail and the recovery report say of a batch whose state cannot
// be read because an undo journal of it refuses: what is known (its items as
// the batch journal names them, with the last step it records for each),
// what is not (whether an undo put any back), which file stands in the way,
// and that nothing is changed meanwhile. The file's own failure is the
// pane's message.

import { api } from './api.js';
import { h, wholeName } from './dom.js';
import { t } from './i18n.js';

const STEP_LABEL = { renamed: 'stepRenamed', failed: 'stepFailed', begun: 'stepBegun' };

// The batch journal's items when `state` (a BatchState) names undo journals
// it could not read; null when it names none, or the batch journal itself
// cannot be read either (then the message says why).
export async function unreadItems(batchId, state) {
  if (!state || !Array.isArray(state.unread) || state.unread.length === 0) return null;
  try {
    return { stems: state.unread, items: await api.batchItems(batchId) };
  } catch {
    return null;
  }
}

// `prefix` names the pane ("detail", "recovery") in the test ids.
export function unreadBlock(prefix, { stems, items }) {
  const files = stems.map((s) => `${s}.jsonl`).join(', ');
  return h('div', { class: 'unread-batch', testid: `${prefix}-unread` },
    h('p', { class: 'notice', dataset: { kind: 'danger' }, testid: `${prefix}-unread-blocked`,
      text: t('unreadBlocked', files) }),
    h('p', { class: 'notice', testid: `${prefix}-unread-safe`, text: t('unreadSafe', t('refresh')) }),
    h('p', { testid: `${prefix}-unread-known`, text: t('unreadKnown', items.length) }),
    h('div', { class: 'table-wrap' }, h('table', { class: 'grid', testid: `${prefix}-unread-table` },
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col', text: t('colSource') }),
        h('th', { scope: 'col', text: t('colTarget') }),
        h('th', { scope: 'col', class: 'col-status', text: t('colJournalStep') }))),
      h('tbody', {}, items.map((item, i) => h('tr', { testid: `${prefix}-unread-row-${i}`, dataset: { step: item.step } },
        h('td', { class: 'name' }, wholeName(item.source)),
        h('td', { class: 'name' }, wholeName(item.target)),
        h('td', { class: 'col-status', text: t(STEP_LABEL[item.step] ?? 'stepBegun') })))))),
    h('p', { testid: `${prefix}-unread-unknown`, text: t('unreadNotKnown') }));
}
