// Portable copies put together for the update cases: the relocatable
// tarball's layout, <folder>/bin/brindle and share/, with the list of the
// files the release ships written by the same script that packaging runs.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the end-to-end tests' CMake sets it)`);
  return v;
};

// Makes `folder` a release folder holding `program` and a marker file.
export function programFolder(folder, program, marker) {
  fs.mkdirSync(path.join(folder, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(folder, 'share', 'brindle'), { recursive: true });
  fs.copyFileSync(program, path.join(folder, 'bin', 'brindle'));
  fs.chmodSync(path.join(folder, 'bin', 'brindle'), 0o755);
  fs.writeFileSync(path.join(folder, 'share', 'brindle', 'release.txt'), marker);
  execFileSync(env('BRINDLE_CMAKE'), [`-DBRINDLE_RELEASE_FOLDER=${folder}`, '-P', env('BRINDLE_RELEASE_FILES_SCRIPT')],
    { stdio: 'ignore' });
}

// Every entry below `dir`: path, kind, mode and content (or link target).
export function snapshot(dir) {
  const out = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      const r = path.join(rel, name);
      const full = path.join(dir, r);
      const st = fs.lstatSync(full);
      let what = 'dir';
      if (st.isSymbolicLink()) what = `link:${fs.readlinkSync(full)}`;
      else if (st.isFile()) what = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
      out.push(`${r} ${st.mode.toString(8)} ${what}`);
      if (st.isDirectory()) walk(r);
    }
  };
  walk('');
  return out;
}
