// Preview, execute (with live progress and cancel), the per-file result and the undo
// of the batch just run.

import { PROGRESS_EVENT, api, errorText, listen } from './api.js';
import { busyKind, cancelRunningTask, isBusy, isCancellable, isCancelling, onBusyChange, runTask } from './busy.js';
import { byId, clearMessage, exactName, h, markedText, plainText, showMessage, wholeName } from './dom.js';
import { onLangChange, t } from './i18n.js';
import { rescan, selectedNames } from './files-view.js';
import { nativeNode } from './native-texts.js';
import { createVirtualRows } from './virtual-rows.js';
import { batchStateOf, batchesChanged, invalidatePlan, itemKey, markRenamed, onBatchesChanged, onRenameChange, openRecoveryAtAttention, renameChanged, renameState, undoneInHistory, unmarkRenamed } from './rename-state.js';
import { createRuleEditor, isValidRuleState } from './rule-editor.js';
import { loadSetting, saveSetting } from './settings.js';

let ruleEditor = null;
let planRows = null;
let execRows = null;
let undoRows = null;
// The plan and the results need the whole width, for both names of a row and
// its reason whole: 'review' shows them alone, 'edit' the files and the rule.
let stage = 'edit';

function message() {
  return byId('rename-message');
}

// A plan status is "ready", "unchanged" or { conflict: reason }.
function statusOf(item) {
  if (item.status === 'ready') return { kind: 'ready', label: t('statusReady'), reason: '' };
  if (item.status === 'unchanged') return { kind: 'unchanged', label: t('statusUnchanged'), reason: '' };
  const reason = item.status && typeof item.status === 'object' ? String(item.status.conflict ?? '') : '';
  return { kind: 'conflict', label: t('statusConflict'), reason };
}

async function preview() {
  const scan = renameState.scan;
  if (!scan || byId('preview').disabled) return;
  clearMessage(message());
  const built = ruleEditor.getRule();
  if (built.error) {
    showMessage(message(), 'error', built.error);
    return;
  }
  const ids = [...renameState.selected].sort((a, b) => a - b);
  // Marks for the page benchmark: click to painted table against the native call.
  performance.clearMarks();
  performance.mark('preview-click');
  await runTask('preview', async () => {
    try {
      performance.mark('preview-native-start');
      const plan = await api.preview(scan.root_token, ids, built.rule);
      performance.mark('preview-native-end');
      Object.assign(renameState, { plan, planStale: false, planConsumed: false, progress: null, exec: null, undo: null });
      stage = 'review';
    } catch (err) {
      // A refused preview leaves no plan: the one shown before would no longer match.
      renameState.plan = null;
      showMessage(message(), 'error', err);
    }
    renameChanged();
    if (renameState.plan) bringIntoView(byId('plan-heading'));
    requestAnimationFrame(() => setTimeout(() => performance.mark('preview-rendered')));
  });
}

async function execute() {
  const plan = renameState.plan;
  if (!plan) return;
  clearMessage(message());
  const before = selectedNames();
  let done = null;
  renameState.progress = { batch_id: '', done: 0, total: plan.summary.ready, current_target: '' };
  renameState.exec = null;
  renameState.undo = null;
  stage = 'review';
  await runTask('execute', async () => {
    renameChanged();
    api.setProgress(0);
    try {
      const [batchId, items, cancelled] = await api.execute(plan.summary.plan_id);
      done = { batchId, items, cancelled };
      renameState.exec = done;
    } catch (err) {
      showMessage(message(), 'error', err);
    } finally {
      // The native side removes the plan whatever the outcome.
      renameState.planConsumed = true;
      api.setProgress(-2);
      renameChanged();
    }
  });
  if (done) {
    bringIntoView(byId('exec-result'));
    batchesChanged();
    // A renamed file leaves the selection: a repeated select-all, preview and run
    // must never rename it a second time.
    for (const item of done.items) {
      if (!item.ok) continue;
      before.delete(item.source_name);
      markRenamed(renameState.scan, item.target_name);
    }
    await rescan(before);
  }
}

