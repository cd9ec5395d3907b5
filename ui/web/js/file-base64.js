// A local file as standard Base64 text, read without holding up the page.
//
// The page cannot hand the work to a Worker (the app scheme's origin may not
// start one), so the file is read slice by slice: the read itself happens off
// the page's thread, and the page only encodes one slice at a time, getting
// its turn back between two slices. A click, a frame or a Cancel therefore
// never waits for more than one slice. Every slice but the last is a whole
// number of 3-byte groups, so the slices' texts join into the file's text
// with no padding inside it.

const SLICE_BYTES = 3 * 256 * 1024;
// Characters per String.fromCharCode call, well below the engine's argument limit.
const PIECE = 0x2000;

function encode(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += PIECE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + PIECE));
  }
  return btoa(binary);
}

// Gives the text, or null as soon as `stopped()` is true between two slices.
// `progress(done, total)` follows each slice. A file that can no longer be
// read (moved, changed since it was picked) rejects with the engine's error.
export async function readFileAsBase64(file, { stopped = () => false, progress = () => {} } = {}) {
  const parts = [];
  for (let at = 0; at < file.size; at += SLICE_BYTES) {
    const buffer = await file.slice(at, at + SLICE_BYTES).arrayBuffer();
    if (stopped()) return null;
    parts.push(encode(new Uint8Array(buffer)));
    progress(Math.min(at + SLICE_BYTES, file.size), file.size);
    // The slice read above may already have been cached; this keeps the
    // page's turn between two slices in every case.
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (stopped()) return null;
  }
  return parts.join('');
}
