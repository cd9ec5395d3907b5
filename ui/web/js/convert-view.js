// The online conversion tab: a local file goes to the conversion service through
// toolbox_online_request; results are kept as Base64 and saved through
// toolbox_save_output (one file, save dialog) or toolbox_save_outputs (all, folder).
// The message line says native texts in the page's language and follows a switch
// of language; service texts are shown verbatim.
import { api } from './api.js';
import { byId, formatSize, h, replaceChildren } from './dom.js';
import { onLangChange, pageText, t } from './i18n.js';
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

const state = {
  opened: false,
  service: { state: 'checking', detail: '' },
  running: null, // { id, cancelled }
  results: [], // { name, base64, size }
  saved: [],
  failed: [],
};

function newRequestId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ? reader.error.message : 'read failed');
    reader.readAsDataURL(file);
  });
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

function currentTool() {
  return TOOLS.find((x) => x.name === byId('convert-tool').value) ?? TOOLS[0];
}

function outputName(inputName, tool) {
  const dot = inputName.lastIndexOf('.');
  const stem = dot > 0 ? inputName.slice(0, dot) : inputName;
  let name = `${stem || 'output'}-${tool.name}${tool.ext}`;
  // Two results of one name would be refused as a batch.
  let n = 2;
  const taken = (x) => state.results.some((r) => r.name.toLowerCase() === x.toLowerCase());
  while (taken(name)) name = `${stem || 'output'}-${tool.name}-${n++}${tool.ext}`;
  return name;
}

function showMessage(kind, text) {
  const node = byId('convert-message');
  node.hidden = !text;
  node.dataset.kind = kind;
  node.replaceChildren(text ? nativeNode(text) : '');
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
  byId('convert-progress').hidden = !(stage === 'reading' || stage === 'sending');
}

function renderService() {
  const node = byId('convert-service');
  node.dataset.state = state.service.state;
  node.textContent =
    state.service.state === 'ready'
      ? t('convertReady')
      : state.service.state === 'down'
        ? t('convertDown', translateNative(state.service.detail) ?? state.service.detail)
        : t('convertChecking');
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
  byId('convert-send').disabled = busy;
  byId('convert-cancel').disabled = !busy;
  byId('convert-file').disabled = busy;
  byId('convert-tool').disabled = busy;
  byId('convert-save-all').disabled = busy || state.results.length === 0;
}

function renderResults() {
  byId('convert-empty').hidden = state.results.length > 0;
  replaceChildren(
    byId('convert-result-rows'),
    state.results.map((r, i) =>
      h(
        'tr',
        { testid: `convert-row-${i}`, dataset: { name: r.name } },
        h('td', { text: r.name }),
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

function renderSaved() {
  byId('convert-saved-wrap').hidden = state.saved.length === 0 && state.failed.length === 0;
  replaceChildren(
    byId('convert-saved'),
    state.saved.map((path, i) => h('li', { testid: `convert-saved-${i}`, dataset: { path }, text: t('convertSavedItem', path) })),
  );
  replaceChildren(
    byId('convert-failed'),
    state.failed.map((f, i) =>
      h('li', { testid: `convert-failed-${i}`, dataset: { name: f.name }, text: t('convertFailedItem', f.name, translateNative(f.error) ?? f.error) }),
    ),
  );
}

function takeSaveResult(result) {
  if (result.cancelled) {
    showMessage('info', pageText('convertSaveCancelled'));
    return;
  }
  showMessage('info', '');
  state.saved.push(...result.saved);
  state.failed.push(...result.failed);
  renderSaved();
}

async function saveOne(i) {
  const r = state.results[i];
  try {
    takeSaveResult(await api.saveOutput({ name: r.name, body_base64: r.base64 }));
  } catch (err) {
    showMessage('error', err);
  }
}

async function saveAll() {
  try {
    takeSaveResult(await api.saveOutputs(state.results.map((r) => ({ name: r.name, body_base64: r.base64 }))));
  } catch (err) {
    showMessage('error', err);
  }
}

async function convert(event) {
  event.preventDefault();
  if (state.running) return;
  const file = byId('convert-file').files[0];
  if (!file) {
    showMessage('error', pageText('convertNoFile'));
    return;
  }
  const tool = currentTool();
  const run = { id: newRequestId(), cancelled: false };
  state.running = run;
  showMessage('info', '');
  renderControls();
  try {
    setStage('reading');
    const body = await readAsBase64(file);
    if (run.cancelled) throw 'request cancelled';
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
    if (response.status < 200 || response.status > 299) {
      setStage('failed');
      showMessage('error', pageText('convertServiceError', response.status, decodeText(response.body_base64)));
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
    setStage(run.cancelled ? 'cancelled' : 'failed');
    showMessage('error', err);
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
    showMessage('error', err);
  }
}

// Asked each time the tab opens for the first time, as the tool pages do.
async function checkService() {
  state.service = { state: 'checking', detail: '' };
  renderService();
  try {
    const health = await api.onlineRequest({ request_id: newRequestId(), path: '/api/health' });
    if (health.status < 200 || health.status > 299) {
      state.service = { state: 'down', detail: String(health.status) };
    } else {
      state.service = { state: 'ready', detail: '' };
      // Wakes the converters up; its answer does not matter to the page.
      api.onlineRequest({ request_id: newRequestId(), path: '/api/prewarm' }).catch(() => null);
    }
  } catch (err) {
    state.service = { state: 'down', detail: err };
  }
  renderService();
}

export function openConvertView() {
  if (state.opened) return;
  state.opened = true;
  checkService();
}

export function initConvertView() {
  renderTools();
  renderService();
  renderResults();
  renderSaved();
  setStage('');
  byId('convert-tool').addEventListener('change', () => {
    byId('convert-password-row').hidden = !currentTool().password;
  });
  byId('convert-form').addEventListener('submit', convert);
  byId('convert-cancel').addEventListener('click', cancel);
  byId('convert-save-all').addEventListener('click', saveAll);
  onLangChange(() => {
    renderTools();
    renderService();
    renderResults();
    renderSaved();
    setStage(byId('convert-stage').dataset.stage ?? '');
  });
}