async function undoLastBatch() {
  const exec = renameState.exec;
  if (!exec) return;
  clearMessage(message());
  const before = selectedNames();
  let results = null;
  stage = 'review';
  await runTask('undo', async () => {
    // The last undo's list and the run's finished progress describe what was
    // before this undo: neither is left on show while it runs, nor beside the
    // counts read after it should it fail.
    Object.assign(renameState, { undo: null, undoCancelled: false, undoing: true, progress: null });
    renameChanged();
    // The undo reports no progress of its own: the taskbar says only that it runs.
    api.setProgress(-1);
    try {
      results = await api.undo(exec.batchId);
      renameState.undo = results;
      // The page asked for the cancel: what the undo did not take may be what
      // the cancel kept it from.
      renameState.undoCancelled = isCancelling();
      if (!exec.undoneHere) exec.undoneHere = new Set();
      for (const r of results) if (r.ok) exec.undoneHere.add(itemKey(r.source, r.target));
    } catch (err) {
      showMessage(message(), 'error', err);
    }
    // Whatever the undo did, refused or cancelled included, what is still
    // renamed is read from the journals before the result is drawn.
    await readJournal(exec);
    renameState.undoing = false;
    api.setProgress(-2);
    renameChanged();
  });
  if (results) {
    bringIntoView(byId('undo-result'));
    batchesChanged();
    const scan = renameState.scan;
    for (const item of results) {
      if (!item.ok) continue;
      // The file has its old name again and may be chosen like any other.
      if (scan) unmarkRenamed(scan.root_path, item.target);
      if (before.delete(item.target)) before.add(item.source);
    }
    await rescan(before);
  }
}

// The batch's state from its journals alone, kept on the run it describes.
// Unknown (null) when they cannot be read: nothing is then said of what is left.
async function readJournal(exec) {
  const state = await batchStateOf(exec.batchId);
  exec.journal = state;
}

// How many of the run's items the journals show still renamed; null when unknown
// (the states could not be read, or an undo journal of the batch could not be,
// which leaves its counts null).
function stillRenamed(exec) {
  const j = exec.journal;
  return j && j.renamed !== null && j.undone !== null ? Math.max(0, j.renamed - j.undone) : null;
}

// What the last undo from here left renamed: the run's renamed items that no
// undo known to this page put back and that are missing from the undo's own
// answer. The undo answers only for the items it took: one whose file or old
// name it found changed is never taken (its reason is the report's), and a
// cancel, even during its first look at the files, ends the list early. So an
// item is said to be one the cancel may have kept the undo from only when the
// page asked for a cancel. These are listed by name only when the journals
// count as many items still renamed as the page does (failed ones included);
// otherwise an undo the page did not see was made, and only the journals'
// count is known.
function notReached(exec, results) {
  const undone = (i) => {
    const key = itemKey(i.source_name, i.target_name);
    return (exec.undoneHere && exec.undoneHere.has(key)) || undoneInHistory(exec, i);
  };
  const left = exec.items.filter((i) => i.ok && !undone(i));
  const taken = new Set(results.map((r) => itemKey(r.source, r.target)));
  const items = left.filter((i) => !taken.has(itemKey(i.source_name, i.target_name)))
    .map((i) => ({ source: i.source_name, target: i.target_name, ok: false, error: '', left: true }));
  const known = stillRenamed(exec);
  if (known === null || known === left.length) return { count: items.length, items };
  const failed = results.filter((r) => !r.ok).length;
  return { count: Math.max(0, known - failed), items: [] };
}

// An undo made anywhere (the history's included) changes what is left of the
// run shown here; the journals say how much, without a look at its files.
async function followJournal() {
  const exec = renameState.exec;
  if (!exec) return;
  await readJournal(exec);
  if (renameState.exec === exec) renameChanged();
}

// What the user's click produced comes into view, from its top: the plan
// panel scrolls and a result may start below its fold. It starts below the
// heads that stay at the panel's top (the panel's own, and the run's result's
// when an undo's result is brought in), never under them. Only the plan panel
// and the result's own list scroll, never the page.
function bringIntoView(node) {
  if (!node || node.hidden) return;
  const panel = node.closest('.plan-panel');
  const list = node.querySelector('.table-wrap');
  if (list) list.scrollTop = 0;
  if (!panel) return;
  const covered = [...panel.querySelectorAll(':scope > .panel-head, #exec-result > .result-head')]
    .filter((head) => !node.contains(head) && getComputedStyle(head).position === 'sticky')
    .reduce((sum, head) => sum + head.getBoundingClientRect().height, 0);
  panel.scrollTop += node.getBoundingClientRect().top - panel.getBoundingClientRect().top - panel.clientTop - covered;
}

