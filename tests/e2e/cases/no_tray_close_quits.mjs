// Without a tray host nothing could bring a hidden window back, so closing
// the window ends the program through the exit step with code 0.
import assert from 'node:assert/strict';
import { exitOf } from '../lib/harness.mjs';

export const options = { tray: false };

export default async function (s) {
  const app = s.launch();
  await s.connect();
  const win = await s.mainWindowId();
  // The close has taken effect once the window is no longer shown; the
  // program's end follows, as fast as the machine lets it.
  await s.closeWithKeys(win, async () => app.exitCode !== null || app.signalCode !== null || !(await s.windowShown(win)));
  const { code, signal } = await exitOf(app);
  assert.equal(signal, null);
  assert.equal(code, 0);
}
