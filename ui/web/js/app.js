// Entry module of the batch-rename page.
//
// Stable hooks for end-to-end tests: every control below has this value both as its
// id and as data-testid. Rows carry data-* state so a test can read outcomes without
// parsing visible (translated) text. Native texts are always shown verbatim.
//
// Page
//   tab-rename, tab-history, tab-convert   tabs (aria-selected tells the active one)
//   app-title                          the header: the batch rename's, or the conversion tab's name
//   lang-select                        language menu (zh-CN en de fr es it pt): page texts and app_set_locale
//   settings-toggle, settings-panel    opens / closes the settings panel
//   telemetry-switch                   checkbox: telemetry_get_state, telemetry_set_enabled
//   telemetry-message, telemetry-not-ready   refusal text verbatim; "not ready" note
//   settings-close                     closes the panel
//   about-updates                      "About and updates" (data-phase): app-version (data-version),
//                                      updates-unavailable (a build without an update key, instead of update-check),
//                                      update-check, update-status (data-version), update-notes,
//                                      update-download, update-cancel, update-progress (data-received,
//                                      data-total), update-install, update-message (data-reason)
// Rename tab (view-rename)
//   pick-folder, rescan                rename_pick_and_scan, rename_rescan
//   folder-path                        root_path of the current scan
//   rename-message                     last error of this tab, native text verbatim (data-kind="error")
//   interrupted-notice                 the newest batch stopped before its end (data-batch-id), said once per
//                                      batch and gone once another batch runs; data-checked once the start's
//                                      question has its answer, whatever it was:
//                                      interrupted-text, interrupted-open (its recovery report), interrupted-dismiss
//   file-count, scan-notice            selection count; truncation / unlisted-files note
//   select-all, select-none            selection buttons (hidden files start unselected after a scan)
//   left-out, left-out-text            files renamed in this session that the selection leaves out;
//   include-left-out                   selects them too
//   file-table, file-empty             file list; rows file-row-<id> (data-name), checkboxes file-check-<id>
//   rule-form, rule-fieldset           rule editor (fieldset is disabled while a task runs)
//   rule-mode                          affix | replace | number | chain
//   rule-prefix, rule-suffix           affix fields
//   rule-find, rule-replace-with       replace fields
//   rule-base-name, rule-start, rule-padding   number fields
//   rule-chain                         chain member list (mode chain); members rule-chain-<i>
//   rule-chain-add                     add a member (disabled at 8)
//   rule-chain-<i>-mode, -prefix, -suffix, -find, -replace-with, -base-name, -start, -padding
//   rule-chain-<i>-up, -down, -remove  member order and removal
//   preview, execute, cancel-task      rename_preview, rename_execute, rename_cancel
//   plan-summary, plan-notice          counts; blocked / stale / consumed note (data-blocked, data-stale="true|false";
//                                      plan-wrap data-stale marks the rows of a preview the rule or selection outdated)
//   plan-table                         rows plan-row-<file_id> (data-status ready|unchanged|conflict, data-warning),
//                                      cells [data-testid=plan-status], [data-testid=plan-reason]
//   exec-progress, exec-progress-text, exec-progress-current   live "rename://progress"; while an undo
//                                      runs, an indeterminate bar (exec-progress-wrap data-undoing="true")
//   exec-result, exec-summary, exec-cancelled, exec-result-table
//                                      rows exec-row-<i> (data-ok), cells [data-testid=exec-error]
//   undo-last-batch                    rename_undo of the batch just run (disabled once nothing is left to undo)
//   undo-result, undo-summary, undo-result-table   rows undo-row-<i> (data-ok), cells undo-error
//   undo-cancelled                     the undo was cancelled from the page
//   undo-left-open                     the recovery report at the items that need the user, when the undo did not
//                                      reach every item (those rows: data-not-reached; undo-summary data-not-reached)
// Convert tab (view-convert)
//   convert-service                    health of the conversion service (data-state checking|ready|down|none)
//   convert-file, convert-tool         local file and one of the ten tools; the hidden file input
//                                      is chosen through convert-file-button (name in convert-file-name)
//   convert-password                   shown for the tools that take one
//   convert-send, convert-cancel       toolbox_online_request, toolbox_online_cancel
//   convert-progress, convert-stage    running request (data-stage reading|sending|done|failed|cancelled)
//   convert-message                    last error or service answer, text verbatim (data-kind)
//   convert-results                    rows convert-row-<i> (data-name), buttons convert-save-<i>
//   convert-save-all                   toolbox_save_outputs of every result
//   convert-saved, convert-failed      saved paths (convert-saved-<i>) and failures (convert-failed-<i>)
// History tab (view-history)
//   history-refresh                    rename_list_history
//   history-message                    last error of the list, native text verbatim
//   history-warnings                   warning texts, items history-warning-<i>
//   history-table, history-empty       rows history-row-<batch_id> (data-batch-id), cells [data-testid=history-started]
//                                      (day and time), history-folder, history-items (item count)
//                                      history-outcome badges (data-outcome interrupted|cancelled|undone|partly-undone)
//   history-detail-<batch_id>          opens rename_batch_detail in the side pane
//   history-recovery-<batch_id>        opens rename_recovery in the side pane
//   history-cancel                     rename_cancel while an undo runs
//   detail-message                     last error of the side pane, native text verbatim
//   batch-detail                       detail-waiting (while the detail is awaited), detail-batch-id, detail-root-path, detail-corrupt-lines,
//                                      detail-finished (data-finished), detail-undone-count (data-undone, data-total)
//     detail-left, detail-left-count   items left as they are (data-left), detail-left-open: the report at them
//     undoable-table                   rows undoable-row-<i>, checkboxes undoable-check-<i>; undoable-empty
//     detail-select-all, detail-select-none
//     undo-selected, undo-all          rename_undo with onlyIndexes and onlyNames (checked positions, their names) / without
//     detail-undo-running              while an undo from the pane runs
//     detail-undo-result, detail-undo-summary, detail-undo-table (rows detail-undo-row-<i>, data-ok);
//                                      detail-undo-cancelled when the page cancelled it
//     undone-table                     rows undone-table-row-<i>; undone-empty
//   recovery-report                    recovery-waiting (while the report is awaited), recovery-batch-id, recovery-root-path,
//                                      recovery-finished (data-finished), recovery-corrupt-lines,
//                                      recovery-unsettled (items whose state is unknown)
//     recovery-table                   rows recovery-row-<i> (data-state, data-attention, data-unknown),
//                                      cells recovery-reason; recovery-empty
//   detail-unread, recovery-unread     a batch whose undo journal cannot be read: -unread-blocked (the file),
//                                      -unread-safe, -unread-known, -unread-table (rows -unread-row-<i>, data-step
//                                      renamed|failed|begun), -unread-unknown

