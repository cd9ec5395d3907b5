// Telemetry from the page: feature use where the page does its work, and the
// page's own script errors. Every call is fire-and-forget: telemetry never
// disturbs what it reports on, and nothing here reaches the user.

import { bridge } from './bridge.js';

async function send(cmd, args) {
  try {
    const b = await bridge();
    await b.invoke(cmd, args);
  } catch {
    // Dropped on purpose.
  }
}

// feature: a feature name of the native vocabulary (e.g. 'rename');
// outcome: 'started' | 'success' | 'failure' | 'cancelled' | 'blocked' or undefined.
export function recordFeature(feature, outcome, durationMs, count) {
  const args = { feature };
  if (outcome) args.outcome = outcome;
  if (Number.isInteger(durationMs) && durationMs >= 0) args.durationMs = durationMs;
  if (Number.isInteger(count) && count >= 0) args.count = count;
  send('telemetry_record', args);
}

// Wraps an async native call: records its feature with the outcome and the
// time it took. `outcomeOf(result)` may name a non-success outcome (a
// cancelled picker, say) and `countOf(result)` a count.
export function withFeature(feature, run, { outcomeOf, countOf } = {}) {
  return async (...args) => {
    const started = performance.now();
    const took = () => Math.max(0, Math.round(performance.now() - started));
    let result;
    try {
      result = await run(...args);
    } catch (err) {
      recordFeature(feature, 'failure', took());
      throw err;
    }
    recordFeature(feature, (outcomeOf && outcomeOf(result)) || 'success', took(), countOf ? countOf(result) : undefined);
    return result;
  };
}

const ERROR_CODES = new Map([
  ['TypeError', 'js_type_error'],
  ['RangeError', 'js_range_error'],
  ['SyntaxError', 'js_syntax_error'],
  ['ReferenceError', 'js_reference_error'],
]);

export function errorCodeOf(error) {
  return (error && ERROR_CODES.get(error.name)) || 'js_error';
}

export function installErrorReporting() {
  window.addEventListener('error', (e) => send('telemetry_report_error', { errorCode: errorCodeOf(e.error) }));
  window.addEventListener('unhandledrejection', () => send('telemetry_report_error', { errorCode: 'js_rejection' }));
}
