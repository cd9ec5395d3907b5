// A quit while a file dialog waits for its answer: the dialog's command is
// answered as cancelled and ends at once, so no command is still running
// when the wait for running commands ends, and the program ends in order
// with code 0.
import assert from 'node:assert/strict';
import { exitOf, waitFor } from '../lib/harness.mjs';
import { idle } from '../lib/rename_page.mjs';

const FOLDER_DIALOG = '选择要重命名的目录';

export default async function (s) {
  const app = s.launch();
  const page = await s.connect();
  await idle(page);
  await page.click('#pick-folder');
  await waitFor('the folder dialog', async () =>
    (await s.xdotool('search', '--onlyvisible', '--name', FOLDER_DIALOG)).stdout.trim());
  await s.browser.disconnect();
  s.browser = null;

  app.kill('SIGTERM');
  const { code, signal } = await exitOf(app);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.doesNotMatch(s.log(), /still running/, 'a command outlived the wait at the quit');
}
