// A language the user picks is shown only once it is kept, and a pick that a
// later one overtakes while an earlier keep is still on its way is never
// written: with the first keep held back, four quick picks end in German,
// the page shows none of them until the keeps are let go, and only the first
// and the last are written, German last, on disk when the page shows it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../lib/harness.mjs';

const started = (page) => page.waitForFunction(
  () => !document.documentElement.hasAttribute('data-starting') && document.querySelector('#lang-select').options.length === 7);

export default async function (s) {
  const kept = path.join(s.dir, 'data', 'com.brindle.trellis', 'webview', 'chosen-language');
  s.launch();
  const page = await s.connect();
  await started(page);
  const before = await page.evaluate(() => document.documentElement.lang);

  // Every keep the page asks for, in order; held until let go.
  await page.evaluate(async () => {
    const { api } = await import('/js/api.js');
    const keep = api.keepLanguage;
    window.__keeps = [];
    let release;
    const held = new Promise((r) => { release = r; });
    window.__release = release;
    api.keepLanguage = (code) => {
      window.__keeps.push(code);
      return held.then(() => keep(code));
    };
  });
  for (const lang of ['fr', 'es', 'it', 'de']) await page.select('#lang-select', lang);
  await waitFor('the first keep', () => page.evaluate(() => window.__keeps.length > 0));
  await sleep(500);
  assert.equal(await page.evaluate(() => document.documentElement.lang), before, 'a language shown before it is kept');
  assert.equal(fs.existsSync(kept), false);

  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(fs.readFileSync(kept, 'utf8').trim(), 'de');
  assert.deepEqual(await page.evaluate(() => window.__keeps), ['fr', 'de']);
}
