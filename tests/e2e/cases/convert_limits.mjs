// Request size on the conversion tab: a file over the 25 MiB request limit
// is refused as soon as it is picked and again at Convert, with the limit
// named and the file's size written apart from it (one byte over included),
// before a byte is read or sent; a file of exactly the limit is read
// and encoded while the page keeps drawing frames and answering Cancel, and
// converts. The files are sparse files on disk, picked into the file input
// as the file dialog would.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startConversionService } from '../lib/conversion_service.mjs';
import { convertPicked, openConvertTab, pageTexts, pickPath } from '../lib/convert_page.mjs';


const LIMIT = 26_214_400;
// A generous bound for one frame while the file is read and encoded: a page
// that encodes everything in one go stalls for seconds at this size.
const FRAME_GAP_MS = 1000;

function sparseFile(dir, name, size) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '');
  fs.truncateSync(file, size);
  return file;
}

export default async function (s) {
  const T = await pageTexts();
  const service = await startConversionService(s.dir);
  const converts = () => service.requests.filter((r) => r.url.startsWith('/api/convert/'));
  try {
    const page = await openConvertTab(s, service);
    await page.waitForSelector('#convert-service[data-state="ready"]');
    const sizeText = (n) => page.evaluate(async (v) => (await import('/js/dom.js')).formatSize(v), n);
    const sizeTexts = (a, b) => page.evaluate(async (x, y) => (await import('/js/dom.js')).formatSizes(x, y), a, b);

    for (const size of [LIMIT + 1, 300 * 1024 * 1024]) {
      const name = `big-${size}.docx`;
      const [sizeShown, limitShown] = await sizeTexts(size, LIMIT);
      assert.notEqual(sizeShown, limitShown, `${size} bytes are said like the limit`);
      const want = T('convertFileTooLarge', name, sizeShown, limitShown);
      await pickPath(page, sparseFile(s.dir, name, size));
      await page.waitForSelector('#convert-message[data-reason="too-large"]');
      assert.equal(await page.$eval('#convert-message', (e) => e.textContent), want);
      await page.click('#convert-send');
      const after = await page.evaluate(() => ({
        stage: document.querySelector('#convert-stage').dataset.stage,
        text: document.querySelector('#convert-message').textContent,
        idle: !document.querySelector('#convert-send').disabled,
      }));
      assert.deepEqual(after, { stage: '', text: want, idle: true }, `a file of ${size} bytes`);
    }
    assert.deepEqual(converts(), []);

    // Exactly the limit: Cancel is answered between two slices of the read,
    // and nothing is sent.
    const atLimit = sparseFile(s.dir, 'limit.docx', LIMIT);
    await pickPath(page, atLimit);
    assert.equal(await page.$eval('#convert-message', (e) => e.hidden), true);
    const stopped = await page.evaluate(() => new Promise((resolve) => {
      const progress = document.querySelector('#convert-progress');
      const stage = document.querySelector('#convert-stage');
      const watch = () => {
        if (stage.dataset.stage === 'reading' && progress.value > 0) {
          document.querySelector('#convert-cancel').click();
          const done = () => (stage.dataset.stage === 'reading' ? requestAnimationFrame(done) : resolve({ stage: stage.dataset.stage, read: progress.value, of: progress.max }));
          done();
        } else {
          requestAnimationFrame(watch);
        }
      };
      document.querySelector('#convert-send').click();
      watch();
    }));
    assert.equal(stopped.stage, 'cancelled');
    assert.ok(stopped.read < stopped.of, JSON.stringify(stopped));
    assert.deepEqual(converts(), []);

    // A file too large, picked next: the stopped conversion's word goes.
    await pickPath(page, sparseFile(s.dir, 'next.docx', LIMIT + 1));
    await page.waitForSelector('#convert-message[data-reason="too-large"]');
    assert.deepEqual(await page.$eval('#convert-stage', (e) => [e.dataset.stage, e.textContent]), ['', '']);
    await pickPath(page, atLimit);

    // Then converted in full, the page drawing frames all along the read.
    await page.evaluate(() => {
      window.__gaps = [];
      const stage = () => document.querySelector('#convert-stage').dataset.stage;
      let last = performance.now();
      let during = stage();
      const tick = (now) => {
        window.__gaps.push({ ms: now - last, stage: during });
        last = now;
        during = stage();
        if (window.__recording) requestAnimationFrame(tick);
      };
      window.__recording = true;
      requestAnimationFrame(tick);
    });
    await convertPicked(page, 'wordpdf', 0);
    const gaps = await page.evaluate(() => { window.__recording = false; return window.__gaps; });
    const reading = gaps.filter((g) => g.stage === 'reading').map((g) => g.ms);
    assert.ok(reading.length >= 2, `frames while reading: ${reading.length}`);
    assert.ok(Math.max(...reading) < FRAME_GAP_MS, `longest frame gap while reading: ${Math.max(...reading)} ms`);
    const sent = converts();
    assert.equal(sent.length, 1);
    assert.ok(sent[0].size > LIMIT, JSON.stringify(sent[0]));
    const row = await page.$eval('[data-testid="convert-row-0"]', (r) => ({ name: r.dataset.name, size: r.children[1].textContent }));
    assert.deepEqual(row, { name: 'limit-wordpdf.pdf', size: await sizeText(LIMIT + 'converted:wordpdf:'.length) });
  } finally {
    await service.close();
  }
}
