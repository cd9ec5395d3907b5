// The conversion tab while the service cannot be reached, and when it
// answers with an error: the tab says in its own words that files go to the
// service and that the service cannot be reached, keeps Convert off until
// the health check succeeds (it asks again by itself), shows a service's
// error body as a short message, never as the raw body, and falls back to
// waiting when the service goes away after a success.
import assert from 'node:assert/strict';
import { startConversionService } from '../lib/conversion_service.mjs';
import { openConvertTab, pageTexts, pickBytes } from '../lib/convert_page.mjs';


const html = '<!doctype html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>';
const SERVICE_ERRORS = [
  {
    what: 'a JSON error body',
    status: 422,
    type: 'application/json',
    body: JSON.stringify({ error: { code: 'unreadable', message: 'The PDF is damaged.' }, trace: 'x'.repeat(4000) }),
    said: 'The PDF is damaged.',
  },
  { what: 'a list of details', status: 400, type: 'application/json', body: '{"detail":[{"loc":["file"],"msg":"field required"}]}', said: 'field required' },
  { what: 'an HTML page', status: 502, type: 'text/html', body: html, said: null },
  { what: 'broken JSON', status: 500, type: 'application/json', body: '{"error": "cut o', said: null },
  {
    what: 'a long plain text',
    status: 503,
    type: 'text/plain',
    body: `${'busy '.repeat(100)}\nsecond line`,
    said: `${'busy '.repeat(40).slice(0, 199)}…`,
  },
];

export default async function (s) {
  const T = await pageTexts();
  const service = await startConversionService(s.dir, { listen: false });
  try {
    const page = await openConvertTab(s, service);
    const look = () => page.evaluate(() => ({
      state: document.querySelector('#convert-service').dataset.state,
      text: document.querySelector('#convert-service').textContent,
      send: !document.querySelector('#convert-send').disabled,
    }));
    await page.waitForSelector('#convert-service[data-state="down"]');
    await pickBytes(page, 'scan.pdf', Buffer.from('%PDF-1.7'), 'application/pdf');
    assert.deepEqual(await look(), { state: 'down', text: T('convertUnreachable'), send: false });
    const limitText = await page.evaluate(async () => (await import('/js/dom.js')).formatSize(26_214_400));
    assert.equal(await page.$eval('#convert-note', (e) => e.textContent), T('convertPrivacyNote', limitText));

    // The service comes up: the page notices without being asked.
    service.listen();
    await page.waitForSelector('#convert-service[data-state="ready"]');
    assert.deepEqual(await look(), { state: 'ready', text: T('convertReady'), send: true });

    await page.select('#convert-tool', 'ocr');
    for (const c of SERVICE_ERRORS) {
      service.answers.set('/api/convert/ocr', { status: c.status, headers: { 'content-type': c.type }, body: c.body });
      const before = service.requests.length;
      await page.click('#convert-send');
      await page.waitForFunction((n) => document.querySelector('#convert-stage').dataset.stage === 'failed'
        && document.querySelector('#convert-message').dataset.reason === 'service');
      assert.ok(service.requests.slice(before).some((r) => r.url === '/api/convert/ocr'), c.what);
      const shown = await page.$eval('#convert-message', (e) => e.textContent);
      const want = c.said === null ? T('convertServiceRefusedBare', String(c.status)) : T('convertServiceRefused', String(c.status), c.said);
      assert.equal(shown, want, c.what);
      // Reset the stage, so the next case waits for its own answer.
      await page.evaluate(() => { document.querySelector('#convert-stage').dataset.stage = ''; });
    }

    // The service goes away: the conversion says so in words, and Convert
    // waits for the next successful health check.
    service.answers.clear();
    await service.close();
    await page.click('#convert-send');
    await page.waitForSelector('#convert-message[data-reason="unreachable"]');
    assert.equal(await page.$eval('#convert-message', (e) => e.textContent), T('convertUnreachable'));
    await page.waitForSelector('#convert-service[data-state="down"]');
    assert.deepEqual(await look(), { state: 'down', text: T('convertUnreachable'), send: false });
  } finally {
    await service.close();
  }
}
