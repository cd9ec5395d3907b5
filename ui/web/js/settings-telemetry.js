// The settings panel and its telemetry switch. The switch shows the native
// state (telemetry_get_state) and changes it with telemetry_set_enabled; a
// refusal is shown in the page's language (its original a click away) and the
// switch goes back to the native state.
import { bridge } from './bridge.js';
import { byId, h, replaceChildren } from './dom.js';
import { onLangChange, t } from './i18n.js';
import { nativeNode } from './native-texts.js';
import { recordFeature } from './telemetry.js';

async function invoke(cmd, args = {}) {
  const b = await bridge();
  try {
    return await b.invoke(cmd, args);
  } catch (err) {
    throw typeof err === 'string' ? err : String(err && err.message ? err.message : err);
  }
}

let ready = false;
let busy = false;

function render(panel) {
  const input = h('input', {
    type: 'checkbox',
    id: 'telemetry-switch',
    testid: 'telemetry-switch',
    disabled: !ready || busy,
    onchange: (e) => setEnabled(panel, e.target.checked),
  });
  input.checked = panel.dataset.enabled === 'true';
  replaceChildren(panel,
    h('div', { class: 'panel-head' },
      h('h2', { id: 'settings-heading', text: t('settingsHeading') }),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', id: 'settings-close', testid: 'settings-close', class: 'small', text: t('settingsClose'),
        onclick: () => { byId('settings-panel').hidden = true; } })),
    h('label', { class: 'switch-row', for: 'telemetry-switch' }, input, h('span', { text: t('telemetrySwitch') })),
    h('p', { class: 'note', text: t('telemetryNote') }),
    h('p', { id: 'telemetry-not-ready', testid: 'telemetry-not-ready', class: 'notice', hidden: ready, text: t('telemetryNotReady') }),
    h('p', { id: 'telemetry-message', testid: 'telemetry-message', class: 'message', role: 'alert',
      hidden: !panel.dataset.error, dataset: { kind: 'error' } }, panel.dataset.error ? nativeNode(panel.dataset.error) : null));
}

async function refresh(panel) {
  try {
    const state = await invoke('telemetry_get_state');
    ready = state.ready === true;
    panel.dataset.enabled = String(state.enabled === true);
  } catch (err) {
    ready = false;
    panel.dataset.error = err;
  }
  render(panel);
}

async function setEnabled(panel, enabled) {
  busy = true;
  delete panel.dataset.error;
  render(panel);
  try {
    const state = await invoke('telemetry_set_enabled', { enabled });
    panel.dataset.enabled = String(state.enabled === true);
  } catch (err) {
    panel.dataset.error = err;
  }
  busy = false;
  await refresh(panel);
}

export function initSettings() {
  const outer = byId('settings-panel');
  const panel = byId('settings-telemetry') || outer;
  const toggle = byId('settings-toggle');
  if (!outer || !toggle) return;
  toggle.addEventListener('click', async () => {
    outer.hidden = !outer.hidden;
    if (!outer.hidden) {
      recordFeature('settings_open');
      await refresh(panel);
    }
  });
  onLangChange(() => render(panel));
  render(panel);
}
