// The page's own settings (last rule, column widths) in localStorage, which
// the shell keeps on disk between runs. The chosen language is kept by the
// native side instead (app.js), which has it on disk before the page shows
// it. Storage may be missing, full or hold anything at all: a value is used
// only when its validator accepts it, and every failure falls back to the
// caller's default.

const PREFIX = 'brindle.';

export function loadSetting(name, validate, fallback) {
  try {
    const raw = window.localStorage.getItem(PREFIX + name);
    if (raw === null) return fallback;
    const value = JSON.parse(raw);
    return validate(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

export function saveSetting(name, value) {
  try {
    window.localStorage.setItem(PREFIX + name, JSON.stringify(value));
  } catch {
    // Storage refused (off, full): the setting lasts until the page closes.
  }
}
