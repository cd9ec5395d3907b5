// SIGTERM, SIGINT and SIGHUP end the program in order with code 0.
import assert from 'node:assert/strict';
import { exitOf } from '../lib/harness.mjs';

export default async function (s) {
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    const app = s.launch([], `brindle-${sig}.log`);
    await s.connect();
    await s.browser.disconnect();
    s.browser = null;
    app.kill(sig);
    const { code, signal } = await exitOf(app);
    assert.equal(signal, null, `${sig}: ended by the signal itself`);
    assert.equal(code, 0, `${sig}: exit code`);
  }
}