// The run's result's head stays just under the panel's head, however many
// lines that takes in the page's language.
function followPlanHead() {
  const head = document.querySelector('.plan-panel > .panel-head');
  new ResizeObserver(() => head.parentElement.style.setProperty('--plan-head', `${head.offsetHeight}px`)).observe(head);
}

// Events may come far faster than frames: only the latest one is drawn, once per frame,
// so that a click (Cancel) always finds the page free.
let progressFrame = 0;

function onProgress(event) {
  if (busyKind() !== 'execute') return;
  const p = event && event.payload;
  if (!p || typeof p.done !== 'number') return;
  renameState.progress = p;
  if (progressFrame) return;
  progressFrame = requestAnimationFrame(() => {
    progressFrame = 0;
    if (busyKind() !== 'execute') return;
    const latest = renameState.progress;
    renderProgress();
    if (latest && latest.total > 0) api.setProgress(Math.min(latest.done / latest.total, 1));
  });
}

function renderProgress() {
  const p = renameState.progress;
  const wrap = byId('exec-progress-wrap');
  const bar = byId('exec-progress');
  wrap.hidden = !p && !renameState.undoing;
  wrap.dataset.undoing = String(Boolean(renameState.undoing));
  if (renameState.undoing) {
    // How far an undo is, the page cannot tell: the bar shows only that it runs.
    bar.removeAttribute('value');
    byId('exec-progress-text').textContent = isCancelling() ? t('cancelling') : t('undoRunning');
    byId('exec-progress-current').replaceChildren();
    return;
  }
  if (!p) return;
  bar.max = Math.max(p.total, 1);
  bar.value = Math.min(p.done, bar.max);
  byId('exec-progress-text').textContent = t('progressText', p.done, p.total);
  byId('exec-progress-current').replaceChildren(...markedText(p.current_target || ''));
}

function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// Names the native side accepts but the user most likely does not want: nothing left
// before the extension, or a leading dot gained (the file gets hidden) or lost (a
// hidden file shows up).
export function nameWarning(source, target) {
  if (typeof target !== 'string' || target === source) return '';
  if (target.startsWith('.') && !source.startsWith('.')) return t('warnHidden');
  if (source.startsWith('.') && !target.startsWith('.')) return t('warnUnhidden');
  if (target.lastIndexOf('.') > 0 && stem(target).trim() === '') return t('warnEmptyStem');
  return '';
}

function planRow(item) {
  const s = statusOf(item);
  const warning = s.kind === 'ready' ? nameWarning(item.source_name, item.target_name) : '';
  return h('tr', { id: `plan-row-${item.file_id}`, testid: `plan-row-${item.file_id}`,
    dataset: { status: s.kind, warning: warning ? 'true' : undefined } },
    h('td', { class: 'name', title: plainText(item.source_name) }, exactName(item.source_name)),
    h('td', { class: 'name', title: plainText(item.target_name) }, exactName(item.target_name)),
    h('td', { class: 'col-status' }, h('span', { class: `badge badge-${s.kind}`, testid: 'plan-status', text: s.label })),
    h('td', { class: warning && !s.reason ? 'reason warning' : 'reason', testid: 'plan-reason', title: s.reason ? undefined : warning || undefined },
      s.reason ? nativeNode(s.reason) : warning));
}

function resultRow(prefix, i, source, target, ok, error) {
  return h('tr', { id: `${prefix}-row-${i}`, testid: `${prefix}-row-${i}`, dataset: { ok: String(ok) } },
    h('td', { class: 'name' }, wholeName(source)),
    h('td', { class: 'name' }, wholeName(target)),
    h('td', { class: 'col-status' }, h('span', { class: `badge badge-${ok ? 'ok' : 'failed'}`, text: ok ? t('ok') : t('failed') })),
    h('td', { class: 'reason', testid: `${prefix}-error` }, error ? nativeNode(error) : null));
}

