// The page names, as modules to preload, exactly the modules that its entry
// module imports, directly or through others, by static import: a name
// missing costs the start a round of fetching, a name too many fetches a
// module the start does not run.
//   node check_preload.mjs <ui/web folder>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const web = path.resolve(process.argv[2] || 'ui/web');
const html = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
const entry = /<script type="module"[^>]*\ssrc="([^"]+)"/.exec(html)[1];
const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
assert.equal(new Set(preloaded).size, preloaded.length, 'a module is named twice');

const graph = new Set();
const pending = [entry];
while (pending.length) {
  const file = pending.pop();
  const source = fs.readFileSync(path.join(web, file), 'utf8');
  for (const m of source.matchAll(/^\s*(?:import|export)\s[^;]*?\sfrom\s+'([^']+)'|^\s*import\s+'([^']+)'/gm)) {
    const dep = path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1] ?? m[2]));
    if (!graph.has(dep)) {
      graph.add(dep);
      pending.push(dep);
    }
  }
}
assert.deepEqual([...preloaded].sort(), [...graph].sort());
console.log(`preload: ok (${preloaded.length} modules)`);
