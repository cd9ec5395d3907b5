// On a screen smaller than the window's minimum, the window keeps its
// minimum size, 960x640, with its frame's top left corner (and so its title
// bar) on the screen.
import assert from 'node:assert/strict';
import { waitFor } from '../lib/harness.mjs';

export const options = { screen: '900x600' };

export default async function (s) {
  s.launch();
  await s.connect();
  const win = await s.mainWindowId();
  const { client, outer } = await waitFor('the window to be placed', async () => {
    const f = await s.framed(win);
    return f.client.width < 1280 ? f : null;
  });
  assert.deepEqual([client.width, client.height], [960, 640]);
  assert.deepEqual([outer.x, outer.y], [0, 0]);
}
