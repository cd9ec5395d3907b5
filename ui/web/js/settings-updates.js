// "About and updates" in the settings panel: the running version, the update
// check, release notes, the download with its progress and cancel, and
// install-and-restart. Before installing, the page takes the installing hold
// (update_set_installing) and records the update intent for telemetry; an
// install that fails gives both back. A refusal of the updater comes as
// {"reason","message"} text: the reason is worded in the page's language, and
// the message beside it only where it says more (its original a click away).
import { bridge } from './bridge.js';
import { byId, h, replaceChildren } from './dom.js';
import { formatNumber, onLangChange, t } from './i18n.js';
import { nativeKeyOf, nativeNode, translateNative } from './native-texts.js';

export const UPDATER_PROGRESS_EVENT = 'updater://progress';

const REASON_KEYS = {
  no_key: 'updateRefusedNoKey',
  package_manager: 'updateRefusedPackageManager',
  signature: 'updateRefusedSignature',
  damaged: 'updateRefusedDamaged',
  network: 'updateRefusedNetwork',
  too_large: 'updateRefusedTooLarge',
  cancelled: 'updateRefusedCancelled',
  busy: 'updateRefusedBusy',
  not_found: 'updateRefusedNotFound',
  failed: 'updateRefusedFailed',
};

async function invoke(cmd, args = {}) {
  const b = await bridge();
  return b.invoke(cmd, args);
}

// { reason, message } from whatever a command rejected with.
function refusal(err) {
  const text = typeof err === 'string' ? err : String(err && err.message ? err.message : err);
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.reason === 'string' && typeof parsed.message === 'string') return parsed;
  } catch { /* a plain text */ }
  return { reason: 'failed', message: text };
}

const state = {
  version: '',
  installed: false,
  available: true, // false: the build has no update key
  phase: 'idle', // idle | checking | latest | available | downloading | downloaded | installing
  update: null,
  total: null,
  received: 0,
  error: null,
};

function progressText() {
  if (state.total) return t('updatesProgressOf', formatNumber(state.received), formatNumber(state.total));
  return t('updatesProgress', formatNumber(state.received));
}

// The refusal said once: a message that words just the reason stands alone;
// one that says more follows the reason; one the page does not know is shown
// as it came.
function refusalNodes(error) {
  const reason = t(REASON_KEYS[error.reason] || 'updateRefusedFailed');
  const said = translateNative(error.message);
  if (said === reason) return [nativeNode(error.message)];
  // A service that answered with an HTTP status was reached: the network
  // reason would contradict the message, which says what happened.
  if (error.reason === 'network' && nativeKeyOf(error.message) === 'nativeUpdateHttpStatus') return [nativeNode(error.message)];
  return [h('span', { text: reason }), said === null
    ? h('small', { class: 'detail', text: ` (${error.message})` })
    : h('small', { class: 'detail' }, ' ', nativeNode(error.message))];
}

