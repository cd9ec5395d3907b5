// Every fixed text the rename commands can send has a page entry, and every page
// language says it with exactly the values the native text carries. Prints one line
// per problem and exits 1 when there is any.
//   node check_native_texts.mjs <ui/web folder> <src folder>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = path.resolve(process.argv[2] || 'ui/web');
const src = path.resolve(process.argv[3] || 'src');
const HEADERS = ['engine/plan_texts.h', 'engine/scan_texts.h', 'platform/file_texts.h'];
const problems = [];

const { NATIVE_TEXTS, NAMED_CODES } = await import(pathToFileURL(path.join(web, 'js', 'native-catalogue.js')));
const langs = fs.readdirSync(path.join(web, 'locales')).filter((f) => f.endsWith('.js'));
const locales = {};
for (const f of langs) locales[f.slice(0, -3)] = (await import(pathToFileURL(path.join(web, 'locales', f)))).default;

const unquote = (lit) => lit.replace(/\\(["\\])/g, '$1');
const holes = (text) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1])).sort((a, b) => a - b);

let constants = 0;
for (const header of HEADERS) {
  const text = fs.readFileSync(path.join(src, header), 'utf8');
  for (const m of text.matchAll(/constexpr\s+const\s+char\s*\*\s*(k\w+)\s*=\s*"((?:[^"\\]|\\.)*)"/g)) {
    constants += 1;
    const native = unquote(m[2]);
    const entry = NATIVE_TEXTS.find((e) => e.text === native);
    if (!entry) {
      problems.push(`${header} ${m[1]}: no page entry for "${native}"`);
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
}
if (constants === 0) problems.push('no text constants found in the headers');
for (const [lang, texts] of Object.entries(locales)) {
  for (const code of NAMED_CODES) if (typeof texts[`osCode${code}`] !== 'string') problems.push(`${lang}: osCode${code} missing`);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
