// The online conversion tab: a local file goes to the conversion service through
// toolbox_online_request; results are kept as Base64 and saved through
// toolbox_save_output (one file, save dialog) or toolbox_save_outputs (all, folder).
//
// Convert stays off until the service has answered its health check; while it
// cannot be reached the page asks again every few seconds. A build without a
// conversion service says so once and asks nothing. A file over the
// request limit is refused before a byte of it is read. Native texts the page
// knows are said in the page's language, others are shown as they came; a
// service's error body is cut down to its message.
//
// Hooks besides those listed in app.js: convert-note (what is sent where, and
// the size limit); convert-service carries data-reason (unreachable |
// unhealthy) while down, data-state="none" in a build without a service; convert-message carries data-reason (too-large,
// no-file, read-failed, service, unreachable, timeout, native, exists,
// cancelled); save-status lines carry data-name, and data-path or data-error.
import { api } from './api.js';
import { byId, exactName, formatSize, formatSizes, h, pathText, replaceChildren, sentence } from './dom.js';
import { readFileAsBase64 } from './file-base64.js';
import { onLangChange, t } from './i18n.js';
import { nativeNode, translateNative } from './native-texts.js';

// Tool name on the service, its label key, whether it takes a password, and the
// extension of what it gives back.
const TOOLS = [
  { name: 'ocr', label: 'toolOcr', ext: '.pdf' },
  { name: 'word', label: 'toolWord', ext: '.docx' },
  { name: 'excel', label: 'toolExcel', ext: '.xlsx' },
  { name: 'pptpdf', label: 'toolPptpdf', ext: '.pdf' },
  { name: 'wordpdf', label: 'toolWordpdf', ext: '.pdf' },
  { name: 'excelpdf', label: 'toolExcelpdf', ext: '.pdf' },
  { name: 'repairpdf', label: 'toolRepairpdf', ext: '.pdf' },
  { name: 'encryptpdf', label: 'toolEncryptpdf', ext: '.pdf', password: true },
  { name: 'decryptpdf', label: 'toolDecryptpdf', ext: '.pdf', password: true },
  { name: 'extractimages', label: 'toolExtractimages', ext: '.zip' },
];

// The native side takes a request body of at most 25 MiB once decoded (its
// Base64 text is limited to match), so the file's own size is the test.
const MAX_REQUEST_BODY_BYTES = 26_214_400;

// Fixed native texts this tab acts on.
const NATIVE_NETWORK_ERROR = 'network error';
const NATIVE_DEADLINE = 'deadline exceeded';
const NATIVE_CANCELLED = 'request cancelled';
const NATIVE_BODY_TOO_LARGE = 'body too large';
const NATIVE_FILE_EXISTS = 'file already exists';

// A health check that has not come back by then counts as no answer (the
// native deadline alone is minutes); while the service is down it is asked
// again at this pace.
const HEALTH_WAIT_MS = 15_000;
const HEALTH_RETRY_MS = 4_000;
// Longest service message shown, in characters.
const SERVICE_MESSAGE_CHARS = 200;

const state = {
  opened: false,
  service: { state: 'checking', reason: '' }, // state: checking | ready | down | none; reason: unreachable | unhealthy
  checking: null, // the health check under way
  retryTimer: null,
  running: null, // { id, cancelled }
  saving: false, // a save dialog is open
  results: [], // { name, base64, size, outcome: { path } | { name, error } }
  message: null, // { kind, reason, render }
};

function newRequestId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function base64Size(text) {
  if (!text) return 0;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - pad;
}

function decodeText(base64) {
  try {
    const bin = atob(base64);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  } catch {
    return '';
  }
}

const isSuccess = (status) => status >= 200 && status <= 299;

function currentTool() {
  return TOOLS.find((x) => x.name === byId('convert-tool').value) ?? TOOLS[0];
}

function splitName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? { stem: name.slice(0, dot), ext: name.slice(dot) } : { stem: name, ext: '' };
}

function outputName(inputName, tool) {
  const stem = splitName(inputName).stem || 'output';
  let name = `${stem}-${tool.name}${tool.ext}`;
  // Two results of one name would be refused as a batch.
  let n = 2;
  const taken = (x) => state.results.some((r) => r.name.toLowerCase() === x.toLowerCase());
  while (taken(name)) name = `${stem}-${tool.name}-${n++}${tool.ext}`;
  return name;
}

// The name to offer after `taken` turned out to exist: `<stem>-2<ext>` for a
// name the user chose, the next number for one this page offered itself
// (`offered` = { stem, ext, n, name }).
function nextFreeName(taken, offered) {
  if (offered && taken === offered.name) return numbered(offered.stem, offered.ext, offered.n + 1);
  const { stem, ext } = splitName(taken);
  return numbered(stem, ext, 2);
}

