// On a screen of exactly the window's configured size, the main window and
// its frame fit the screen: it is made smaller than 1280x860 by the frame,
// centred, and the page is laid out at that size.
import assert from 'node:assert/strict';
import { waitFor } from '../lib/harness.mjs';
import { assertFits } from '../lib/window_fit.mjs';

export const options = { screen: '1280x860' };

export default async function (s) {
  s.launch();
  const page = await s.connect();
  const win = await s.mainWindowId();
  const { client, outer } = await waitFor('the window to fit', async () => {
    const f = await s.framed(win);
    return f.outer.height <= 860 ? f : null;
  });
  assertFits({ client, outer }, { width: 1280, height: 860 });
  // Only the frame is taken off: the window is as large as the screen allows.
  assert.equal(outer.width, 1280);
  assert.equal(outer.height, 860);
  assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [client.width, client.height]);
}
