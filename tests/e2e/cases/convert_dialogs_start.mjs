// The conversion tab's dialogs never open in the program's working folder
// (which here holds the same names, so a dialog opening there is caught):
// the file input's dialog starts in the home folder, then in the folder a
// file was last chosen from; "Save all" starts where the last save went;
// and the save dialog, where the suggested name is taken, offers a free one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { answerFolderDialog, sleep, waitFor } from '../lib/harness.mjs';
import { startConversionService } from '../lib/conversion_service.mjs';
import { FOLDER_TITLE, answerSaveDialog, convertPicked, findSaveDialog, openConvertTab } from '../lib/convert_page.mjs';
import { setLang } from '../lib/rename_page.mjs';


// Files of distinct sizes, so the picked one tells which folder it came from.
function files(dir, sizes) {
  for (const [name, size] of Object.entries(sizes)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), Buffer.alloc(size, 0x41));
  }
}

// Opens the file input's dialog from the page's button and answers it by
// typing `name` into it; gives the size of the file the input then holds.
async function chooseFile(s, page, main, name) {
  const pid = String(s.programPids(process.env.BRINDLE_TESTING_BIN)[0]);
  // Clicked with the mouse, as a person does.
  const box = await (await page.$('#convert-file-button')).boundingBox();
  const { client } = await s.framed(main);
  await s.xdotool('mousemove', Math.round(client.x + box.x + box.width / 2), Math.round(client.y + box.y + box.height / 2));
  await s.xdotool('click', '1');
  const dialog = await waitFor('the file dialog', async () => {
    const { stdout } = await s.xdotool('search', '--onlyvisible', '--pid', pid);
    for (const id of stdout.split('\n').filter(Boolean)) {
      if (id !== main && (await s.geometry(id)).width > 200) return id;
    }
    return null;
  });
  await s.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await s.xdotool('type', '--delay', '15', name);
  await sleep(200);
  await s.xdotool('key', 'Return');
  await page.waitForFunction((n) => document.querySelector('#convert-file').files[0]?.name === n,
    {}, path.basename(name));
  return page.evaluate(() => document.querySelector('#convert-file').files[0].size);
}

export default async function (s) {
  const service = await startConversionService(s.dir);
  try {
    const home = s.env.HOME;
    s.cwd = path.join(s.dir, 'work');
    files(home, { 'docs/a.docx': 3, 'docs/b.docx': 4 });
    files(s.cwd, { 'docs/a.docx': 30, 'b.docx': 40 });
    fs.mkdirSync(path.join(s.dir, 'out'));
    const out = fs.realpathSync(path.join(s.dir, 'out'));
    for (const d of [out, home, s.cwd]) fs.mkdirSync(path.join(d, 'sub'), { recursive: true });

    const page = await openConvertTab(s, service);
    await setLang(page, 'en');
    await page.waitForSelector('#convert-service[data-state="ready"]');
    await page.waitForSelector('#convert-file-button', { visible: true });
    const main = await s.mainWindowId();
    assert.equal(await chooseFile(s, page, main, 'docs/a.docx'), 3, 'the first dialog opened in the home folder');
    assert.equal(await chooseFile(s, page, main, 'b.docx'), 4, 'the next one opened where a file was chosen last');

    await convertPicked(page, 'wordpdf', 0);
    const name = await page.$eval('[data-testid="convert-row-0"]', (r) => r.dataset.name);
    assert.equal(name, 'b-wordpdf.pdf');
    const savedPath = () => page.$eval('[data-testid="convert-saved-0"]', (e) => e.dataset.path);

    await page.click('#convert-save-0');
    await answerSaveDialog(s, await findSaveDialog(s, { lang: 'en' }), path.join(out, 'first.pdf'), { lang: 'en' });
    await page.waitForSelector('[data-testid="convert-saved-0"]');
    assert.equal(await savedPath(), path.join(out, 'first.pdf'));

    // "Save all" starts in out: "sub" typed alone is out/sub.
    await page.click('#convert-save-all');
    await answerFolderDialog(s, 'sub', FOLDER_TITLE.en);
    await page.waitForFunction((p) => document.querySelector('[data-testid="convert-saved-0"]')?.dataset.path === p,
      {}, path.join(out, 'sub', name));

    // The save dialog now starts in out/sub, where the name is taken: it
    // offers a free one, saved as offered.
    await page.click('#convert-save-0');
    await answerSaveDialog(s, await findSaveDialog(s, { lang: 'en' }), null, { lang: 'en' });
    await page.waitForFunction((p) => document.querySelector('[data-testid="convert-saved-0"]')?.dataset.path === p,
      {}, path.join(out, 'sub', 'b-wordpdf-2.pdf'));
    assert.deepEqual(fs.readdirSync(path.join(out, 'sub')).sort(), [name, 'b-wordpdf-2.pdf'].sort());
    assert.deepEqual(fs.readdirSync(path.join(s.cwd, 'sub')), []);
  } finally {
    await service.close();
  }
}
