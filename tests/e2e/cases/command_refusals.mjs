// Plugin commands outside the permission table are refused with the ACL text;
// names the dispatcher does not know are refused as not found.
import assert from 'node:assert/strict';
import { waitFor } from '../lib/harness.mjs';

export default async function (s) {
  s.launch();
  await s.connect();

  for (const cmd of ['plugin:window|set_title', 'plugin:window|close', 'plugin:process|exit',
    'plugin:dialog|save', 'plugin:dialog|message', 'plugin:opener|open_path', 'plugin:Window|title']) {
    assert.deepEqual(await s.invoke(cmd, { label: 'main', value: 'x' }),
      { ok: false, error: `Command ${cmd} not allowed by ACL` }, cmd);
  }
  // The page's confirm goes to the refused dialog command and rejects.
  assert.equal(await s.page.evaluate(() => window.confirm('?').then(() => 'resolved', (e) => e)),
    'Command plugin:dialog|confirm not allowed by ACL');

  for (const cmd of ['no_such_command', 'Rename_cancel', 'rename_cancel ', '']) {
    assert.deepEqual(await s.invoke(cmd), { ok: false, error: `Command ${cmd} not found` }, JSON.stringify(cmd));
  }
  // The exact name works.
  assert.deepEqual(await s.invoke('rename_cancel'), { ok: true, value: null });

  // The opener's scope: case-sensitive schemes, no application.
  assert.deepEqual(await s.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
    { ok: false, error: 'Not allowed to open url file:///etc/passwd' });
  assert.deepEqual(await s.invoke('plugin:opener|open_url', { url: 'HTTPS://example.invalid/' }),
    { ok: false, error: 'Not allowed to open url HTTPS://example.invalid/' });
  assert.deepEqual(await s.invoke('plugin:opener|open_url', { url: 'https://example.invalid/', with: 'firefox' }),
    { ok: false, error: 'Not allowed to open url https://example.invalid/' });

  // Admitted plugin commands this program does not offer say so.
  const r = await s.invoke('plugin:resources|close', { rid: 1 });
  assert.equal(r.ok, false);
  assert.match(r.error, /not available/);
  // The installed program's build carries no update key: every update is refused.
  const check = await s.invoke('plugin:updater|check');
  assert.equal(check.ok, false);
  assert.equal(JSON.parse(check.error).reason, 'no_key');

  // A call with a forged invoke key is refused before routing.
  const forged = await s.page.evaluate(() => new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (ch) => {
      const b = ch.objects.bridge;
      b.reply.connect((id, ok, payload) => { if (id === 999999) resolve([ok, payload]); });
      b.invoke('forged', 999999, 'rename_cancel', '{}');
    });
  }));
  assert.deepEqual(forged, [false, 'Invalid invoke key']);

  // A sub-frame, even one of the program's own origin, gets neither the page
  // API nor the key; a call through the raw channel transport from there is
  // refused and nothing runs.
  await s.page.evaluate(() => {
    const f = document.createElement('iframe');
    f.src = '/index.html?sub';
    document.body.appendChild(f);
  });
  const frame = await waitFor('the sub-frame', () => s.page.frames().find((f) => f.url().endsWith('?sub')));
  await frame.waitForFunction(() => document.readyState === 'complete');
  const sub = await frame.evaluate(() => new Promise((resolve) => {
    const transport = typeof qt !== 'undefined' && qt.webChannelTransport;
    if (!transport) { resolve([typeof window.brindle, 'no transport']); return; }
    transport.onmessage = (m) => {
      const msg = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
      if (msg && msg.type === 10 && msg.id === 424242) resolve([typeof window.brindle, 'answered', msg.data]);
    };
    transport.send(JSON.stringify({ type: 3, id: 424242 }));
    setTimeout(() => resolve([typeof window.brindle, 'no answer']), 3000);
  }));
  assert.equal(sub[0], 'undefined');
  assert.notEqual(sub[1], 'answered', `the sub-frame reached the channel: ${JSON.stringify(sub)}`);
}
