// A file field in the page's language and style. The engine draws the file
// input's own button in its language and font, so the input is hidden and a
// page button beside it opens the same picker; the chosen file's name (or
// "no file chosen") shows next to the button. The input stays the one the page
// reads: its `files` and its change event are unchanged.
//
// For <input type="file" id="x">: the button is x-button, the name x-name
// (both also as data-testid).
import { exactName, h } from './dom.js';
import { bindText, t } from './i18n.js';

export function fileButton(input) {
  if (input.dataset.fileButton) return;
  input.dataset.fileButton = 'true';
  const chosen = h('span', { id: `${input.id}-name`, testid: `${input.id}-name`, class: 'file-name' });
  const button = h('button', {
    type: 'button', id: `${input.id}-button`, testid: `${input.id}-button`, disabled: input.disabled,
    'aria-describedby': chosen.id, onclick: () => input.click(),
  });
  const showChosen = (node) => {
    const names = [...(input.files || [])].map((f) => f.name);
    if (names.length) node.replaceChildren(...names.flatMap((name, i) => (i ? [', ', exactName(name)] : [exactName(name)])));
    else node.textContent = t('fileNone');
    node.classList.toggle('none', names.length === 0);
  };
  bindText(button, (node) => { node.textContent = t('fileChoose'); });
  bindText(chosen, showChosen);
  input.addEventListener('change', () => showChosen(chosen));
  // Whoever disables the input (a running request) disables the button.
  new MutationObserver(() => { button.disabled = input.disabled; })
    .observe(input, { attributes: true, attributeFilter: ['disabled'] });
  // The engine's own control would take the keyboard and a screen reader's
  // attention; the page button takes its place.
  input.hidden = true;
  input.tabIndex = -1;
  input.after(button, chosen);
}

// Every file field of the page.
export function fileButtons(root = document) {
  for (const input of root.querySelectorAll('input[type="file"]')) fileButton(input);
}
