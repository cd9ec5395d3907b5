// A portable copy starts beside folders that carry the names an update gives
// its leftovers, "<folder>.previous" and ".<folder>.new-x", but that no
// update of this program made: they are the user's, and after the start
// they are still there, byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BRINDLE } from '../lib/harness.mjs';
import { programFolder, snapshot } from '../lib/portable_copy.mjs';

export default async function (s) {
  const apps = path.join(s.dir, 'apps');
  const copy = path.join(apps, 'brindle-Linux');
  programFolder(copy, BRINDLE, 'current\n');
  const previous = path.join(apps, 'brindle-Linux.previous');
  fs.mkdirSync(path.join(previous, 'photos'), { recursive: true });
  fs.writeFileSync(path.join(previous, 'photos', 'a.jpg'), 'not a picture, but mine');
  fs.symlinkSync('photos', path.join(previous, 'latest'));
  const staging = path.join(apps, '.brindle-Linux.new-x');
  fs.mkdirSync(staging);
  fs.writeFileSync(path.join(staging, 'draft.txt'), 'words\n');
  const before = snapshot(apps);

  s.launch([], 'brindle.log', path.join(copy, 'bin', 'brindle'));
  await s.connect();
  assert.deepEqual(await s.invoke('plugin:app|version'), { ok: true, value: '1.0.6' });
  // Leftovers are dealt with beside the window's start; the updater answers
  // only once that is over (here with a refusal: nothing was downloaded).
  const install = await s.invoke('plugin:updater|install');
  assert.equal(install.ok, false);
  assert.deepEqual(snapshot(apps), before);
}
