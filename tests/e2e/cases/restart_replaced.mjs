// A restart starts the program found at the program's path. After an update
// has put a new file there, that new file runs; when the path holds no
// program any more, the page hears why and this program runs on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BRINDLE, exitOf, waitFor } from '../lib/harness.mjs';

// Puts `content` (or a copy of the build's program) at `file` the way an
// update does: a new file renamed over the old one.
function replace(file, { content = null, mode = 0o755 } = {}) {
  const next = `${file}.new`;
  if (content === null) fs.copyFileSync(BRINDLE, next);
  else fs.writeFileSync(next, content);
  fs.chmodSync(next, mode);
  fs.renameSync(next, file);
  return fs.statSync(file).ino;
}

export default async function (s) {
  const folder = path.join(s.dir, 'install');
  fs.mkdirSync(folder);
  const program = path.join(folder, 'brindle');
  replace(program);
  const first = s.launch([], 'first.log', program);
  await s.connect();

  const updated = replace(program);
  // The process ends right after the call, so its answer may never arrive.
  await s.page.evaluate(() => {
    setTimeout(() => { window.brindle.invoke('plugin:process|restart').catch(() => {}); }, 100);
  });
  const { code, signal } = await exitOf(first);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  await s.browser.disconnect();
  s.browser = null;

  const [pid] = await waitFor('the restarted program', () => {
    const p = s.programPids(program);
    return p.length > 0 ? p : null;
  });
  assert.equal(fs.statSync(`/proc/${pid}/exe`).ino, updated);
  await s.connect();
  assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' });

  for (const [what, content, mode, reason] of [
    ['a file that is not executable', 'not a program\n', 0o644, 'Permission denied (os error 13)'],
    ['nothing', null, null, 'No such file or directory (os error 2)'],
  ]) {
    if (content === null) fs.rmSync(program);
    else replace(program, { content, mode });
    assert.deepEqual(await s.invoke('plugin:process|restart'),
      { ok: false, error: `cannot start ${program}: ${reason}` }, what);
    assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' }, what);
  }
  process.kill(pid, 0);
  // Still the running instance: a further start hands over to it.
  const again = s.launch([], 'again.log');
  assert.equal((await exitOf(again)).code, 0);
  assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' });
}
