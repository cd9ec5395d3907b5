// Every admitted plugin command, fed empty, huge, wrongly typed and invalid
// UTF-8 arguments by the page, answers and leaves the program running; a
// program that the opener starts sees only the standard descriptors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from '../lib/harness.mjs';

// About a hundred commands, each fed a few hundred calls: more than the
// usual time for a case.

const GROUPS = {
  app: ['app_framework_version', 'bundle_type', 'identifier', 'name', 'register_listener', 'remove_listener',
    'supports_multiple_windows', 'version'],
  dialog: ['open'],
  event: ['emit', 'emit_to', 'listen', 'unlisten'],
  image: ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
  menu: ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup', 'prepend',
    'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp', 'set_as_window_menu',
    'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text', 'text'],
  opener: ['open_url', 'reveal_item_in_dir'],
  path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
  // restart takes no arguments and ends the program: process_restart covers it.
  resources: ['close'],
  tray: ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_icon_with_as_template',
    'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible'],
  updater: ['check', 'download', 'download_and_install', 'install'],
  webview: ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'],
  window: ['activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows',
    'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated',
    'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized',
    'is_resizable', 'is_visible', 'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor',
    'scale_factor', 'scene_identifier', 'theme', 'title'],
};
const COMMANDS = Object.entries(GROUPS).flatMap(([g, cmds]) => cmds.map((c) => `plugin:${g}|${c}`));

// The argument keys that each group's commands read; other groups take
// none, and a few common names stand in.
const KEYS = {
  event: ['event', 'handler', 'eventId', 'payload', 'target'],
  window: ['label', 'x', 'y'],
  dialog: ['options'],
  opener: ['url', 'with', 'paths', 'path'],
};
const OTHER_KEYS = ['value', 'path', 'rid'];

// Runs in the page: calls `cmd` with each hostile input and returns what
// came back for each. Dialogs that open stay unanswered until closed, so an
// answer is waited for only so long.
function feed(cmd, keys, waitMs) {
  if (!window.deepestSendable) {
    // Nested lists as deep as the page can send at all.
    let low = 1, high = 1 << 16;
    const nest = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
    while (low + 1 < high) {
      const mid = (low + high) >> 1;
      try { JSON.stringify(nest(mid)); low = mid; } catch { high = mid; }
    }
    window.deepestSendable = nest(low);
  }
  // Longer than one argument of a new program may be.
  const long = 'x'.repeat(140 * 1024);
  const small = {
    emptyText: '', emptyList: [], emptyObject: {}, nul: null,
    loneHigh: '\uD800', loneLow: 'a\uDFFFb', loneInList: ['/tmp/\uD800'], loneKey: { '\uD800': 1 },
    zero: 0, negative: -1, fraction: 1.5, beyondU64: 2 ** 64, belowI64: -(2 ** 64), maxDouble: Number.MAX_VALUE,
    yes: true, mixedList: [1, 'a', null, {}], listOfLists: [[]], relative: ['relative/name'], nulByte: '/tmp/\u0000x',
  };
  // Huge values go to every key at once, to keep the traffic bounded; the
  // long URL also to each key alone, where the opener reads it.
  const huge = {
    hugeText: long, hugeUrl: `https://example.invalid/${long}`, hugeList: new Array(20000).fill('/'),
    hugeObject: Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`k${i}`, i])),
    deep: window.deepestSendable,
  };
  const call = (args) => Promise.race([
    window.brindle.invoke(cmd, args).then(() => 'ok', (e) => `error: ${String(e).slice(0, 200)}`),
    new Promise((resolve) => setTimeout(() => resolve('no answer'), waitMs)),
  ]);
  const jobs = [];
  for (const [name, v] of Object.entries({ ...small, ...huge })) {
    jobs.push(call(v).then((r) => [`args=${name}`, r]));
    jobs.push(call(Object.fromEntries(keys.map((k) => [k, v]))).then((r) => [`every key=${name}`, r]));
    if (name in huge && name !== 'hugeUrl') continue;
    for (const k of keys) jobs.push(call({ [k]: v }).then((r) => [`${k}=${name}`, r]));
  }
  return Promise.all(jobs);
}

