// The page's restart ends this process in order with code 0 and starts a new
// one, which becomes the running instance and shows the page again.
import assert from 'node:assert/strict';
import { exitOf, waitFor } from '../lib/harness.mjs';

export default async function (s) {
  const first = s.launch();
  await s.connect();
  // The process ends right after the call, so the call is made after this
  // evaluation has answered; its own answer may never reach the page.
  await s.page.evaluate(() => {
    setTimeout(() => { window.brindle.invoke('plugin:process|restart').catch(() => {}); }, 100);
  });
  const { code, signal } = await exitOf(first);
  assert.equal(signal, null);
  assert.equal(code, 0);
  await s.browser.disconnect();
  s.browser = null;

  const pids = await waitFor('the restarted program', () => {
    const p = s.programPids();
    return p.length > 0 ? p : null;
  });
  assert.ok(!pids.includes(first.pid));
  await s.connect();
  assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' });

  // The restarted process holds the single-instance rule: a further start hands over.
  const again = s.launch([], 'third.log');
  assert.equal((await exitOf(again)).code, 0);
}