function renderPlan() {
  const { plan, planStale, planConsumed, exec } = renameState;
  const summary = byId('plan-summary');
  const notice = byId('plan-notice');
  const table = byId('plan-table');
  const wrap = byId('plan-wrap');
  if (!plan) {
    summary.textContent = exec ? '' : t('planEmpty');
    summary.hidden = Boolean(exec);
    notice.hidden = true;
    table.hidden = true;
    wrap.hidden = true;
    planRows.set([]);
    return;
  }
  const s = plan.summary;
  summary.hidden = false;
  summary.textContent = t('planSummary', s.total, s.ready, s.unchanged, t('planConflicts', s.conflict));
  let note = null;
  let kind = 'warn';
  const warned = planConsumed ? 0
    : plan.items.filter((i) => statusOf(i).kind === 'ready' && nameWarning(i.source_name, i.target_name)).length;
  // A changed rule or selection outdates the conflicts too: the note says so
  // first, and the rows are marked as the old preview's.
  if (planConsumed) note = t('planConsumed');
  else if (planStale) note = t('planStale');
  else if (s.blocked) { note = t('planBlocked'); kind = 'danger'; }
  else if (s.ready === 0) note = t('planNothingReady');
  else if (warned > 0) note = t('planNameWarnings', warned);
  notice.textContent = note || '';
  notice.dataset.kind = kind;
  notice.dataset.blocked = String(Boolean(s.blocked));
  notice.dataset.stale = String(Boolean(planStale && !planConsumed));
  notice.hidden = !note;
  wrap.dataset.stale = String(Boolean(planStale && !planConsumed));
  // After a run the result table takes the room; the consumed plan is no longer shown.
  table.hidden = Boolean(exec);
  wrap.hidden = Boolean(exec);
  // Conflicts first: one of them blocks the whole batch, and the user has to
  // find each to change the rule or the selection.
  if (!exec) {
    const reason = (i) => statusOf(i).reason || (statusOf(i).kind === 'ready' && nameWarning(i.source_name, i.target_name));
    table.classList.toggle('no-reason', !plan.items.some(reason));
    const conflict = (i) => statusOf(i).kind === 'conflict';
    planRows.set([...plan.items.filter(conflict), ...plan.items.filter((i) => !conflict(i))]);
  }
}

function renderResults() {
  const { exec, undo } = renameState;
  byId('exec-result').hidden = !exec;
  if (!exec) {
    execRows.set([]);
    undoRows.set([]);
    return;
  }
  const okCount = exec.items.filter((i) => i.ok).length;
  // Said only of what the history's undos put back; later undos from here are
  // in the undo result below and change nothing in this sentence.
  const fromHistory = exec.items.filter((i) => i.ok && undoneInHistory(exec, i)).length;
  byId('exec-summary').textContent = t('execSummary', exec.batchId, okCount, exec.items.length - okCount)
    + (fromHistory > 0 ? ` — ${t('execUndoneInHistory', fromHistory, okCount)}` : '');
  byId('exec-cancelled').hidden = !exec.cancelled;
  // Failed files first: they are what the user has to act on.
  const ordered = [...exec.items.filter((i) => !i.ok), ...exec.items.filter((i) => i.ok)];
  byId('exec-result-table').classList.toggle('no-reason', !exec.items.some((i) => i.error));
  execRows.set(ordered);
  byId('undo-result').hidden = !undo;
  undoCancelledNote(Boolean(undo && renameState.undoCancelled));
  byId('exec-result').dataset.withUndo = String(Boolean(undo));
  if (!undo) {
    undoRows.set([]);
    return;
  }
  const left = notReached(exec, undo);
  const undoOk = undo.filter((i) => i.ok).length;
  const failed = undo.length - undoOk;
  let summary = t('undoSummary', undoOk, failed);
  if (left.count > 0) summary = failed > 0 ? t('undoSummaryLeftFailed', left.count, undoOk, failed) : t('undoSummaryLeft', left.count, undoOk);
  else if (undo.length === 0) summary = t('undoNothing');
  const node = byId('undo-summary');
  node.textContent = summary;
  node.dataset.kind = left.count > 0 || failed > 0 ? 'warn' : 'ok';
  node.dataset.notReached = String(left.count);
  leftOverLink(left.count > 0);
  const reason = renameState.undoCancelled ? t('undoNotReached') : t('undoLeftNow');
  for (const item of left.items) item.reason = reason;
  byId('undo-result-table').classList.toggle('no-reason', !undo.some((i) => i.error) && left.items.length === 0);
  // What still needs the user comes first: failures, then what the undo did not reach.
  undoRows.set([...undo.filter((i) => !i.ok), ...left.items, ...undo.filter((i) => i.ok)]);
}

