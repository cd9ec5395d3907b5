// A language the page shows is on disk already: after a few quick switches
// ending in German, a kill -9 one second after the page shows German brings
// the next start back in German, not in the language chosen before (which
// an orderly quit had put on disk).
import assert from 'node:assert/strict';
import { exitOf, sleep } from '../lib/harness.mjs';

const started = (page) => page.waitForFunction(
  () => !document.documentElement.hasAttribute('data-starting') && document.querySelector('#lang-select').options.length === 7);
const shown = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  menu: document.querySelector('#lang-select').value,
  tab: document.querySelector('#tab-rename').textContent,
}));

async function quit(s, app, how) {
  await s.browser.disconnect();
  s.browser = null;
  if (how === 'SIGKILL') process.kill(-app.pid, 'SIGKILL');
  else app.kill(how);
  return exitOf(app);
}

export default async function (s) {
  // Portuguese, chosen and put on disk by an orderly quit.
  let app = s.launch();
  let page = await s.connect();
  await started(page);
  await page.select('#lang-select', 'pt');
  await page.waitForFunction(() => document.documentElement.lang === 'pt');
  assert.deepEqual(await quit(s, app, 'SIGTERM'), { code: 0, signal: null });

  app = s.launch([], 'brindle-2.log');
  page = await s.connect();
  await started(page);
  assert.deepEqual(await shown(page), { lang: 'pt', menu: 'pt', tab: 'Renomear' });

  // Quick switches, each asked before the one before it is shown.
  for (const lang of ['fr', 'es', 'it', 'de']) await page.select('#lang-select', lang);
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.deepEqual(await shown(page), { lang: 'de', menu: 'de', tab: 'Umbenennen' });
  await sleep(1000);
  assert.deepEqual(await quit(s, app, 'SIGKILL'), { code: null, signal: 'SIGKILL' });

  app = s.launch([], 'brindle-3.log');
  page = await s.connect();
  await started(page);
  assert.deepEqual(await shown(page), { lang: 'de', menu: 'de', tab: 'Umbenennen' });
}
