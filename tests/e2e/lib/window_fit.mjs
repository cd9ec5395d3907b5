// Checks of where the main window lies on its screen.
import assert from 'node:assert/strict';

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
