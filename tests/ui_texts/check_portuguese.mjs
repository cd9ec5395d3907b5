// The Portuguese texts are Brazilian throughout: the locale is plain "pt",
// which is read as Brazilian Portuguese, and a user should not meet "arquivo"
// in one message and "ficheiro" in the next. Checked: the page's catalogue
// (locales/pt.js, native texts included), the shell's Portuguese texts (the
// "pt" entry of src/update_support/locale_texts.h) and the Portuguese lines of
// the desktop entry and the metainfo. Each European form found is named with
// its Brazilian counterpart.
// Prints one line per problem and exits 1 when there is any.
//   node check_portuguese.mjs <ui/web folder> <src folder> <packaging folder>
import fs from 'node:fs';
import path from 'node:path';

const web = path.resolve(process.argv[2] || 'ui/web');
const src = path.resolve(process.argv[3] || 'src');
const packaging = path.resolve(process.argv[4] || 'packaging');

// European form (matched case-insensitively, as whole words) → Brazilian form.
const EUROPEAN = [
  [/ficheiros?/, 'arquivo'],
  [/regist(?:o|os|ar|ado|ada|ados|adas)/, 'registro, registrar, registrado'],
  [/transfer(?:ência|ir|ido|ida|idos|idas)/, 'download, baixar, baixado (of a download)'],
  [/descarreg\p{L}*/, 'baixar'],
  [/ecrã/, 'tela'],
  [/utilizador(?:es)?|utiliz\p{L}*/, 'usuário, usar'],
  [/guard(?:ar|ado|ada|ados|adas|e)/, 'salvar (to disk), manter (kept)'],
  [/actua\p{L}*|actualiz\p{L}*/, 'atual, atualizar'],
  [/contact(?:ar|e|o)/, 'contatar, contato'],
  [/gestor de pacotes/, 'gerenciador de pacotes'],
  [/pelo que/, 'por isso'],
  [/demasiado/, 'demais'],
  [/em curso/, 'em andamento'],
  [/já não/, 'não … mais'],
  [/tem de|têm de/, 'precisa, tem que'],
  [/ligação|ligações/, 'conexão'],
  [/definições/, 'configurações'],
  [/palavra-passe/, 'senha'],
  [/equipa/, 'equipe'],
  [/secção|secções/, 'seção'],
  [/facto/, 'fato'],
  [/receção/, 'recepção'],
  [/partilh\p{L}*/, 'compartilhar'],
  [/rato/, 'mouse'],
  [/apagar|apagad\p{L}*/, 'excluir'],
  [/telemóvel/, 'celular'],
  // The progressive "está a fazer" / a status "A procurar…": Brazilian says "está fazendo", "Procurando…".
  [/(?:estou|está|estão|estava|estavam|continua|continuam|fica|ficam) a (?:ser|\p{L}+(?:ar|er|ir))/, 'gerúndio (está fazendo)'],
];
const STATUS_INFINITIVE = /^A \p{L}+(?:ar|er|ir)\b.*…$/u;   // "A instalar…" → "Instalando…"
const GUILLEMETS = /[«»]/;                                   // « » → “ ”

function europeanForms(text) {
  const found = [];
  for (const [re, brazilian] of EUROPEAN) {
    const whole = new RegExp(`(?<![\\p{L}])(?:${re.source})(?![\\p{L}])`, 'giu');
    for (const m of text.matchAll(whole)) found.push(`"${m[0]}" (Brazilian: ${brazilian})`);
  }
  if (STATUS_INFINITIVE.test(text)) found.push(`"${text}" (Brazilian: gerúndio, "Instalando…")`);
  if (GUILLEMETS.test(text)) found.push('« » (Brazilian: “ ”)');
  return found;
}

// The texts to check, each with where it comes from.
async function texts() {
  const out = [];
  const source = fs.readFileSync(path.join(web, 'locales', 'pt.js'), 'utf8');
  const catalogue = (await import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`)).default;
  for (const [key, value] of Object.entries(catalogue)) {
    const forms = typeof value === 'string' ? [value] : Object.values(value);
    for (const f of forms) out.push([`locales/pt.js ${key}`, f]);
  }
  const shell = fs.readFileSync(path.join(src, 'update_support', 'locale_texts.h'), 'utf8');
  const entry = shell.match(/\{"pt",\s*\{([^}]*)\}\}/);
  if (!entry) out.push(['locale_texts.h', null]);
  else for (const m of entry[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)) out.push(['locale_texts.h pt', m[1]]);
  const desktop = fs.readFileSync(path.join(packaging, 'com.brindle.trellis.desktop'), 'utf8');
  for (const line of desktop.split('\n')) if (/\[pt\]=/.test(line)) out.push(['desktop entry', line.split('=').slice(1).join('=')]);
  const metainfo = fs.readFileSync(path.join(packaging, 'com.brindle.trellis.metainfo.xml'), 'utf8');
  for (const m of metainfo.matchAll(/<(\w+) xml:lang="pt">([^<]*)</g)) out.push(['metainfo', m[2].replace(/\s+/g, ' ').trim()]);
  return out;
}

const problems = [];
for (const [where, text] of await texts()) {
  if (text === null) { problems.push(`${where}: no Portuguese entry found`); continue; }
  for (const f of europeanForms(text)) problems.push(`${where}: European form ${f} in ${JSON.stringify(text)}`);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
