// Editor of one rename rule: affix, replace, number, or a chain of up to eight of the
// first three. The limits the native side enforces are mirrored as input constraints
// (length, characters, ranges, chain size); the native side stays the judge and its
// message is what the page shows when a rule is refused.

import { h, replaceChildren } from './dom.js';
import { pageText, t } from './i18n.js';

export const RULE_TEXT_MAX_UNITS = 255;   // maxlength counts UTF-16 units, as the native check does
export const NUMBER_MAX = 999999999;
export const PADDING_MAX = 10;
export const CHAIN_MAX_RULES = 8;

// Path separators, ':', the six forbidden characters and C0/C1 controls.
const RULE_TEXT_PATTERN = '[^/\\\\:*?"<>|\\u0000-\\u001F\\u007F-\\u009F]*';

const MODES = ['affix', 'replace', 'number', 'chain'];
const MODE_LABEL = { affix: 'modeAffix', replace: 'modeReplace', number: 'modeNumber', chain: 'modeChain' };

const FIELDS = {
  prefix: { kind: 'text', label: 'prefix', hint: 'hintText' },
  suffix: { kind: 'text', label: 'suffix', hint: 'hintText' },
  find: { kind: 'text', label: 'find', hint: 'hintFind', required: true },
  replace_with: { kind: 'text', label: 'replaceWith', hint: 'hintText' },
  base_name: { kind: 'text', label: 'baseName', hint: 'hintText' },
  start: { kind: 'number', label: 'start', hint: 'hintStart', min: 1, max: NUMBER_MAX },
  padding: { kind: 'number', label: 'padding', hint: 'hintPadding', min: 1, max: PADDING_MAX },
};

const MODE_FIELDS = {
  affix: ['prefix', 'suffix'],
  replace: ['find', 'replace_with'],
  number: ['base_name', 'start', 'padding'],
};

function newSimpleModel(mode = 'affix') {
  return { mode, prefix: '', suffix: '', find: '', replace_with: '', base_name: '', start: '1', padding: '3' };
}

const kebab = (name) => name.replace(/_/g, '-');

function parseUnsigned(text, labelKey) {
  const trimmed = String(text).trim();
  if (!/^\d+$/.test(trimmed)) return { error: pageText('needInteger', pageText(labelKey)) };
  return { value: Number(trimmed) };
}

// Object form of a rule, keyed as the native reader expects ("mode" plus the variant's fields).
function simpleRule(model) {
  switch (model.mode) {
    case 'affix':
      return { rule: { mode: 'affix', prefix: model.prefix, suffix: model.suffix } };
    case 'replace':
      return { rule: { mode: 'replace', find: model.find, replace_with: model.replace_with } };
    case 'number': {
      const start = parseUnsigned(model.start, 'start');
      if (start.error) return start;
      const padding = parseUnsigned(model.padding, 'padding');
      if (padding.error) return padding;
      return { rule: { mode: 'number', base_name: model.base_name, start: start.value, padding: padding.value } };
    }
    default:
      return { error: `unknown mode ${model.mode}` };
  }
}

const MODEL_FIELDS = ['prefix', 'suffix', 'find', 'replace_with', 'base_name', 'start', 'padding'];

// A stored editor state as getState() gives it, checked field by field: it
// comes from storage that anything may have written.
function validModel(m, modes) {
  return Boolean(m) && typeof m === 'object' && modes.includes(m.mode)
    && MODEL_FIELDS.every((f) => typeof m[f] === 'string' && m[f].length <= RULE_TEXT_MAX_UNITS);
}

export function isValidRuleState(state) {
  return Boolean(state) && typeof state === 'object' && validModel(state.top, MODES)
    && Array.isArray(state.chain) && state.chain.length >= 1 && state.chain.length <= CHAIN_MAX_RULES
    && state.chain.every((m) => validModel(m, Object.keys(MODE_FIELDS)));
}

function copyModel(m) {
  const out = { mode: m.mode };
  for (const f of MODEL_FIELDS) out[f] = m[f];
  return out;
}

