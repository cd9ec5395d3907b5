// Checks of where the main window lies on its screen.
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';

// The window with its frame lies inside a screen of `screen` size, centred
// (to a pixel), and its client area is never below the minimum 960x640.
export function assertFits({ client, outer }, screen) {
  const where = JSON.stringify({ client, outer, screen });
  assert.ok(client.width >= 960 && client.height >= 640, `below the minimum: ${where}`);
  assert.ok(outer.x >= 0 && outer.y >= 0, `off the screen's top left: ${where}`);
  assert.ok(outer.x + outer.width <= screen.width && outer.y + outer.height <= screen.height, `off the screen: ${where}`);
  assert.ok(Math.abs(outer.x - (screen.width - outer.x - outer.width)) <= 1, `not centred across: ${where}`);
  assert.ok(Math.abs(outer.y - (screen.height - outer.y - outer.height)) <= 1, `not centred down: ${where}`);
}

// Waits until the main window `win` and the page in it have reached the
// window's minimum of 960x640 (on a screen too small for more).
export async function atSmallestWindow(s, page, win) {
  await waitFor('the window at its minimum', async () => {
    const f = await s.framed(win);
    return f.client.width === 960 && f.client.height === 640 ? f : null;
  });
  await waitFor('the page at 960x640', async () => {
    const [w, h] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
    return w === 960 && h === 640;
  });
}
