// What the program's own process has read, for cases that show a step reads
// no more than it must: rchar of /proc/<pid>/io counts every byte its reads
// returned, from the disk or the page cache alike.
import fs from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from './harness.mjs';

export const readChars = (pid) => Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

// rchar once two looks half a second apart find less than 256 KB read in between.
export function settledReadChars(app, what) {
  let last = readChars(app.pid);
  return waitFor(what, async () => {
    await sleep(500);
    const now = readChars(app.pid);
    const quiet = now - last < 256 * 1024;
    last = now;
    return quiet ? now : null;
  }, { interval: 0 });
}

// `count` sparse files f<i>.bin of `size` bytes in `folder`, each beginning with
// its own line: read in full like any other, without their size on the disk.
export function sparseFiles(folder, count, size) {
  const width = String(count - 1).length;
  for (let i = 0; i < count; i += 1) {
    const file = path.join(folder, `f${String(i).padStart(width, '0')}.bin`);
    fs.writeFileSync(file, `file ${i}\n`);
    fs.truncateSync(file, size);
  }
}
