// node bench_page.mjs [runs]  (BRINDLE_BIN set)
// The rename page with a folder of 2,000 files: N previews, each measured from the
// click to the painted table and set against the native call it waits for (the
// page's performance marks); then a run of the 2,000 files while the page records
// the time between its frames. Prints the medians, and last
// `page_preview_ratio=<click to painted table / native preview>` and the frame figure.
import fs from 'node:fs';
import path from 'node:path';
import { Session, exitOf, killAll, sleep, waitFor } from '../../tests/e2e/lib/harness.mjs';

const runs = Number(process.argv[2] || process.env.BENCH_RUNS || 5);
const COUNT = 2000;
const DIALOG_TITLE = '选择要重命名的目录';
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const percentile = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const session = await Session.open('bench-page');
try {
  const folder = path.join(session.dir, 'many');
  fs.mkdirSync(folder);
  for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(folder, `f${String(i).padStart(4, '0')}.txt`), '');
  const child = session.launch();
  const page = await session.connect();
  const idle = () => page.waitForSelector('#pick-folder:not([disabled])', { timeout: 60000 });
  await idle();
  await page.click('#pick-folder');
  const dialog = await waitFor('the folder dialog', async () => {
    const { stdout } = await session.xdotool('search', '--onlyvisible', '--name', DIALOG_TITLE);
    return stdout.split('\n').filter(Boolean)[0];
  });
  await session.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  await session.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await session.xdotool('type', '--delay', '15', `${folder}/`);
  await sleep(200);
  await session.xdotool('key', 'Return');
  await page.waitForFunction((n) => Number(document.querySelector('#file-table').getAttribute('aria-rowcount')) === n + 1,
    { timeout: 30000 }, COUNT);
  await idle();
  await page.select('#rule-mode', 'affix');
  await page.type('#rule-prefix', 'x_');

  const ratios = []; const pageMs = []; const nativeMs = [];
  for (let i = 0; i < runs; i++) {
    await page.click('#preview');
    await page.waitForFunction(() => performance.getEntriesByName('preview-rendered').length > 0, { timeout: 30000 });
    const m = await page.evaluate(() => {
      const at = (n) => performance.getEntriesByName(n)[0].startTime;
      return { total: at('preview-rendered') - at('preview-click'), native: at('preview-native-end') - at('preview-native-start') };
    });
    pageMs.push(m.total); nativeMs.push(m.native); ratios.push(m.total / Math.max(m.native, 0.1));
    await idle();
  }

  // Frame times during the run of all 2,000 files.
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => { window.__frames.push(now - last); last = now; if (window.__recording) requestAnimationFrame(tick); };
    window.__recording = true;
    requestAnimationFrame(tick);
  });
  await page.click('#execute');
  await page.waitForFunction(() => !document.querySelector('#exec-result').hidden, { timeout: 120000 });
  await idle();
  const frames = await page.evaluate(() => { window.__recording = false; return window.__frames; });
  const under = frames.filter((f) => f < 50).length / Math.max(frames.length, 1);

  console.log(`preview_page_ms_median=${median(pageMs).toFixed(1)}`);
  console.log(`preview_native_ms_median=${median(nativeMs).toFixed(1)}`);
  console.log(`run_frames=${frames.length} frame_ms_p95=${percentile(frames, 0.95).toFixed(1)} frames_under_50ms=${(under * 100).toFixed(1)}%`);
  console.log(`page_preview_ratio=${median(ratios).toFixed(2)}`);
  console.log(`page_run_frame_p95_ms=${percentile(frames, 0.95).toFixed(1)}`);
  await session.browser.disconnect();
  session.browser = null;
  child.kill('SIGTERM');
  await exitOf(child, 15000).catch(() => killAll());
} finally {
  await session.close?.();
}
