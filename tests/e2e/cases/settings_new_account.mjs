// An account without ~/.local/share yet: the first start makes the data
// folder's missing parents (readable by the user only) and keeps the page's
// settings, so the language chosen there is the language of the next start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf } from '../lib/harness.mjs';
import { setLang } from '../lib/rename_page.mjs';

export default async function (s) {
  delete s.env.XDG_DATA_HOME;
  const local = path.join(s.env.HOME, '.local');
  assert.equal(fs.existsSync(local), false);

  let app = s.launch([], 'first.log');
  let page = await s.connect();
  await setLang(page, 'en');
  await s.browser.disconnect();
  s.browser = null;
  app.kill('SIGTERM');
  assert.equal((await exitOf(app)).code, 0);
  assert.doesNotMatch(fs.readFileSync(path.join(s.dir, 'first.log'), 'utf8'), /settings will not be kept/);
  for (const d of [local, path.join(local, 'share')]) {
    assert.equal(fs.statSync(d).mode & 0o777, 0o700, `${d} is the user's alone`);
  }

  app = s.launch([], 'second.log');
  page = await s.connect();
  await page.waitForFunction(() => document.documentElement.lang === 'en');
}
