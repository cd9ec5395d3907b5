// Every page language has every text of the reference language (zh-CN), no
// text of its own, the same placeholders, and plural forms only of categories
// that the language has; every text the page names exists, and the markup
// says its texts in the reference language. Prints one line
// per problem and exits 1 when there is any.
//   node check_locales.mjs <ui/web folder>
import fs from 'node:fs';
import path from 'node:path';

const web = path.resolve(process.argv[2] || 'ui/web');
const localesDir = path.join(web, 'locales');
const REFERENCE = 'zh-CN';
const problems = [];

const placeholders = (text) => new Set([...text.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1])));
const same = (a, b) => a.size === b.size && [...a].every((x) => b.has(x));
const show = (set) => `{${[...set].sort((x, y) => x - y).join(',')}}`;

// The placeholders a text carries: of a plain text its own, of plural forms
// those of "other" (the form every language has).
function describe(lang, key, value) {
  if (typeof value === 'string') {
    if (value.trim() === '') problems.push(`${lang}: ${key} is empty`);
    return { plural: false, holes: placeholders(value) };
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    problems.push(`${lang}: ${key} is neither a text nor plural forms`);
    return null;
  }
  const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
  if (typeof value.other !== 'string') problems.push(`${lang}: ${key} has no "other" form`);
  const holes = placeholders(String(value.other ?? ''));
  for (const [form, text] of Object.entries(value)) {
    if (!categories.includes(form)) problems.push(`${lang}: ${key} has form "${form}", not a plural category of ${lang}`);
    if (typeof text !== 'string' || text.trim() === '') { problems.push(`${lang}: ${key}.${form} is not a text`); continue; }
    for (const h of placeholders(text)) {
      if (!holes.has(h)) problems.push(`${lang}: ${key}.${form} has {${h}}, which its "other" form lacks`);
    }
  }
  if (!holes.has(0)) problems.push(`${lang}: ${key} has plural forms but no {0} to count by`);
  return { plural: true, holes };
}

// Each language file is a module with one default export and no imports; it
// is loaded from its text, so that no package setting decides how node reads
// a .js file.
async function load(file) {
  const source = fs.readFileSync(path.join(localesDir, file), 'utf8');
  return (await import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`)).default;
}

const files = fs.readdirSync(localesDir).filter((f) => f.endsWith('.js')).sort();
const reference = await load(`${REFERENCE}.js`);
const refShapes = Object.fromEntries(Object.entries(reference).map(([k, v]) => [k, describe(REFERENCE, k, v)]));

for (const file of files) {
  const lang = file.slice(0, -3);
  if (lang === REFERENCE) continue;
  const texts = await load(file);
  for (const key of Object.keys(reference)) {
    if (!(key in texts)) { problems.push(`${lang}: missing ${key}`); continue; }
    const mine = describe(lang, key, texts[key]);
    const ref = refShapes[key];
    if (!mine || !ref) continue;
    if (mine.plural !== ref.plural) problems.push(`${lang}: ${key} is ${mine.plural ? '' : 'not '}plural, ${REFERENCE} is ${ref.plural ? '' : 'not '}`);
    if (!same(mine.holes, ref.holes)) problems.push(`${lang}: ${key} has placeholders ${show(mine.holes)}, ${REFERENCE} has ${show(ref.holes)}`);
  }
  for (const key of Object.keys(texts)) {
    if (!(key in reference)) problems.push(`${lang}: ${key} is not a text of ${REFERENCE}`);
  }
}

// The page looks up exactly the languages whose files exist.
const i18n = fs.readFileSync(path.join(web, 'js', 'i18n.js'), 'utf8');
const imported = [...i18n.matchAll(/(?:from |import\()'\.\.\/locales\/([^']+)\.js'/g)].map((m) => m[1]).sort();
const present = files.map((f) => f.slice(0, -3)).sort();
if (imported.join() !== present.join()) problems.push(`i18n.js loads [${imported}], locales/ holds [${present}]`);

// Every text named literally in the markup or the scripts exists.
const sources = [path.join(web, 'index.html'),
  ...fs.readdirSync(path.join(web, 'js')).filter((f) => f.endsWith('.js')).map((f) => path.join(web, 'js', f))];
for (const file of sources) {
  const text = fs.readFileSync(file, 'utf8');
  const used = [
    ...[...text.matchAll(/data-i18n(?:-label|-title)?="([^"]+)"/g)].map((m) => m[1]),
    ...[...text.matchAll(/\b(?:t|pageText)\(\s*'([A-Za-z0-9_]+)'/g)].map((m) => m[1]),
  ];
  for (const key of used) {
    if (!(key in reference)) problems.push(`${path.relative(web, file)} uses ${key}, which ${REFERENCE} lacks`);
  }
}

// The markup is written in the reference language, word for word: a page
// that starts in it shows the markup as it stands.
const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const decode = (text) => text.replace(/&(#\d+|[a-z]+);/g, (whole, name) => (name[0] === '#'
  ? String.fromCodePoint(Number(name.slice(1))) : entities[name] ?? whole));
const markup = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
for (const tag of markup.matchAll(/<([a-z0-9]+)((?:\s+[a-z0-9-]+(?:="[^"]*")?)*)\s*>([^<]*)/g)) {
  const attrs = Object.fromEntries([...tag[2].matchAll(/([a-z0-9-]+)(?:="([^"]*)")?/g)].map((m) => [m[1], decode(m[2] ?? '')]));
  const expect = (key, shown, what) => {
    if (key in reference && shown !== reference[key]) {
      problems.push(`index.html: the ${what} of ${key} says ${JSON.stringify(shown)}, ${REFERENCE} says ${JSON.stringify(reference[key])}`);
    }
  };
  if (attrs['data-i18n'] !== undefined) expect(attrs['data-i18n'], decode(tag[3]), 'text');
  if (attrs['data-i18n-label'] !== undefined) expect(attrs['data-i18n-label'], attrs['aria-label'], 'aria-label');
  if (attrs['data-i18n-title'] !== undefined) expect(attrs['data-i18n-title'], attrs.title, 'title');
}

for (const p of problems) console.log(p);
console.log(`${files.length} languages, ${Object.keys(reference).length} texts, ${problems.length} problems`);
process.exit(problems.length === 0 ? 0 : 1);
