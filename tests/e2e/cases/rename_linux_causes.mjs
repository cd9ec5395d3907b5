// A folder the user may read but not change, and one the user may not read:
// the page names the cause as a Linux user knows it, in English and in German,
// and keeps the native text with its error code one click away. Root is never
// refused by file modes, so the program runs as an ordinary user in a user
// namespace of its own (the session's files are that user's there).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, run } from '../lib/harness.mjs';

const UNSHARE = ['/usr/bin/unshare', ['--user', '--map-user=1000', '--map-group=1000']];

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');
const message = (page) => page.$eval('#rename-message', (e) => (e.hidden ? '' : e.textContent));

async function pick(s, page, folder, title) {
  await page.click('#pick-folder');
  await answerFolderDialog(s, folder, title);
  await idle(page);
}

export default async function (s) {
  const locked = path.join(s.dir, 'locked');
  fs.mkdirSync(locked);
  fs.writeFileSync(path.join(locked, 'IMG_0001.JPG'), 'jpeg');
  fs.chmodSync(locked, 0o555);
  const closed = path.join(s.dir, 'closed');
  fs.mkdirSync(closed);
  fs.writeFileSync(path.join(closed, 'a.txt'), 'a');
  fs.chmodSync(closed, 0o311);

  const { error } = await run(UNSHARE[0], [...UNSHARE[1], 'true'], s.env);
  assert.ok(!error, `this case needs user namespaces (unshare --user): ${error && error.message}`);
  s.launch([...UNSHARE[1], process.env.BRINDLE_BIN], 'brindle.log', UNSHARE[0]);
  const page = await s.connect();
  await idle(page);
  await page.select('#lang-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');

  // The file can be read; the folder cannot be changed.
  await pick(s, page, locked, 'Choose folder to rename');
  await page.waitForFunction(() => document.querySelectorAll('#file-rows tr[data-name]').length === 1);
  await page.click('#select-all');
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');
  await page.click('#preview');
  await idle(page);
  assert.equal(await message(page),
    'IMG_0001.JPG could not be checked: You may not rename files in this folder (no write permission), or you may not read this file.');
  await page.click('#rename-message .native');
  assert.equal(await message(page), '无法读取 IMG_0001.JPG: 无法锁定打开（Win32 错误码 5）');
  await page.select('#lang-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.equal(await message(page),
    'IMG_0001.JPG konnte nicht geprüft werden: Sie dürfen in diesem Ordner keine Dateien umbenennen (keine Schreibberechtigung) oder diese Datei nicht lesen.');
  assert.deepEqual(fs.readdirSync(locked), ['IMG_0001.JPG']);

  // A folder that cannot be read is refused when it is chosen.
  await pick(s, page, closed, 'Ordner zum Umbenennen wählen');
  assert.equal(await message(page), 'Der Ordner konnte nicht gelesen werden (keine Berechtigung).');
  await page.click('#rename-message .native');
  assert.equal(await message(page), '无法打开授权目录句柄（Win32 错误码 5），拒绝降级');
}
