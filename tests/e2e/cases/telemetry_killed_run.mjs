// A run that is killed is reported by the next run's sweep as an unclean
// exit; a run that quits in order (SIGTERM) is not.
import assert from 'node:assert/strict';
import { exitOf, testingBin, waitFor } from '../lib/harness.mjs';
import { startTelemetryService, useService } from '../lib/telemetry_service.mjs';

export default async function (s) {
  const bin = testingBin();
  const service = await startTelemetryService(s.dir);
  useService(s, service);
  const sessions = () => new Set(service.events.filter((e) => e.event === 'session_start').map((e) => e.session_id));
  const disconnect = async () => {
    await s.browser.disconnect();
    s.browser = null;
  };

  try {
    // Run 1 quits in order.
    let app = s.launch([], 'run1.log', bin);
    await s.connect();
    const [orderly] = await waitFor('the first session to reach the service', async () => {
      const all = [...sessions()];
      return all.length === 1 ? all : null;
    });
    await disconnect();
    app.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });

    // Run 2 is killed.
    app = s.launch([], 'run2.log', bin);
    await s.connect();
    const killed = await waitFor('the second session to reach the service', async () => {
      const all = [...sessions()].filter((id) => id !== orderly);
      return all.length === 1 ? all[0] : null;
    });
    await disconnect();
    process.kill(-app.pid, 'SIGKILL');
    await exitOf(app);

    // Run 3 reports run 2, and only run 2.
    app = s.launch([], 'run3.log', bin);
    await s.connect();
    const report = await waitFor('the report of the killed run', async () =>
      service.events.find((e) => e.event === 'abnormal_exit'));
    assert.equal(report.session_id, killed);
    assert.equal(report.error_code, 'unclean_exit');
    assert.equal(report.os, 'linux');
    await disconnect();
    app.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
    const abnormal = service.events.filter((e) => e.event === 'abnormal_exit');
    assert.equal(abnormal.length, 1, JSON.stringify(abnormal));
    assert.ok(!abnormal.some((e) => e.session_id === orderly), 'an orderly quit is never reported');
  } finally {
    await service.close();
  }
}