export default async function (s) {
  // The desktop's opener, replaced by a script that records its arguments
  // and the descriptors it was given.
  const bin = path.join(s.dir, 'bin');
  const opened = path.join(s.dir, 'opened');
  fs.mkdirSync(bin);
  fs.mkdirSync(opened);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh
out="${opened}/$$"
exec > "$out.fds"
ls -l /proc/$$/fd/
printf '%s\\n' "$@" > "$out.args.tmp"
mv "$out.args.tmp" "$out.args"
`, { mode: 0o755 });
  s.env.PATH = `${bin}:${s.env.PATH}`;
  const program = s.launch();
  await s.connect();

  // The fault that started this: an empty list of paths ended the process.
  assert.deepEqual(await s.invoke('plugin:opener|reveal_item_in_dir', { paths: [] }), {
    ok: false,
    error: 'invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: invalid length 0, expected at least one item',
  });

  const unanswered = [];
  const outcomes = new Map();
  for (const cmd of COMMANDS) {
    let results;
    try {
      // The open dialog answers once the user closes it, so it is given less time.
      results = await s.page.evaluate(feed, cmd, KEYS[cmd.slice(7, cmd.indexOf('|'))] || OTHER_KEYS,
        cmd === 'plugin:dialog|open' ? 3000 : 10000);
    } catch (e) {
      throw new Error(`${cmd}: the page lost the program (exit ${program.exitCode}, signal ${program.signalCode}): ${e.message}`);
    }
    for (const [input, outcome] of results) {
      assert.ok(!outcome.includes('not allowed by ACL'), `${cmd} ${input}: ${outcome}`);
      if (outcome === 'no answer' && cmd !== 'plugin:dialog|open') unanswered.push(`${cmd} ${input}`);
      outcomes.set(`${cmd} ${input}`, outcome);
    }
  }
  // Names that are no admitted command never reach one.
  const names = ['plugin:', 'plugin:|', 'plugin:opener|', 'plugin:opener|reveal_item_in_dir\uD800', '\uDC00',
    `plugin:${'x'.repeat(1 << 16)}|y`];
  const refused = await s.page.evaluate((list) => Promise.all(list.map((name) => Promise.race([
    window.brindle.invoke(name, {}).then(() => 'ok', (e) => String(e).slice(0, 8)),
    new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000)),
  ]))), names);
  assert.deepEqual(refused, names.map(() => 'Command '));
  assert.deepEqual(unanswered, []);
  // A URL too long for the system to pass on: the opener's start fails and
  // says so.
  assert.match(outcomes.get('plugin:opener|open_url url=hugeUrl'), /^error: Not allowed to open url https:/);
  assert.match(outcomes.get('plugin:opener|reveal_item_in_dir paths=emptyList'), /^error: invalid args `paths`/);
  assert.equal(program.exitCode, null);
  assert.equal(program.signalCode, null);
  assert.deepEqual(await s.invoke('plugin:app|name'), { ok: true, value: 'Brindle' });

  // What the opener starts gets standard input, output and error only, and
  // the URL or folder as given.
  fs.rmSync(opened, { recursive: true });
  fs.mkdirSync(opened);
  const folder = path.join(s.dir, 'data');
  fs.writeFileSync(path.join(folder, 'shown.txt'), '');
  assert.deepEqual(await s.invoke('plugin:opener|open_url', { url: 'https://example.invalid/a?b=c#d' }),
    { ok: true, value: null });
  assert.deepEqual(await s.invoke('plugin:opener|reveal_item_in_dir', { paths: [path.join(folder, 'shown.txt')] }),
    { ok: true, value: null });
  const runs = await waitFor('both openers to finish', () => {
    const done = fs.readdirSync(opened).filter((f) => f.endsWith('.args'));
    return done.length === 2 ? done : null;
  });
  const args = runs.map((f) => fs.readFileSync(path.join(opened, f), 'utf8').trim()).sort();
  assert.deepEqual(args, [folder, 'https://example.invalid/a?b=c#d']);
  for (const f of runs) {
    const pid = f.replace('.args', '');
    const fds = fs.readFileSync(path.join(opened, `${pid}.fds`), 'utf8').split('\n')
      .map((l) => /\s(\d+) -> (.*)$/.exec(l)).filter(Boolean)
      // The shell's own descriptor for its script is its business.
      .filter(([, , target]) => !target.endsWith('/xdg-open'))
      .map(([, fd]) => Number(fd)).sort((a, b) => a - b);
    assert.deepEqual(fds, [0, 1, 2], fs.readFileSync(path.join(opened, `${pid}.fds`), 'utf8'));
  }
}
