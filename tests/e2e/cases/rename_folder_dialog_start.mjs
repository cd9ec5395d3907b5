// The folder dialog opens in the home folder the first time and in the folder
// chosen last after that, not in the program's working folder: a name typed
// without a path is found there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog } from '../lib/harness.mjs';

const idle = (page) => page.waitForSelector('#pick-folder:not([disabled])');

async function pickByName(s, page, name, expected) {
  await page.click('#pick-folder');
  await answerFolderDialog(s, name);
  await page.waitForFunction((f) => document.querySelector('#folder-path').textContent === f,
    {}, fs.realpathSync(expected));
  await idle(page);
}

export default async function (s) {
  const home = s.env.HOME;
  const photos = path.join(home, 'photos');
  const inner = path.join(photos, 'inner');
  fs.mkdirSync(inner, { recursive: true });
  fs.writeFileSync(path.join(inner, 'a.txt'), '');
  // The program runs in a working folder of its own that holds the same
  // names: a dialog opening there would pick its folders instead.
  s.cwd = path.join(s.dir, 'work');
  fs.mkdirSync(path.join(s.cwd, 'photos', 'inner'), { recursive: true });
  fs.mkdirSync(path.join(s.cwd, 'inner'));

  s.launch();
  const page = await s.connect();
  await idle(page);
  await pickByName(s, page, 'photos', photos);
  await pickByName(s, page, 'inner', inner);
  assert.equal(await page.$eval('#file-rows tr', (r) => r.dataset.name), 'a.txt');
}
