// At the window's own size of 1280x860, the same lists as at its minimum
// (window_smallest_rename, lib/rename_lists.mjs): names of 28 characters whole
// in the preview, the run's result, the Files list and the undo's result, at
// least 12 rows of each in view, no empty column, controls in reach after an
// undo; the history's detail and report with names whole beside their states
// and the report filling its pane.
import assert from 'node:assert/strict';
import { checkLists } from '../lib/rename_lists.mjs';
import { idle } from '../lib/rename_page.mjs';

export default async function (s) {
  s.launch();
  const page = await s.connect();
  await idle(page);
  assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [1280, 860]);
  await checkLists(s, page, '1280x860');
}
