// The page comes from app://main/index.html with the policy tag first in its
// head, and the bridge carries commands and events both ways.
import assert from 'node:assert/strict';

export default async function (s) {
  s.launch();
  const page = await s.connect();
  assert.equal(page.url(), 'app://main/index.html');

  const meta = await page.evaluate(() => {
    const first = document.head.firstElementChild;
    return first && first.tagName === 'META' ? [first.httpEquiv, first.content] : null;
  });
  assert.ok(meta, 'the policy tag is the first element of the head');
  assert.equal(meta[0], 'Content-Security-Policy');
  assert.match(meta[1], /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/=]+')*; /);
  assert.match(meta[1], /object-src 'none'$/);

  // The policy is in force: inline script does not run.
  const inlineRan = await page.evaluate(() => new Promise((resolve) => {
    window.__inline = false;
    const el = document.createElement('script');
    el.textContent = 'window.__inline = true;';
    document.body.appendChild(el);
    setTimeout(() => resolve(window.__inline), 50);
  }));
  assert.equal(inlineRan, false);

  assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' });
  assert.deepEqual(await s.invoke('plugin:app|version'), { ok: true, value: '1.0.6' });
  assert.deepEqual(await s.invoke('plugin:app|identifier'), { ok: true, value: 'com.brindle.trellis' });
  assert.deepEqual(await s.invoke('plugin:window|title', { label: 'main' }), { ok: true, value: 'Brindle' });
  assert.deepEqual(await s.invoke('plugin:window|inner_size', { label: 'main' }), { ok: true, value: { width: 1280, height: 860 } });

  // An event the page emits reaches its own listener; after unlisten it does not.
  const events = await page.evaluate(async () => {
    const got = [];
    const unlisten = await window.brindle.listen('e2e://ping', (e) => got.push(e));
    await window.brindle.emit('e2e://ping', { n: 1 });
    await new Promise((r) => setTimeout(r, 100));
    await unlisten();
    await window.brindle.emit('e2e://ping', { n: 2 });
    await new Promise((r) => setTimeout(r, 100));
    return got;
  });
  assert.deepEqual(events, [{ event: 'e2e://ping', payload: { n: 1 } }]);

  // The page cannot leave the program's origin.
  await page.evaluate(() => { location.href = 'https://example.invalid/'; });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(page.url(), 'app://main/index.html');

  // A path outside the table is not found and nothing is read from disk.
  const missing = await page.evaluate(() => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('GET', 'app://main/no/such/file.js');
    x.onload = () => resolve(`status ${x.status}`);
    x.onerror = () => resolve('error');
    x.send();
  }));
  assert.equal(missing, 'error');
}
