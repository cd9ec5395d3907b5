// node bench_startup.mjs [runs]  (BRINDLE_BIN, BRINDLE_FLOOR_BIN set)
// Starts the program and the floor N times each on a private X display and
// measures process start to the page's first "load" event, read from the page
// over the DevTools port (loadEventEnd is wall-clock time, so polling delay
// does not count). Prints the medians, the resident memory of the program's
// processes after load, and last `startup_ratio=<program/floor>`.
import fs from 'node:fs';
import { Session, exitOf, killAll } from '../../tests/e2e/lib/harness.mjs';

const runs = Number(process.argv[2] || process.env.BENCH_RUNS || 5);
const floorBin = process.env.BRINDLE_FLOOR_BIN;
if (!floorBin) throw new Error('BRINDLE_FLOOR_BIN is not set');

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// The program's process and every process below it.
function treeRssKib(root) {
  const children = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(e));
    } catch { /* ended */ }
  }
  let total = 0; let count = 0;
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) { total += Number(m[1]); count += 1; }
    } catch { /* ended */ }
    stack.push(...(children.get(pid) || []));
  }
  return { total, count };
}

async function measure(session, bin, label, i) {
  const started = Date.now();
  const child = session.launch([], `${label}-${i}.log`, bin);
  const page = await session.connect({ bridge: false });
  await page.waitForFunction(() => performance.timing.loadEventEnd > 0, { timeout: 30000 });
  const loaded = await page.evaluate(() => performance.timing.loadEventEnd);
  const rss = treeRssKib(child.pid);
  await session.browser.disconnect();
  session.browser = null;
  child.kill('SIGTERM');
  await exitOf(child, 15000).catch(() => killAll());
  return { ms: loaded - started, rss };
}

const session = await Session.open('bench', { tray: true });
try {
  const program = []; const floor = []; let rss = null;
  for (let i = 0; i < runs; i++) {
    // Alternate, so that slow phases of the machine hit both alike.
    const p = await measure(session, process.env.BRINDLE_BIN, 'program', i);
    const f = await measure(session, floorBin, 'floor', i);
    program.push(p.ms); floor.push(f.ms); rss = p.rss;
    console.log(`run ${i + 1}: program_ms=${p.ms} floor_ms=${f.ms}`);
  }
  console.log(`program_ms_median=${median(program)}`);
  console.log(`floor_ms_median=${median(floor)}`);
  console.log(`program_rss_kib_after_load=${rss.total} processes=${rss.count}`);
  console.log(`startup_ratio=${(median(program) / median(floor)).toFixed(3)}`);
} finally {
  await session.close();
}
