// A start that names, as the process it replaces, a live process that is not
// on its way out (an unrelated one, or the running instance itself) is taken
// by the running instance as any second start is: the hidden window comes
// back and the start ends with code 0 while the named process still runs,
// long before a wait for that process to end would give up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { exitOf, waitFor } from '../lib/harness.mjs';

// The birth value a restarted copy is given for process `pid`: FNV-1a (64
// bits) of "<boot id>:<start time in clock ticks>", as the program writes it.
function birthOf(pid) {
  const boot = fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = stat.slice(stat.lastIndexOf(')') + 1).trim().split(/\s+/)[19];
  let h = 0xcbf29ce484222325n;
  for (const c of Buffer.from(`${boot}:${ticks}`)) h = ((h ^ BigInt(c)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h === 0n ? 1n : h;
}

export default async function (s) {
  const first = s.launch();
  await s.connect();
  const win = await s.mainWindowId();
  const plainEnv = s.programEnv;

  for (const [what, pid] of [['an unrelated process', process.pid], ['the running instance', first.pid]]) {
    await s.closeWithKeys(win, async () => (await s.invoke('plugin:window|is_visible')).value === false);
    s.programEnv = { ...plainEnv, BRINDLE_RESTARTED_FROM: `${pid}:${birthOf(pid)}` };
    const second = s.launch(['--from-e2e'], `second-${pid}.log`);
    // Far less than the wait for a predecessor (60 s): only a hand-over ends it this soon.
    const { code, signal } = await exitOf(second);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `${what}: ${s.log(`second-${pid}.log`)}`);
    assert.doesNotMatch(s.log(`second-${pid}.log`), /DevTools listening/, `${what}: the start built a web view`);
    await waitFor(`${what}: the window to come back`,
      async () => (await s.invoke('plugin:window|is_visible')).value === true);
    assert.equal(first.exitCode, null, what);
    process.kill(pid, 0);
  }
  s.programEnv = plainEnv;
}
