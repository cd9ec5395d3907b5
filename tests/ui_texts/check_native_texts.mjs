// Every fixed text that the native side can send to the page has a page entry,
// and every page language says it with exactly the values the native text
// carries. Texts built from parts (a label and a reason, a prefix and a cause)
// are found by their parts. Prints one line per problem and exits 1 when there
// is any.
//   node check_native_texts.mjs <ui/web folder> <src folder>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = path.resolve(process.argv[2] || 'ui/web');
const src = path.resolve(process.argv[3] || 'src');

// The modules whose texts reach the page, file by file. In a `whole` file every
// text constant is a complete text (or, ending in ": ", the start of one whose
// cause follows); in the other files every string literal with Chinese in it is
// a text or a part of one, wherever it stands. A module added here, or a text
// added to one of these files, needs its page entry before this check passes;
// `notShown` names the constants of a file that never reach the page.
const MODULES = [
  { module: 'engine', files: ['engine/plan_texts.h', 'engine/scan_texts.h', 'engine/execute_texts.h',
    'engine/undo_texts.h', 'engine/analysis_texts.h', 'engine/history_texts.h'], whole: true },
  { module: 'engine commands', files: ['engine/execute.h', 'engine/recovery.h', 'engine/scan.h', 'engine/plan.h',
    'engine/history.h', 'engine/undo.h'] },
  { module: 'rules', files: ['engine/rules.h', 'engine/rules.cpp'] },
  { module: 'journals and history', files: ['engine/store/store_texts.h', 'engine/store/journal_text.h'], whole: true },
  { module: 'history database', files: ['engine/store/history_db.cpp'] },
  { module: 'file layer', files: ['platform/file_texts.h'], whole: true },
  { module: 'rename commands', files: ['lib/command_texts.h'], whole: true },
  { module: 'command host', files: ['lib/host.h'] },
  // The page never releases a hold it did not take.
  { module: 'task guard', files: ['update_support/task_guard.h'], notShown: ['kNoHoldToRelease'] },
  // The save dialogs' titles are drawn by the dialogs themselves.
  { module: 'toolbox', files: ['toolbox/toolbox_texts.h'], whole: true },
  { module: 'updater', files: ['updater/updater_texts.h'], whole: true },
  // Start-up and background work: logged, never a command's answer.
  { module: 'telemetry', files: ['telemetry/telemetry_texts.h'], whole: true, notShown: ['kReadPrefsFailed', 'kParsePrefs',
    'kPrefsVanished', 'kReadSnapshotFailed', 'kParseSnapshot', 'kReadQueueFailed', 'kParseQueue', 'kCreateSessionDirFailed',
    'kCreateBaseDirFailed', 'kNoAppDataDir', 'kVersionTooLong', 'kSpawnWorkerFailed', 'kFileTooLarge'] },
  // Ids, a start-up failure, and refusals of calls that only a broken page makes.
  { module: 'shell', files: ['shell/shell_texts.h'], whole: true, notShown: ['kTrayId', 'kTrayShowId', 'kTrayQuitId',
    'kCommandNotFoundText', 'kCommandNotAvailableText', 'kInvalidInvokeKeyText', 'kInvalidArgsText', 'kMissingKeyDetail',
    'kEmptyListDetail', 'kContextThreadFailedText'] },
];
const problems = [];

const { NATIVE_TEXTS, NAMED_CODES, NAMED_ERRNOS, CAUSE_KEYS } = await import(pathToFileURL(path.join(web, 'js', 'native-catalogue.js')));
const langs = fs.readdirSync(path.join(web, 'locales')).filter((f) => f.endsWith('.js'));
const locales = {};
for (const f of langs) locales[f.slice(0, -3)] = (await import(pathToFileURL(path.join(web, 'locales', f)))).default;

const holes = (text) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
const CJK = /[\u4e00-\u9fff]/;

// The string literals of a C++ file outside comments and preprocessor lines,
// adjacent literals joined, each with the constant it initialises (if any).
function literals(text) {
  const out = [];
  let i = 0;
  let pending = null;
  const flush = () => { if (pending) out.push(pending); pending = null; };
  while (i < text.length) {
    const c = text[i];
    if (text.startsWith('//', i)) { i = text.indexOf('\n', i); if (i < 0) break; continue; }
    if (text.startsWith('/*', i)) { i = text.indexOf('*/', i) + 2; continue; }
    if (c === '#' && /(^|\n)[ \t]*$/.test(text.slice(Math.max(0, i - 80), i))) { i = text.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '\'') { i = text.indexOf('\'', i + (text[i + 1] === '\\' ? 3 : 2)) + 1; continue; }
    if (c === '"') {
      let j = i + 1;
      let s = '';
      while (text[j] !== '"') {
        if (text[j] === '\\') { s += { n: '\n', t: '\t' }[text[j + 1]] ?? text[j + 1]; j += 2; } else { s += text[j]; j += 1; }
      }
      if (pending) pending.text += s;
      else {
        const before = text.slice(Math.max(0, i - 200), i);
        const name = /\b(k\w+)\s*=\s*$/.exec(before);
        pending = { text: s, name: name ? name[1] : null };
      }
      i = j + 1;
      continue;
    }
    if (!/\s/.test(c)) flush();
    i += 1;
  }
  flush();
  return out;
}

