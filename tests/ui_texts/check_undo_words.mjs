// In every language, undoing a batch is said in words that cannot be read as
// cancelling or clearing: French and Italian use one word ("Annuler",
// "Annulla") for Cancel and, in everyday programs, for undo, so an undo
// worded with it next to the Cancel button or the select-none button says the
// opposite of what it does. Per language:
//   - no undo text (a key naming undo) holds the Cancel button's word;
//   - no undo button begins with the first word of Cancel or of select-none;
//   - no state of a cancelled run begins with the word of an undo state, so
//     that a stopped run never reads as undone.
// Prints one line per problem and exits 1 when there is any.
//   node check_undo_words.mjs <ui/web folder>
import fs from 'node:fs';
import path from 'node:path';

const web = path.resolve(process.argv[2] || 'ui/web');
const localesDir = path.join(web, 'locales');

const UNDO_BUTTONS = ['undoBatch', 'undoSelected', 'undoAll'];
const UNDO_STATES = ['stateUndone', 'historyAllUndone', 'historyPartlyUndone', 'detailUndoneLabel', 'undoManual'];
const CANCEL_STATES = ['cancelling', 'execCancelled', 'historyCancelled', 'nativeCancelled'];
const isUndoKey = (key) => /undo/i.test(key);

async function load(file) {
  const source = fs.readFileSync(path.join(localesDir, file), 'utf8');
  return (await import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`)).default;
}

// Every form of a text: a plain text, or each plural form.
const forms = (value) => (typeof value === 'string' ? [value] : Object.values(value ?? {}));

// The words of a text, lower-cased, placeholders and punctuation left out.
// Chinese runs without spaces count as one word up to the next punctuation.
const words = (text) => text.toLowerCase().replace(/\{\d+\}/g, ' ')
  .split(/[\s,;:.!?…/()\u3001\u3002\uff0c\uff1a\uff1b\uff08\uff09]+/u).filter(Boolean);
const firstWord = (text) => words(text)[0] ?? '';

// What stays of a word through its forms (Annuler, annulé, annulation): its
// first five letters; a word of Chinese characters whole.
const stem = (word) => (/^\p{Script=Han}+$/u.test(word) ? word : word.slice(0, 5));

const problems = [];
const files = fs.readdirSync(localesDir).filter((f) => f.endsWith('.js')).sort();
for (const file of files) {
  const lang = file.slice(0, -3);
  const texts = await load(file);
  const cancelWord = firstWord(texts.cancel);
  const cancelStem = stem(cancelWord);
  const clearWord = firstWord(texts.selectNone);
  if (!cancelWord || !clearWord) { problems.push(`${lang}: no cancel or selectNone text`); continue; }

  for (const [key, value] of Object.entries(texts)) {
    if (!isUndoKey(key)) continue;
    for (const text of forms(value)) {
      if (words(text).some((w) => w.includes(cancelStem))) problems.push(`${lang}: ${key} "${text}" uses the Cancel button's word "${texts.cancel}"`);
    }
  }
  for (const key of UNDO_BUTTONS) {
    const first = firstWord(texts[key]);
    if (first === cancelWord) problems.push(`${lang}: ${key} "${texts[key]}" begins like Cancel "${texts.cancel}"`);
    if (first === clearWord) problems.push(`${lang}: ${key} "${texts[key]}" begins like "${texts.selectNone}"`);
  }
  const undoFirst = new Set(UNDO_STATES.flatMap((key) => forms(texts[key]).map(firstWord)));
  for (const key of CANCEL_STATES) {
    for (const text of forms(texts[key])) {
      if (undoFirst.has(firstWord(text))) problems.push(`${lang}: ${key} "${text}" reads like an undo state`);
    }
  }
}

for (const p of problems) console.log(p);
console.log(`${files.length} languages, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
