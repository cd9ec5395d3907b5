// Runs one end-to-end case: node run.mjs <case>. The case gets a fresh
// session (own display, data folders, DevTools port and instance key); the
// session and every child process end with it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CASE_LIMIT_MS, SKIPPED, Session, SkipCase, killAll } from './lib/harness.mjs';

const name = process.argv[2];
const here = path.dirname(fileURLToPath(import.meta.url));
const { default: testCase, options = {} } = await import(path.join(here, 'cases', `${name}.mjs`));
const limitMs = Number(process.env.BRINDLE_E2E_TIMEOUT_MS || CASE_LIMIT_MS);
const session = await Session.open(name, options);
const timer = setTimeout(() => {
  console.error(`${name}: over ${limitMs} ms`);
  console.error(session.log());
  killAll();
  process.exit(1);
}, limitMs);

let failed = false;
let skipped = false;
try {
  await testCase(session);
  console.log(`${name}: passed`);
} catch (e) {
  if (e instanceof SkipCase) {
    skipped = true;
    console.log(`skipped: ${e.message}`);
  } else {
    failed = true;
    console.error(`${name}: FAILED: ${e && e.stack ? e.stack : e}`);
    console.error('--- program output ---');
    console.error(session.log());
  }
} finally {
  clearTimeout(timer);
  await session.close();
}
process.exit(skipped ? SKIPPED : failed ? 1 : 0);