function render(root) {
  const busy = ['checking', 'downloading', 'installing'].includes(state.phase);
  const u = state.update;
  root.dataset.phase = state.phase;
  replaceChildren(root,
    h('h3', { id: 'updates-heading', text: t('updatesHeading') }),
    h('p', { id: 'app-version', testid: 'app-version', dataset: { version: state.version }, text: t('updatesVersion', state.version) }),
    state.installed ? h('p', { id: 'updates-packaged', testid: 'updates-packaged', class: 'note', text: t('updatesPackaged') }) : null,
    state.available ? null
      : h('p', { id: 'updates-unavailable', testid: 'updates-unavailable', class: 'note', text: t('updatesUnavailable') }),
    !state.available ? null : h('div', { class: 'switch-row' },
      h('button', { type: 'button', id: 'update-check', testid: 'update-check', disabled: busy,
        text: t('updatesCheck'), onclick: () => check(root) })),
    h('p', { id: 'update-status', testid: 'update-status', class: 'note', dataset: { version: u ? u.version : '' },
      text: state.phase === 'checking' ? t('updatesChecking')
        : state.phase === 'latest' ? t('updatesLatest')
          : u ? t('updatesAvailable', u.version, u.date) : '' }),
    u ? h('pre', { id: 'update-notes', testid: 'update-notes', class: 'note', text: u.notes }) : null,
    u && !state.installed && ['available', 'downloading'].includes(state.phase)
      ? h('div', { class: 'switch-row' },
        h('button', { type: 'button', id: 'update-download', testid: 'update-download', disabled: busy,
          text: t('updatesDownload'), onclick: () => download(root) }),
        state.phase === 'downloading'
          ? h('button', { type: 'button', id: 'update-cancel', testid: 'update-cancel', text: t('updatesCancel'),
            onclick: () => { invoke('plugin:updater|download', { cancel: true }).catch(() => null); } })
          : null)
      : null,
    state.phase === 'downloading' || state.phase === 'downloaded' || state.phase === 'installing'
      ? h('p', { id: 'update-progress', testid: 'update-progress', class: 'note',
        dataset: { received: String(state.received), total: state.total === null ? '' : String(state.total) },
        text: state.phase === 'downloading' ? progressText() : t('updatesDownloaded') })
      : null,
    state.phase === 'downloaded' || state.phase === 'installing'
      ? h('button', { type: 'button', id: 'update-install', testid: 'update-install', disabled: busy,
        text: state.phase === 'installing' ? t('updatesInstalling') : t('updatesInstall'), onclick: () => install(root) })
      : null,
    h('p', { id: 'update-message', testid: 'update-message', class: 'message', role: 'alert', hidden: !state.error,
      dataset: { kind: 'error', reason: state.error ? state.error.reason : '' } },
    state.error ? refusalNodes(state.error) : null));
}

async function check(root) {
  state.phase = 'checking';
  state.error = null;
  render(root);
  try {
    const found = await invoke('plugin:updater|check');
    state.update = found;
    state.phase = found ? 'available' : 'latest';
  } catch (err) {
    state.update = null;
    state.phase = 'idle';
    state.error = refusal(err);
  }
  render(root);
}

async function download(root) {
  state.phase = 'downloading';
  state.error = null;
  state.total = null;
  state.received = 0;
  render(root);
  try {
    await invoke('plugin:updater|download');
    state.phase = 'downloaded';
  } catch (err) {
    state.phase = 'available';
    state.error = refusal(err);
  }
  render(root);
}

// Telemetry's intent is best effort: a program without telemetry still updates.
function setIntent(value) {
  return invoke('telemetry_set_update_intent', { value }).catch(() => null);
}

async function install(root) {
  state.error = null;
  try {
    await invoke('update_set_installing', { value: true });
  } catch (err) {
    state.error = { reason: 'busy', message: typeof err === 'string' ? err : String(err) };
    render(root);
    return;
  }
  state.phase = 'installing';
  render(root);
  await setIntent(true);
  try {
    // On success the program ends and the new version starts.
    await invoke('plugin:updater|install');
  } catch (err) {
    state.error = refusal(err);
    state.phase = 'available';
    await setIntent(false);
    await invoke('update_set_installing', { value: false }).catch(() => null);
    render(root);
  }
}

function onProgress(root, event) {
  const p = event && event.payload;
  if (!p || state.phase !== 'downloading') return;
  if (p.event === 'started') {
    state.total = typeof p.content_length === 'number' ? p.content_length : null;
    state.received = 0;
  } else if (p.event === 'progress' && typeof p.chunk_length === 'number') {
    state.received += p.chunk_length;
  }
  const line = byId('update-progress');
  if (line) {
    line.textContent = progressText();
    line.dataset.received = String(state.received);
    line.dataset.total = state.total === null ? '' : String(state.total);
  }
}

export function initUpdates() {
  const root = byId('about-updates');
  if (!root) return;
  render(root);
  onLangChange(() => render(root));
  invoke('plugin:app|version').then((v) => { state.version = String(v); render(root); }).catch(() => null);
  invoke('update_context').then((c) => { state.installed = c && c.kind === 'installed'; render(root); }).catch(() => null);
  invoke('app_services').then((s) => { state.available = s.updates !== false; render(root); }).catch(() => null);
  bridge().then((b) => b.listen(UPDATER_PROGRESS_EVENT, (e) => onProgress(root, e))).catch(() => null);
}
