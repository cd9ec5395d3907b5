// The conversion tab's messages that name the picked file ("too large", "could
// not be read") show a direction control in the name as a mark, as every other
// name on the page: "report<RLO>fdp.exe" reads in its true order, never as
// "reportexe.pdf", and no text of the page holds the control itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startConversionService } from '../lib/conversion_service.mjs';
import { openConvertTab, pageTexts, pickPath } from '../lib/convert_page.mjs';


const LIMIT = 26_214_400;
const NAME = 'report\u202Efdp.exe';
const SHOWN = 'report\u2039RLO\u203Afdp.exe';

// The message's text, the tooltips of its marks, and what of the page holds a control.
const message = (page) => page.evaluate(() => {
  const hidden = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
  const node = document.querySelector('#convert-message');
  const leaks = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (hidden.test(n.data)) leaks.push(JSON.stringify(n.data));
  for (const e of document.querySelectorAll('[title]')) if (hidden.test(e.title)) leaks.push(`title ${JSON.stringify(e.title)}`);
  return { text: node.textContent, marks: [...node.querySelectorAll('.hidden-char')].map((m) => m.title), leaks };
});

export default async function (s) {
  const T = await pageTexts();
  const service = await startConversionService(s.dir);
  try {
    const page = await openConvertTab(s, service);
    await page.waitForSelector('#convert-service[data-state="ready"]');
    const sizeTexts = (a, b) => page.evaluate(async (x, y) => (await import('/js/dom.js')).formatSizes(x, y), a, b);

    // Too large: refused as soon as it is picked.
    const big = path.join(s.dir, 'big', NAME);
    fs.mkdirSync(path.dirname(big));
    fs.writeFileSync(big, '');
    fs.truncateSync(big, LIMIT + 1);
    await pickPath(page, big);
    await page.waitForSelector('#convert-message[data-reason="too-large"]');
    assert.deepEqual(await message(page), {
      text: T('convertFileTooLarge', SHOWN, ...await sizeTexts(LIMIT + 1, LIMIT)),
      marks: ['U+202E RIGHT-TO-LEFT OVERRIDE'],
      leaks: [],
    });

    // Could not be read: gone from disk between the pick and Convert.
    const gone = path.join(s.dir, 'gone', NAME);
    fs.mkdirSync(path.dirname(gone));
    fs.writeFileSync(gone, 'x'.repeat(1000));
    await pickPath(page, gone);
    fs.unlinkSync(gone);
    await page.click('#convert-send');
    await page.waitForSelector('#convert-message[data-reason="read-failed"]');
    assert.deepEqual(await message(page), { text: T('convertReadFailed', SHOWN), marks: ['U+202E RIGHT-TO-LEFT OVERRIDE'], leaks: [] });
  } finally {
    await service.close();
  }
}
