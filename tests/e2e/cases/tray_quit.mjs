// The tray menu opens on a right click; its quit entry ends the program with
// code 0 after the exit step. A left click on the icon shows the hidden window.
import assert from 'node:assert/strict';
import { exitOf, sleep, waitFor } from '../lib/harness.mjs';

export default async function (s) {
  const app = s.launch();
  await s.connect();
  const win = await s.mainWindowId();

  await s.closeWithKeys(win, async () => (await s.invoke('plugin:window|is_visible')).value === false);

  // Left click: the window returns; no menu opens. Click again until the
  // window shows, in case one click is lost on a loaded machine (showing a
  // shown window changes nothing).
  let lastClick = 0;
  await waitFor('the window to come back', async () => {
    if (Date.now() - lastClick > 2000) {
      lastClick = Date.now();
      const at = await s.trayIcon();
      await s.xdotool('mousemove', at.x + Math.floor(at.width / 2), at.y + Math.floor(at.height / 2));
      await s.xdotool('click', '1');
    }
    return (await s.invoke('plugin:window|is_visible')).value === true;
  });

  // Right click opens the menu: show, separator, quit. Choose the last entry
  // with the mouse, as a person would.
  const before = new Set((await s.programWindows()).map((w) => w.id));
  const icon = await s.trayIcon();
  await s.xdotool('mousemove', icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2));
  await s.xdotool('click', '3');
  const menu = await waitFor('the tray menu', async () => {
    const { stdout } = await s.xdotool('search', '--onlyvisible', '--class', '^brindle$');
    const visible = new Set(stdout.split('\n').filter(Boolean));
    return (await s.programWindows()).find((w) => visible.has(w.id) && !before.has(w.id) && w.height > 20 && w.height < 200);
  });
  await sleep(200);
  await s.xdotool('mousemove', menu.x + Math.floor(menu.width / 2), menu.y + menu.height - 8);
  await sleep(100);
  await s.xdotool('click', '1');
  const { code, signal } = await exitOf(app);
  assert.equal(signal, null);
  assert.equal(code, 0);
}
