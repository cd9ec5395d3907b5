// Page-wide record of the one native task that is running. The native side admits a
// single rename task at a time (pick, rescan, preview, execute, undo); the page mirrors
// that so no control invites a call that would only be refused.

import { api } from './api.js';
import { showMessage } from './dom.js';

const listeners = new Set();
let current = null;      // null or { kind, cancelling }

export function busyKind() {
  return current ? current.kind : null;
}

export function isBusy() {
  return current !== null;
}

export function isCancelling() {
  return Boolean(current && current.cancelling);
}

// Execute and undo read the cancel flag between files; the other tasks do not.
export function isCancellable() {
  return Boolean(current && (current.kind === 'execute' || current.kind === 'undo') && !current.cancelling);
}

export function markCancelling() {
  if (current) {
    current.cancelling = true;
    notify();
  }
}

// The Cancel button of either tab: asks the native side to stop the running
// execute or undo; a refusal is shown in `messageNode`.
export async function cancelRunningTask(messageNode) {
  if (!isCancellable()) return;
  markCancelling();
  try {
    await api.cancel();
  } catch (err) {
    showMessage(messageNode, 'error', err);
  }
}

export function onBusyChange(fn) {
  listeners.add(fn);
}

function notify() {
  for (const fn of listeners) fn();
}

// Runs fn as the page's single task; returns undefined without running it when
// another task is still in flight.
export async function runTask(kind, fn) {
  if (current) return undefined;
  current = { kind, cancelling: false };
  document.body.setAttribute('aria-busy', 'true');
  notify();
  try {
    return await fn();
  } finally {
    current = null;
    document.body.removeAttribute('aria-busy');
    notify();
  }
}