import { LOCALE_EVENT, api, listen } from './api.js';
import { initColumnWidths } from './column-widths.js';
import { byId, h, replaceChildren, setMessageText } from './dom.js';
import { nativeNode } from './native-texts.js';
import { LANGS, LANG_NAMES, currentLang, initialLang, onLangChange, setLang, t } from './i18n.js';
import { initFilesView } from './files-view.js';
import { initPlanView } from './plan-view.js';
import { initInterruptedBatch } from './interrupted-batch.js';
import { fileButtons } from './file-button.js';
import { installErrorReporting } from './telemetry.js';

// The rename view comes with the page; the other views and the settings panel
// are fetched, and set up, once the page has loaded, or sooner when opened
// sooner.
const once = (load) => {
  let loaded;
  return () => (loaded ??= load());
};
const historyView = once(() => import('./history-view.js').then((m) => { m.initHistoryView(); return m; }));
const convertView = once(() => import('./convert-view.js').then((m) => { m.initConvertView(); return m; }));
const settingsPanel = once(() => Promise.all([import('./settings-telemetry.js'), import('./settings-updates.js')])
  .then(([telemetry, updates]) => {
    byId('settings-toggle').removeEventListener('click', openSettingsFirst);
    telemetry.initSettings();
    updates.initUpdates();
  }));

