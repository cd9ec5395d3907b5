// Closing the window hides it; a second start brings it back, visible and
// restored, and itself ends with code 0 before showing any window.
import assert from 'node:assert/strict';
import { exitOf, waitFor } from '../lib/harness.mjs';

export default async function (s) {
  const first = s.launch();
  await s.connect();
  const win = await s.mainWindowId();

  // The window manager's close (as a person would press Alt+F4).
  await s.closeWithKeys(win, async () => (await s.invoke('plugin:window|is_visible')).value === false);
  assert.equal(first.exitCode, null, 'closing the window does not end the program');

  const started = Date.now();
  const second = s.launch(['--from-e2e', 'a b'], 'second.log');
  const { code, signal } = await exitOf(second);
  assert.equal(signal, null);
  assert.equal(code, 0, s.log('second.log'));
  assert.ok(Date.now() - started < 10000);
  assert.doesNotMatch(s.log('second.log'), /DevTools listening/, 'the second start never built a web view');

  await waitFor('the window to come back', async () => (await s.invoke('plugin:window|is_visible')).value === true);
  assert.deepEqual(await s.invoke('plugin:window|is_minimized'), { ok: true, value: false });

  // Minimised: a second start restores it.
  await s.xdotool('windowminimize', '--sync', win);
  await waitFor('the window to minimise', async () => (await s.invoke('plugin:window|is_minimized')).value === true);
  assert.equal((await exitOf(s.launch([], 'third.log'))).code, 0);
  await waitFor('the window to be restored', async () => (await s.invoke('plugin:window|is_minimized')).value === false);
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: true, value: true });
  assert.equal(first.exitCode, null);
}
