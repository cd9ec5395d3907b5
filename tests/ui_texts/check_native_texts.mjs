// Every fixed text the rename commands can send has a page entry, and every page
// language says it with exactly the values the native text carries. Prints one line
// per problem and exits 1 when there is any.
//   node check_native_texts.mjs <ui/web folder> <src folder>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = path.resolve(process.argv[2] || 'ui/web');
const src = path.resolve(process.argv[3] || 'src');
const HEADERS = [
  'engine/plan_texts.h', 'engine/scan_texts.h', 'platform/file_texts.h', 'engine/execute_texts.h',
  'engine/undo_texts.h', 'engine/analysis_texts.h', 'engine/history_texts.h', 'engine/store/store_texts.h',
  'lib/command_texts.h', 'update_support/task_guard.h', 'engine/undo.h',
];
// Headers whose "…任务失败: " constants are prefixes: the cause follows them.
const PREFIX_HEADERS = ['engine/execute.h', 'engine/recovery.h', 'engine/scan.h', 'engine/plan.h', 'engine/history.h', 'engine/undo.h'];
// Constants the page never receives.
const NOT_SHOWN = new Set(['kNoHoldToRelease', 'kRenameProgressEvent']);
const problems = [];

const { NATIVE_TEXTS, NAMED_CODES } = await import(pathToFileURL(path.join(web, 'js', 'native-catalogue.js')));
const langs = fs.readdirSync(path.join(web, 'locales')).filter((f) => f.endsWith('.js'));
const locales = {};
for (const f of langs) locales[f.slice(0, -3)] = (await import(pathToFileURL(path.join(web, 'locales', f)))).default;

const unquote = (lit) => lit.replace(/\\(["\\])/g, '$1');
const holes = (text) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1])).sort((a, b) => a - b);

const CONSTANT = /constexpr\s+const\s+char\s*\*\s*(k\w+)\s*=\s*"((?:[^"\\]|\\.)*)"/g;
const natives = [];
for (const header of HEADERS) {
  const text = fs.readFileSync(path.join(src, header), 'utf8');
  for (const m of text.matchAll(CONSTANT)) {
    if (NOT_SHOWN.has(m[1]) || m[1].endsWith('TaskFailed')) continue;
    const native = unquote(m[2]);
    // Only values and punctuation (like "{}: {}"): nothing to translate.
    if (!/[\p{L}]/u.test(native.replaceAll('{}', ''))) continue;
    natives.push([header, m[1], native]);
  }
}
let prefixes = 0;
for (const header of PREFIX_HEADERS) {
  const text = fs.readFileSync(path.join(src, header), 'utf8');
  for (const m of text.matchAll(CONSTANT)) {
    if (!m[1].endsWith('TaskFailed')) continue;
    prefixes += 1;
    natives.push([header, m[1], `${unquote(m[2])}{}`]);
  }
}
if (prefixes === 0) problems.push('no task failure prefixes found');
let constants = 0;
for (const [header, name, native] of natives) {
  constants += 1;
  const entry = NATIVE_TEXTS.find((e) => e.text === native);
  if (!entry) {
    problems.push(`${header} ${name}: no page entry for "${native}"`);
    continue;
  }
  const want = native.split('{}').length - 1;
  for (const [lang, texts] of Object.entries(locales)) {
    const said = texts[entry.key];
    if (typeof said !== 'string') {
      problems.push(`${lang}: ${entry.key} missing`);
      continue;
    }
    const got = holes(said);
    if (got.length !== want || got.some((n, i) => n !== i))
      problems.push(`${lang}: ${entry.key} carries {${got.join(',')}}, the native text ${want} value(s)`);
  }
}
if (constants === 0) problems.push('no text constants found in the headers');
for (const [lang, texts] of Object.entries(locales)) {
  for (const code of NAMED_CODES) if (typeof texts[`osCode${code}`] !== 'string') problems.push(`${lang}: osCode${code} missing`);
}

// A prefixed failure reads as one text in the page's language, its known cause
// translated inside it, an unknown cause kept as it came.
globalThis.document = { documentElement: {}, querySelectorAll: () => [] };
const i18n = await import(pathToFileURL(path.join(web, 'js', 'i18n.js')));
const { translateNative } = await import(pathToFileURL(path.join(web, 'js', 'native-texts.js')));
i18n.setLang('en', { remember: false });
for (const [native, want] of [
  ['执行任务失败: 已有任务在执行中', 'Renaming failed: Another task is running: wait for it to finish.'],
  ['扫描任务失败: disk on fire', 'Reading the folder failed: disk on fire'],
  ['预览失效：a.txt 探测失败（无法锁定打开（Win32 错误码 99）），整批拒绝',
    'The preview is out of date: a.txt could not be checked (The file could not be opened for exclusive use: error code 99); nothing in this batch was renamed.'],
]) {
  const got = translateNative(native);
  if (got !== want) problems.push(`"${native}" reads "${got}", expected "${want}"`);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