// A click on the settings button before the panel is set up sets it up, then
// hands the click on to the panel's own handler.
function openSettingsFirst() {
  settingsPanel().then(() => byId('settings-toggle').click());
}

const TABS = [
  { tab: 'tab-rename', view: 'view-rename' },
  { tab: 'tab-history', view: 'view-history' },
  { tab: 'tab-convert', view: 'view-convert' },
];

function showTab(tabId, { focus = false } = {}) {
  for (const { tab, view } of TABS) {
    const active = tab === tabId;
    const button = byId(tab);
    button.setAttribute('aria-selected', String(active));
    button.tabIndex = active ? 0 : -1;
    byId(view).hidden = !active;
    if (active && focus) button.focus();
  }
  // The header names what the tab shown is for: the conversion tab is no
  // part of the batch rename.
  const title = byId('app-title');
  title.dataset.i18n = tabId === 'tab-convert' ? 'tabConvert' : 'appTitle';
  title.textContent = t(title.dataset.i18n);
  if (tabId === 'tab-history') historyView().then((m) => m.loadHistory());
  if (tabId === 'tab-convert') convertView().then((m) => m.openConvertView());
}

function initTabs() {
  for (const { tab } of TABS) {
    byId(tab).addEventListener('click', () => showTab(tab));
    byId(tab).addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      const i = TABS.findIndex((x) => x.tab === tab);
      const next = TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length];
      showTab(next.tab, { focus: true });
      e.preventDefault();
    });
  }
}

// The native side draws a few texts of its own (window title, tray, folder
// dialog); it starts every run in zh-CN and learns the page's language here.
// A refusal changes nothing the user could act on, so it is not shown.
function tellNative(code) {
  api.setLocale(code).catch(() => null);
}

// The localStorage of the web engine reaches the disk only a while after a
// change, so the chosen language is kept by the native side, which has it on
// disk when it answers. Keeps run one after another, and one that a later
// choice has overtaken writes nothing (its language is never shown): the last
// one asked for is the last one written. A keep that fails still lets the
// page switch; the choice then lasts until the page closes.
let keeping = Promise.resolve();
let keepsAsked = 0;
function keepLang(code) {
  const mine = ++keepsAsked;
  keeping = keeping.then(() => (mine === keepsAsked ? api.keepLanguage(code) : null)).catch(() => null);
  return keeping;
}

function initLangMenu() {
  const select = byId('lang-select');
  replaceChildren(select, LANGS.map((code) => h('option', { value: code, lang: code, text: LANG_NAMES[code] })));
  select.value = currentLang();
  select.addEventListener('change', () => { setLang(select.value, { keep: keepLang }); });
  // The native texts follow the language the page shows, once it shows it.
  onLangChange(() => {
    select.value = currentLang();
    tellNative(currentLang());
  });
  // Whoever switched the native side, the page follows it.
  listen(LOCALE_EVENT, (event) => {
    const code = event && event.payload;
    if (LANGS.includes(code) && code !== currentLang()) setLang(code, { keep: keepLang });
  }).catch(() => null);
  tellNative(currentLang());
}

installErrorReporting();
try {
  // The markup is written in zh-CN; a switch to another language words it anew.
  await setLang(initialLang(await api.keptLanguage().catch(() => null)));
} finally {
  document.documentElement.removeAttribute('data-starting');
}
initTabs();
initLangMenu();
setMessageText((text) => nativeNode(text));
initFilesView();
initPlanView();
fileButtons();
initInterruptedBatch((batchId) => {
  showTab('tab-history');
  historyView().then((m) => m.showRecovery(batchId));
});
initColumnWidths(['file-table', 'plan-table', 'exec-result-table', 'undo-result-table', 'history-table']);
byId('settings-toggle').addEventListener('click', openSettingsFirst);
// A form sent before its view is set up must not reload the page.
byId('convert-form').addEventListener('submit', (e) => e.preventDefault());
const setUpTheRest = () => setTimeout(() => { historyView(); convertView(); settingsPanel(); });
if (document.readyState === 'complete') setUpTheRest();
else window.addEventListener('load', setUpTheRest, { once: true });