// Where a part of a text stands in an entry: between holes or at an end.
function fitsAsPart(entryText, part) {
  for (let at = entryText.indexOf(part); at >= 0; at = entryText.indexOf(part, at + 1)) {
    const end = at + part.length;
    if ((at === 0 || entryText.slice(at - 2, at) === '{}') && (end === entryText.length || entryText.startsWith('{}', end))) return true;
  }
  return false;
}

let found = 0;
for (const { module, files, whole, notShown = [] } of MODULES) {
  for (const file of files) {
    const text = fs.readFileSync(path.join(src, file), 'utf8');
    let inFile = 0;
    for (const lit of literals(text)) {
      if (lit.name && notShown.includes(lit.name)) continue;
      if (whole ? !lit.name : !CJK.test(lit.text)) continue;
      // Only values and punctuation (like "{}: {}"): nothing to translate.
      if (!/\p{L}/u.test(lit.text.replaceAll('{}', ''))) continue;
      inFile += 1;
      const entry = whole
        ? NATIVE_TEXTS.find((e) => e.text === lit.text || (lit.text.endsWith(': ') && e.text === `${lit.text}{}`))
        : NATIVE_TEXTS.find((e) => fitsAsPart(e.text, lit.text));
      if (!entry) {
        problems.push(`${module}: ${file} ${lit.name ?? ''}: no page entry for "${lit.text}"`);
        continue;
      }
    }
    if (inFile === 0) problems.push(`${module}: no texts found in ${file}`);
    found += inFile;
  }
}
if (found === 0) problems.push('no texts found at all');

