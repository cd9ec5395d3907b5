// The settings panel's switch turns telemetry off and on; the preferences
// file follows, and the page's state answer with it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, testingBin, waitFor } from '../lib/harness.mjs';
import { startTelemetryService, useService } from '../lib/telemetry_service.mjs';

export default async function (s) {
  const bin = testingBin();
  const service = await startTelemetryService(s.dir);
  useService(s, service);
  const prefsPath = path.join(s.dir, 'state', 'com.brindle.trellis', 'telemetry', 'prefs.json');
  const prefs = () => { try { return JSON.parse(fs.readFileSync(prefsPath, 'utf8')); } catch { return null; } };

  try {
    const app = s.launch([], 'brindle.log', bin);
    const page = await s.connect();
    await waitFor('telemetry to be ready', async () => (await s.invoke('telemetry_get_state')).value?.ready === true);
    assert.deepEqual(prefs(), { enabled: true, discard_before_ms: 0 });

    await page.click('[data-testid=settings-toggle]');
    const sw = '[data-testid=telemetry-switch]';
    await page.waitForFunction((sel) => { const e = document.querySelector(sel); return e && !e.disabled && e.checked; },
      {}, sw);
    // Opening the panel is a recorded feature use; it is sent before the switch discards it.
    await waitFor('the settings_open event at the service',
      async () => service.events.some((e) => e.event === 'feature' && e.feature === 'settings_open'));

    await page.click(sw);
    await waitFor('prefs.json to say off', async () => prefs()?.enabled === false);
    assert.ok(prefs().discard_before_ms > 0);
    await page.waitForFunction((sel) => { const e = document.querySelector(sel); return e && !e.disabled && !e.checked; },
      {}, sw);
    assert.deepEqual((await s.invoke('telemetry_get_state')).value, { enabled: false, ready: true });

    await page.click(sw);
    await waitFor('prefs.json to say on', async () => prefs()?.enabled === true);
    assert.equal(await page.$eval('[data-testid=telemetry-message]', (e) => e.hidden), true);

    await s.browser.disconnect();
    s.browser = null;
    app.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  } finally {
    await service.close();
  }
}