function numbered(stem, ext, n) {
  return { stem, ext, n, name: `${stem}-${n}${ext}` };
}

// A service's error body as one short line: the message of a JSON body, the
// first line of a plain text, nothing for markup or a body the page cannot
// read. Never the raw body.
function serviceMessage(response) {
  const text = decodeText(response.body_base64 ?? '').trim();
  if (!text) return '';
  const type = String(response.headers?.['content-type'] ?? '').toLowerCase();
  let said = null;
  if (type.includes('json') || /^[[{]/.test(text)) {
    try {
      said = messageIn(JSON.parse(text), 0);
    } catch {
      said = null;
    }
  } else if (!type.includes('html') && !type.includes('xml') && !text.startsWith('<')) {
    said = text.split(/\r?\n/)[0];
  }
  if (!said) return '';
  // Control characters out, white space folded.
  const line = said.replace(/[\u0000-\u001f\u007f]+/g, ' ').replace(/\s+/g, ' ').trim();
  return line.length > SERVICE_MESSAGE_CHARS ? `${line.slice(0, SERVICE_MESSAGE_CHARS - 1)}…` : line;
}

const MESSAGE_KEYS = ['message', 'error', 'detail', 'msg', 'reason', 'title', 'description'];

function messageIn(value, depth) {
  if (depth > 3 || value === null || value === undefined) return null;
  if (typeof value === 'string') return value.trim() || null;
  if (Array.isArray(value)) return value.length > 0 ? messageIn(value[0], depth + 1) : null;
  if (typeof value === 'object') {
    for (const key of MESSAGE_KEYS) {
      const found = messageIn(value[key], depth + 1);
      if (found) return found;
    }
  }
  return null;
}

// A native refusal of a conversion in words; `reason` names it for the markup.
function failureOf(err) {
  switch (err) {
    case NATIVE_NETWORK_ERROR:
      return { reason: 'unreachable', render: () => t('convertUnreachable') };
    case NATIVE_DEADLINE:
      return { reason: 'timeout', render: () => t('convertTimedOut') };
    case NATIVE_BODY_TOO_LARGE:
      return { reason: 'too-large', render: () => t('convertBodyTooLarge', formatSize(MAX_REQUEST_BODY_BYTES)) };
    default:
      return { reason: 'native', render: () => nativeNode(err) };
  }
}

function saveReason(error) {
  if (error === NATIVE_FILE_EXISTS) return t('convertExistsReason');
  return translateNative(error) ?? error;
}

function renderMessage() {
  const node = byId('convert-message');
  const m = state.message;
  node.hidden = !m;
  node.dataset.kind = m ? m.kind : '';
  if (m && m.reason) node.dataset.reason = m.reason;
  else delete node.dataset.reason;
  replaceChildren(node, m ? m.render() : null);
}

// `render` gives the text (or node) again on a language switch.
function showMessage(kind, render, reason = '') {
  state.message = render ? { kind, render, reason } : null;
  renderMessage();
}

function clearMessage() {
  showMessage('info', null);
}

function setStage(stage) {
  const node = byId('convert-stage');
  node.dataset.stage = stage;
  const key = {
    reading: 'convertReading',
    sending: 'convertSending',
    done: 'convertDone',
    failed: 'convertFailed',
    cancelled: 'convertCancelled',
  }[stage];
  node.textContent = key ? t(key) : '';
  const progress = byId('convert-progress');
  progress.hidden = !(stage === 'reading' || stage === 'sending');
  // Indeterminate unless the reading sets a value.
  progress.removeAttribute('value');
}

function renderService() {
  const node = byId('convert-service');
  const { state: now, reason } = state.service;
  node.dataset.state = now;
  if (reason) node.dataset.reason = reason;
  else delete node.dataset.reason;
  const key = {
    ready: 'convertReady',
    down: reason === 'unhealthy' ? 'convertServiceUnhealthy' : 'convertUnreachable',
    none: 'convertNoService',
  }[now];
  node.textContent = t(key ?? 'convertChecking');
}

function renderNote() {
  byId('convert-note').textContent = t('convertPrivacyNote', formatSize(MAX_REQUEST_BODY_BYTES));
}

function renderTools() {
  const select = byId('convert-tool');
  const chosen = select.value || TOOLS[0].name;
  replaceChildren(select, TOOLS.map((x) => h('option', { value: x.name, text: t(x.label) })));
  select.value = chosen;
  byId('convert-password-row').hidden = !currentTool().password;
}

function renderControls() {
  const busy = state.running !== null;
  byId('convert-send').disabled = busy || state.service.state !== 'ready';
  byId('convert-cancel').disabled = !busy;
  byId('convert-file').disabled = busy;
  byId('convert-tool').disabled = busy;
  byId('convert-save-all').disabled = busy || state.saving || state.results.length === 0;
  for (const button of byId('convert-result-rows').querySelectorAll('button')) button.disabled = state.saving;
}

function renderResults() {
  byId('convert-empty').hidden = state.results.length > 0;
  replaceChildren(
    byId('convert-result-rows'),
    state.results.map((r, i) =>
      h(
        'tr',
        { testid: `convert-row-${i}`, dataset: { name: r.name } },
        h('td', { class: 'name' }, exactName(r.name)),
        h('td', { class: 'col-num', text: formatSize(r.size) }),
        h(
          'td',
          { class: 'col-actions' },
          h('button', {
            type: 'button',
            class: 'small',
            id: `convert-save-${i}`,
            testid: `convert-save-${i}`,
            text: t('convertSave'),
            onclick: () => saveOne(i),
          }),
        ),
      ),
    ),
  );
  renderControls();
}

// One line per result that has been saved or refused, its latest outcome.
function renderSaved() {
  const withOutcome = state.results.filter((r) => r.outcome);
  const saved = withOutcome.filter((r) => r.outcome.path !== undefined);
  const failed = withOutcome.filter((r) => r.outcome.error !== undefined);
  byId('convert-saved-wrap').hidden = withOutcome.length === 0;
  replaceChildren(
    byId('convert-saved'),
    saved.map((r, i) =>
      h('li', { testid: `convert-saved-${i}`, dataset: { name: r.name, path: r.outcome.path } },
        sentence(t('convertSavedItem'), pathText(r.outcome.path))),
    ),
  );
  replaceChildren(
    byId('convert-failed'),
    failed.map((r, i) =>
      h('li', {
        testid: `convert-failed-${i}`,
        dataset: { name: r.outcome.name, error: r.outcome.error },
      }, sentence(t('convertFailedItem'), exactName(r.outcome.name), saveReason(r.outcome.error))),
    ),
  );
}

async function withSaving(fn) {
  if (state.saving) return;
  state.saving = true;
  renderControls();
  try {
    await fn();
  } catch (err) {
    showMessage('error', () => nativeNode(err), 'native');
  } finally {
    state.saving = false;
    renderControls();
  }
}

// The dialog may confirm a name that is taken, and the writer never replaces:
// then the page says so and opens the dialog again on a free name, until the
// user saves or cancels.
function saveOne(i) {
  return withSaving(async () => {
    const r = state.results[i];
    let name = r.name;
    let offered = null;
    for (;;) {
      const result = await api.saveOutput({ name, body_base64: r.base64 });
      if (result.cancelled) {
        showMessage('info', () => t('convertSaveCancelled'), 'cancelled');
        return;
      }
      const failure = result.failed[0];
      r.outcome = failure ? { name: failure.name, error: failure.error } : { path: result.saved[0] };
      renderSaved();
      if (!failure || failure.error !== NATIVE_FILE_EXISTS) {
        clearMessage();
        return;
      }
      offered = nextFreeName(failure.name, offered);
      name = offered.name;
      const taken = failure.name;
      const proposed = name;
      showMessage('error', () => t('convertSaveExists', taken, proposed), 'exists');
    }
  });
}

function saveAll() {
  return withSaving(async () => {
    const files = state.results.slice();
    const result = await api.saveOutputs(files.map((r) => ({ name: r.name, body_base64: r.base64 })));
    if (result.cancelled) {
      showMessage('info', () => t('convertSaveCancelled'), 'cancelled');
      return;
    }
    // `saved` lists the written files in input order, `failed` the others by name.
    let next = 0;
    for (const r of files) {
      const failure = result.failed.find((f) => f.name === r.name);
      r.outcome = failure ? { name: failure.name, error: failure.error } : { path: result.saved[next++] };
    }
    clearMessage();
    renderSaved();
  });
}

function fileTooLarge(file) {
  return file.size > MAX_REQUEST_BODY_BYTES;
}

function refuseTooLarge(file) {
  const { name, size } = file;
  // The stage of an earlier conversion (failed, done, cancelled) is not this file's.
  if (!state.running) setStage('');
  showMessage('error', () => sentence(t('convertFileTooLarge'), exactName(name), ...formatSizes(size, MAX_REQUEST_BODY_BYTES)), 'too-large');
}

function onFilePicked() {
  const file = byId('convert-file').files[0];
  if (file && fileTooLarge(file)) refuseTooLarge(file);
  else if (state.message && (state.message.reason === 'too-large' || state.message.reason === 'no-file')) clearMessage();
}

async function convert(event) {
  event.preventDefault();
  if (state.running || state.service.state !== 'ready') return;
  const file = byId('convert-file').files[0];
  if (!file) {
    showMessage('error', () => t('convertNoFile'), 'no-file');
    return;
  }
  if (fileTooLarge(file)) {
    refuseTooLarge(file);
    return;
  }
  const tool = currentTool();
  const run = { id: newRequestId(), cancelled: false };
  state.running = run;
  clearMessage();
  renderControls();
  try {
    setStage('reading');
    const progress = byId('convert-progress');
    let body;
    try {
      body = await readFileAsBase64(file, {
        stopped: () => run.cancelled,
        progress: (done, total) => {
          progress.max = total;
          progress.value = done;
        },
      });
    } catch {
      setStage('failed');
      showMessage('error', () => sentence(t('convertReadFailed'), exactName(file.name)), 'read-failed');
      return;
    }
    if (body === null || run.cancelled) {
      setStage('cancelled');
      return;
    }
    setStage('sending');
    const request = {
      request_id: run.id,
      path: `/api/convert/${tool.name}`,
      filename: file.name,
      mime: file.type || 'application/octet-stream',
      body_base64: body,
    };
    if (tool.password) request.password = byId('convert-password').value;
    const response = await api.onlineRequest(request);
    if (!isSuccess(response.status)) {
      setStage('failed');
      const { status } = response;
      const said = serviceMessage(response);
      showMessage('error', () => (said ? t('convertServiceRefused', status, said) : t('convertServiceRefusedBare', status)), 'service');
      return;
    }
    state.results.push({
      name: outputName(file.name, tool),
      base64: response.body_base64,
      size: base64Size(response.body_base64),
    });
    setStage('done');
    renderResults();
  } catch (err) {
    if (run.cancelled && err === NATIVE_CANCELLED) {
      setStage('cancelled');
      return;
    }
    setStage('failed');
    const failure = failureOf(err);
    showMessage('error', failure.render, failure.reason);
    if (failure.reason === 'unreachable') serviceLost();
  } finally {
    state.running = null;
    renderControls();
  }
}

async function cancel() {
  const run = state.running;
  if (!run) return;
  run.cancelled = true;
  try {
    await api.onlineCancel(run.id);
  } catch (err) {
    showMessage('error', () => nativeNode(err), 'native');
  }
}

function setService(next) {
  state.service = next;
  renderService();
  renderControls();
}

// Asks the service's health once; on no answer, or an answer that is not a
// success, asks again a few seconds later until it answers.
function checkService() {
  if (state.checking) return state.checking;
  clearTimeout(state.retryTimer);
  state.retryTimer = null;
  const id = newRequestId();
  // A cancelled request rejects with "request cancelled": no answer in time.
  const giveUp = setTimeout(() => api.onlineCancel(id).catch(() => null), HEALTH_WAIT_MS);
  state.checking = api
    .onlineRequest({ request_id: id, path: '/api/health' })
    .then(
      (health) => (isSuccess(health.status) ? { state: 'ready', reason: '' } : { state: 'down', reason: 'unhealthy' }),
      () => ({ state: 'down', reason: 'unreachable' }),
    )
    .then((next) => {
      clearTimeout(giveUp);
      state.checking = null;
      setService(next);
      if (next.state === 'ready') {
        // Wakes the converters up; its answer does not matter to the page.
        api.onlineRequest({ request_id: newRequestId(), path: '/api/prewarm' }).catch(() => null);
      } else {
        state.retryTimer = setTimeout(checkService, HEALTH_RETRY_MS);
      }
    });
  return state.checking;
}

// A conversion could not reach the service: Convert waits for the next
// successful health check.
function serviceLost() {
  setService({ state: 'down', reason: 'unreachable' });
  checkService();
}

export function openConvertView() {
  if (state.opened) return;
  state.opened = true;
  // Should the build not say, the health check finds out.
  api.services().then((s) => s.conversion !== false, () => true).then((configured) => {
    if (configured) checkService();
    else setService({ state: 'none', reason: '' });
  });
}

export function initConvertView() {
  renderTools();
  renderService();
  renderNote();
  renderResults();
  renderSaved();
  setStage('');
  byId('convert-tool').addEventListener('change', () => {
    byId('convert-password-row').hidden = !currentTool().password;
  });
  byId('convert-file').addEventListener('change', onFilePicked);
  byId('convert-form').addEventListener('submit', convert);
  byId('convert-cancel').addEventListener('click', cancel);
  byId('convert-save-all').addEventListener('click', saveAll);
  onLangChange(() => {
    renderTools();
    renderService();
    renderNote();
    renderResults();
    renderSaved();
    renderMessage();
    setStage(byId('convert-stage').dataset.stage ?? '');
  });
}