// Every entry: a page text in every language with the values of the native text;
// no two entries for one text.
const seen = new Set();
for (const entry of NATIVE_TEXTS) {
  if (seen.has(entry.text)) problems.push(`"${entry.text}" has two entries`);
  seen.add(entry.text);
  const want = entry.text.split('{}').length - 1;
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
for (const [lang, texts] of Object.entries(locales)) {
  const keys = [...NAMED_CODES.map((c) => `osCode${c}`), ...NAMED_ERRNOS.map((n) => `osErrno${n}`), ...CAUSE_KEYS];
  for (const key of keys) if (typeof texts[key] !== 'string') problems.push(`${lang}: ${key} missing`);
  // A language other than Chinese says no native text in Chinese.
  if (lang === 'zh-CN') continue;
  for (const key of [...NATIVE_TEXTS.map((e) => e.key), ...keys]) {
    if (typeof texts[key] === 'string' && CJK.test(texts[key])) problems.push(`${lang}: ${key} is still Chinese`);
  }
}

// Composed texts read as one text in the page's language: a known cause
// translated inside, an unknown one kept as it came, a code with a Linux cause
// said as that cause.
globalThis.document = { documentElement: {}, querySelectorAll: () => [] };
const i18n = await import(pathToFileURL(path.join(web, 'js', 'i18n.js')));
const { translateNative } = await import(pathToFileURL(path.join(web, 'js', 'native-texts.js')));
const CASES = [
  ['en', '执行任务失败: 已有任务在执行中', 'Renaming failed: Another task is running: wait for it to finish.'],
  ['en', '扫描任务失败: disk on fire', 'Reading the folder failed: disk on fire'],
  ['en', '预览失效：a.txt 探测失败（无法锁定打开（Win32 错误码 99）），整批拒绝',
    'The preview is out of date: a.txt could not be checked (The file could not be opened: error code 99); nothing in this batch was renamed.'],
  ['en', '无法读取 IMG_0001.JPG: 无法锁定打开（Win32 错误码 5）',
    'IMG_0001.JPG could not be checked: You may not rename files in this folder (no write permission), or you may not read this file.'],
  ['de', '无法读取 IMG_0001.JPG: 无法锁定打开（Win32 错误码 32）',
    'IMG_0001.JPG konnte nicht geprüft werden: Die Datei wird von einem anderen Programm verwendet.'],
  ['en', '无法读取 a.txt: 无法锁定打开（Win32 错误码 112）', 'a.txt could not be checked: The file could not be opened: disk full (code 112)'],
  ['en', '目录无法访问: 无法打开授权目录句柄（Win32 错误码 5），拒绝降级',
    'The folder cannot be opened: The folder could not be read (no permission).'],
  ['en', '前缀含路径分隔符或非法字符',
    'Prefix: contains a character that file names cannot have (/ \\ : * ? " < > | or a control character)'],
  ['de', '链第2条：替换文本过长（上限 255 UTF-16 单位）', 'Regel 2: Ersetzen durch: zu lang (höchstens 255 Zeichen)'],
  ['en', '链第1条：不允许嵌套链', 'Rule 1: A rule chain cannot contain another chain.'],
  ['de', '链第3条：编号超出上限：999999990 + 12 - 1 > 999999999',
    'Regel 3: Die Nummerierung würde 999.999.999 überschreiten: Sie beginnt bei 999.999.990 und nummeriert 12 Dateien.'],
  // The numbers of a refusal are written as the page writes them (as the field's hint does).
  ['fr', '起始编号须在 1..=999999999', 'Le numéro de départ doit être compris entre 1 et 999\u202f999\u202f999.'],
  ['en', '规则链过长（最多 8 条）', 'The rule chain is too long (at most 8 rules).'],
  // A file named like a field label stays a name.
  ['en', '目标已存在：前缀', 'A file with this name already exists: 前缀'],
  ['en', '历史数据库初始化失败，已停止: 打开历史数据库失败: unable to open database file',
    'The history could not be opened; stopped: The history database could not be opened: unable to open database file'],
  ['de', '创建历史目录失败 /data/x: Permission denied (os error 13)',
    'Der Ordner für den Verlauf /data/x konnte nicht angelegt werden: keine Berechtigung'],
  ['en', '创建历史目录失败 /data/x: Strange failure (os error 4711)',
    'The history folder /data/x could not be created: Strange failure (system error 4711)'],
  ['de', 'invalid name: trailing dot/space',
    'Der Dateiname kann nicht verwendet werden: Der Name beginnt oder endet mit einem Leerzeichen oder endet mit einem Punkt.'],
  ['en', 'unknown step: Permission denied (os error 13)', null],
  // A journal that cannot be read, named by its file, with its cause in words.
  ['de', '6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f-undo-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d: 读取日志失败: Is a directory (os error 21)',
    'Protokolldatei 6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f-undo-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl: Das Protokoll konnte nicht gelesen werden: ist ein Ordner'],
  ['fr', '6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f: 读取日志失败: 文件第 3 行超过日志行上限 52254 字节，未解析',
    'Fichier journal 6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f.jsonl : Le journal n’a pas pu être lu : La ligne 3 du fichier est plus longue qu’une ligne de journal ne peut l’être (52\u202f254 octets) ; il n’a pas été lu.'],
  ['en', '6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f: 读取日志失败: stream did not contain valid UTF-8',
    'Journal file 6f1c2d9e-0b7a-4c8e-9d3f-2a1b4c5d6e7f.jsonl: The record could not be read: The file is not valid UTF-8 text.'],
  // Only a journal's name takes that form: a word before a colon stays an unknown text.
  ['en', 'updater: Permission denied (os error 13)', null],
  ['en', 'telemetry: publish prefs failed: No space left on device (os error 28)',
    'The usage statistics setting could not be saved: no space left on the disk'],
  ['de', 'updater: the program folder holds notes.txt, which the update does not contain; the folder is not replaced, so that nothing in it is lost',
    'Der Programmordner enthält notes.txt, das im Update fehlt; der Ordner wurde nicht ersetzt, damit nichts darin verloren geht.'],
  ['en', '对话框通道关闭', 'The dialog was closed without an answer.'],
  ['de', 'libcurl unavailable: cannot load libcurl.so.4: libcurl.so.4: cannot open shared object file: No such file or directory',
    'Die Online-Werkzeuge brauchen libcurl, das nicht geladen werden konnte: cannot load libcurl.so.4: libcurl.so.4: cannot open shared object file: No such file or directory'],
];
for (const [lang, native, want] of CASES) {
  await i18n.setLang(lang);
  const got = translateNative(native);
  if (got !== want) problems.push(`${lang}: "${native}" reads "${got}", expected "${want}"`);
}
// The numbering field's hint and its refusal name the same bound alike.
for (const lang of Object.keys(locales)) {
  await i18n.setLang(lang);
  const bound = i18n.t('hintStart', 1, 999999999).split(' – ').pop();
  const refusal = translateNative('起始编号须在 1..=999999999');
  if (!refusal.includes(bound)) problems.push(`${lang}: the hint names the bound "${bound}", the refusal says "${refusal}"`);
}
// A page text is worded in the language current when it is shown.
{
  const text = i18n.pageText('needInteger', i18n.pageText('start'));
  await i18n.setLang('en');
  const en = String(text);
  await i18n.setLang('de');
  if (en !== 'Start number must be a whole number' || String(text) === en)
    problems.push(`a page text does not follow the language: "${en}", then "${String(text)}"`);
}
for (const p of problems) console.log(p);
console.log(`${found} native texts in ${MODULES.length} modules, ${NATIVE_TEXTS.length} page entries, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
