// The rename page's road to the native side, through the bridge the shell injects.
import { bridge } from './bridge.js';

// The bridge rejects with the native error text as a plain string; anything else
// (a thrown Error from the glue, for instance) is reduced to its message so the page
// can always show one string verbatim.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

async function invoke(cmd, args = {}) {
  const b = await bridge();
  try {
    return await b.invoke(cmd, args);
  } catch (err) {
    throw errorText(err);
  }
}

export async function listen(event, handler) {
  const b = await bridge();
  return b.listen(event, handler);
}

import { withFeature } from './telemetry.js';

export const PROGRESS_EVENT = 'rename://progress';
export const LOCALE_EVENT = 'native-locale-applied';

export const api = {
  // Feature use is recorded where the page does its work.
  pickAndScan: withFeature('pick_folder', () => invoke('rename_pick_and_scan'),
    { outcomeOf: (r) => (r === null ? 'cancelled' : null) }),
  rescan: withFeature('refresh', (token) => invoke('rename_rescan', { token })),
  preview: withFeature('preview', (token, selectedIds, rule) => invoke('rename_preview', { token, selectedIds, rule })),
  execute: withFeature('rename', (planId) => invoke('rename_execute', { planId }),
    { outcomeOf: (r) => (Array.isArray(r) && r[2] ? 'cancelled' : null), countOf: (r) => (Array.isArray(r) && Array.isArray(r[1]) ? r[1].length : undefined) }),
  cancel: () => invoke('rename_cancel'),
  // onlyNames: the [source, target] the page showed at each of onlyIndexes, so
  // that the undo refuses rather than take another item when the list changed.
  undo: withFeature('undo', (batchId, onlyIndexes, onlyNames) =>
    invoke('rename_undo', onlyIndexes ? { batchId, onlyIndexes, ...(onlyNames ? { onlyNames } : {}) } : { batchId }),
  { countOf: (r) => (Array.isArray(r) ? r.length : undefined) }),
  recovery: (batchId) => invoke('rename_recovery', { batchId }),
  listHistory: withFeature('history', () => invoke('rename_list_history')),
  // What became of each listed batch, from the journals alone.
  batchStates: () => invoke('rename_batch_states'),
  // The page's own look at start, from the journals alone: not a use of the history.
  interruptedBatch: () => invoke('rename_interrupted_batch'),
  batchDetail: (batchId) => invoke('rename_batch_detail', { batchId }),
  // The batch's items as its journal alone names them, for where its state cannot be read.
  batchItems: (batchId) => invoke('rename_batch_items', { batchId }),
  onlineRequest: (request) => invoke('toolbox_online_request', { request }),
  onlineCancel: (requestId) => invoke('toolbox_online_cancel', { requestId }),
  saveOutput: (file) => invoke('toolbox_save_output', { file }),
  saveOutputs: (files) => invoke('toolbox_save_outputs', { files }),
  setLocale: (locale) => invoke('app_set_locale', { locale }),
  // The page's chosen language, on disk when the first answers; null when none is kept.
  keepLanguage: (locale) => invoke('app_keep_language', { locale }),
  keptLanguage: () => invoke('app_kept_language'),
  // What this build offers: { conversion, updates }, fixed for the run.
  services: () => invoke('app_services'),
  // Taskbar progress is decoration: a refusal must never disturb the run it reports on.
  setProgress: (progress) => invoke('set_progress', { progress }).catch(() => null),
};