// Under the undo's summary when the page asked for the undo's cancel.
function undoCancelledNote(shown) {
  let note = byId('undo-cancelled');
  if (!note && shown) {
    note = h('p', { class: 'notice', id: 'undo-cancelled', testid: 'undo-cancelled' });
    byId('undo-result').querySelector('.result-head').after(note);
  }
  if (!note) return;
  note.hidden = !shown;
  note.textContent = t('undoCancelled');
}

// Beside the undo's summary when items were not reached: the batch's
// recovery report, opened at the items that need the user, names each one's
// state and reason.
function leftOverLink(shown) {
  let link = byId('undo-left-open');
  if (!link && shown) {
    link = h('button', { type: 'button', class: 'small', id: 'undo-left-open', testid: 'undo-left-open',
      onclick: () => { if (renameState.exec) openRecoveryAtAttention(renameState.exec.batchId); } });
    byId('undo-summary').after(link);
  }
  if (!link) return;
  link.hidden = !shown;
  link.textContent = t('detailLeftOpen');
}

function updateControls() {
  const busy = isBusy();
  const { scan, plan, planStale, planConsumed, exec } = renameState;
  byId('rule-fieldset').disabled = busy;
  byId('preview').disabled = busy || !scan || renameState.selected.size === 0;
  byId('execute').disabled = busy || !plan || planStale || planConsumed ||
    plan.summary.blocked || plan.summary.ready === 0;
  const cancel = byId('cancel-task');
  cancel.disabled = !isCancellable();
  cancel.textContent = isCancelling() ? t('cancelling') : t('cancel');
  // Once the journals were read after an undo (here or from the history), they
  // say whether anything is left for another one; unknown is not nothing.
  byId('undo-last-batch').disabled = busy || !exec || !exec.items.some((i) => i.ok) || stillRenamed(exec) === 0;
}

// The stage of the tab (see `stage`): the files and the rule while
// there is nothing to review, else what the user chose last; the toggle says
// where it leads.
function renderStage() {
  const { plan, exec } = renameState;
  const reviewable = Boolean(plan || exec);
  if (!reviewable) stage = 'edit';
  const grid = byId('rename-grid');
  grid.dataset.stage = stage;
  grid.dataset.reviewable = String(reviewable);
  const toggle = byId('stage-toggle');
  toggle.hidden = !reviewable;
  toggle.textContent = stage === 'review' ? t('planShowFiles') : exec ? t('planShowResult') : t('planShowPreview');
}

function toggleStage() {
  stage = stage === 'review' ? 'edit' : 'review';
  renderStage();
}

function renderAll() {
  renderStage();
  renderPlan();
  renderProgress();
  renderResults();
  updateControls();
}

export function initPlanView() {
  planRows = createVirtualRows(byId('plan-rows'), planRow);
  execRows = createVirtualRows(byId('exec-rows'), (it, i) => {
    const tr = resultRow('exec', i, it.source_name, it.target_name, it.ok, it.error);
    if (it.ok && undoneInHistory(renameState.exec, it)) tr.dataset.undoneInHistory = 'true';
    return tr;
  });
  undoRows = createVirtualRows(byId('undo-rows'),
    (it, i) => {
      // Which way the name went: from the batch's name back to the one before.
      const tr = resultRow('undo', i, it.target, it.source, it.ok, it.error);
      if (it.left) {
        tr.dataset.notReached = 'true';
        tr.querySelector('.badge').textContent = t('undoManual');
        tr.querySelector('.reason').textContent = it.reason;
      }
      return tr;
    });
  // The last rule comes back at the next start.
  ruleEditor = createRuleEditor(byId('rule-editor'), () => {
    invalidatePlan();
    saveSetting('rule', ruleEditor.getState());
  }, loadSetting('rule', isValidRuleState, null));
  byId('rule-form').addEventListener('submit', (e) => { e.preventDefault(); preview(); });
  byId('preview').addEventListener('click', preview);
  byId('execute').addEventListener('click', execute);
  byId('cancel-task').addEventListener('click', () => cancelRunningTask(message()));
  byId('undo-last-batch').addEventListener('click', undoLastBatch);
  byId('stage-toggle').addEventListener('click', toggleStage);
  followPlanHead();
  onBusyChange(() => {
    updateControls();
    if (renameState.undoing) renderProgress();
  });
  onRenameChange(renderAll);
  onBatchesChanged(followJournal);
  onLangChange(() => { ruleEditor.render(); renderAll(); });
  listen(PROGRESS_EVENT, onProgress).catch((err) => showMessage(message(), 'error', errorText(err)));
  renderAll();
}