// initial: a state from getState() (checked with isValidRuleState), or null.
export function createRuleEditor(container, onChange, initial = null) {
  const top = initial ? copyModel(initial.top) : newSimpleModel();
  let chain = initial ? initial.chain.map(copyModel) : [newSimpleModel()];

  function field(model, name, idBase) {
    const spec = FIELDS[name];
    const id = `${idBase}-${kebab(name)}`;
    const hintId = `${id}-hint`;
    const input = h('input', {
      id,
      testid: id,
      name,
      'aria-describedby': hintId,
      value: model[name],
      oninput: (e) => { model[name] = e.target.value; onChange(); },
    });
    if (spec.kind === 'text') {
      input.type = 'text';
      input.maxLength = RULE_TEXT_MAX_UNITS;
      input.pattern = RULE_TEXT_PATTERN;
      input.spellcheck = false;
      input.autocomplete = 'off';
      if (spec.required) input.required = true;
    } else {
      input.type = 'number';
      input.min = String(spec.min);
      input.max = String(spec.max);
      input.step = '1';
      input.required = true;
      input.inputMode = 'numeric';
    }
    return h('div', { class: 'field' },
      h('label', { htmlFor: id, text: t(spec.label) }),
      input,
      // A number field's hint names its bounds as the page writes numbers,
      // as its refusals do.
      h('small', { id: hintId, class: 'hint', text: t(spec.hint, spec.min ?? '', spec.max ?? '') }));
  }

  function modeSelect(model, id, modes, onSwitch) {
    const select = h('select', {
      id,
      testid: id,
      onchange: (e) => { model.mode = e.target.value; onSwitch(); onChange(); render(); },
    }, modes.map((m) => h('option', { value: m, text: t(MODE_LABEL[m]), selected: m === model.mode })));
    return h('div', { class: 'field field-mode' }, h('label', { htmlFor: id, text: t('ruleMode') }), select);
  }

  function simpleFields(model, idBase) {
    const nodes = MODE_FIELDS[model.mode].map((name) => field(model, name, idBase));
    if (model.mode === 'number') nodes.push(h('p', { class: 'hint', text: t('hintNumber') }));
    return nodes;
  }

  function chainMember(model, i) {
    const idBase = `rule-chain-${i}`;
    const move = (delta) => {
      const j = i + delta;
      [chain[i], chain[j]] = [chain[j], chain[i]];
      onChange();
      render(`rule-chain-${j}-${delta < 0 ? 'up' : 'down'}`);
    };
    return h('li', { class: 'chain-member', testid: idBase },
      h('div', { class: 'chain-member-head' },
        h('span', { class: 'chain-index', text: t('chainItem', i + 1) }),
        h('button', { type: 'button', id: `${idBase}-up`, testid: `${idBase}-up`, class: 'small',
          text: t('moveUp'), disabled: i === 0, onclick: () => move(-1) }),
        h('button', { type: 'button', id: `${idBase}-down`, testid: `${idBase}-down`, class: 'small',
          text: t('moveDown'), disabled: i === chain.length - 1, onclick: () => move(1) }),
        h('button', { type: 'button', id: `${idBase}-remove`, testid: `${idBase}-remove`, class: 'small',
          text: t('remove'), disabled: chain.length <= 1,
          onclick: () => { chain.splice(i, 1); onChange(); render('rule-chain-add'); } })),
      modeSelect(model, `${idBase}-mode`, ['affix', 'replace', 'number'], () => {}),
      h('div', { class: 'fields' }, simpleFields(model, idBase)));
  }

  function chainEditor() {
    return h('div', { class: 'chain' },
      h('p', { class: 'hint', id: 'rule-chain-hint', text: t('chainMembers') }),
      h('ol', { class: 'chain-list', id: 'rule-chain', testid: 'rule-chain', 'aria-describedby': 'rule-chain-hint' },
        chain.map(chainMember)),
      h('button', { type: 'button', id: 'rule-chain-add', testid: 'rule-chain-add',
        text: t('chainAdd'), disabled: chain.length >= CHAIN_MAX_RULES,
        onclick: () => { chain.push(newSimpleModel()); onChange(); render(`rule-chain-${chain.length - 1}-mode`); } }));
  }

  // Rebuilds the editor from the model; focusId names the control to focus afterwards
  // (structural edits replace the nodes the user was on). Without it the focused
  // control keeps focus when it still exists.
  function render(focusId) {
    const keep = focusId || (document.activeElement && container.contains(document.activeElement)
      ? document.activeElement.id : null);
    replaceChildren(container,
      h('p', { class: 'hint', text: t('ruleNote') }),
      modeSelect(top, 'rule-mode', MODES, () => { if (top.mode === 'chain' && chain.length === 0) chain = [newSimpleModel()]; }),
      top.mode === 'chain' ? chainEditor() : h('div', { class: 'fields' }, simpleFields(top, 'rule')));
    if (keep) {
      const node = document.getElementById(keep);
      if (node && !node.disabled) node.focus();
    }
  }

  // Returns { rule } ready for rename_preview, or { error } (a page text) when a number
  // field holds no whole number (those cannot be sent as the unsigned integers the
  // reader wants).
  function getRule() {
    if (top.mode !== 'chain') return simpleRule(top);
    const rules = [];
    for (const member of chain) {
      const built = simpleRule(member);
      if (built.error) return built;
      rules.push(built.rule);
    }
    return { rule: { mode: 'chain', rules } };
  }

  // The whole editor, also the fields of modes not shown now.
  function getState() {
    return { top: copyModel(top), chain: chain.map(copyModel) };
  }

  render();
  return { render, getRule, getState };
}
