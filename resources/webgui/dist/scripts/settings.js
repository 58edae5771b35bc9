// The agent's settings: the list from `getSettings`, and a form that changes
// one of them through `setSetting`. Secret settings come with an empty value.

import { call, listOf } from './api.js';
import { el, replace } from './dom.js';

function valueText(setting) {
  if (setting.value === undefined || setting.value === null) {
    return '';
  }
  return typeof setting.value === 'object' ? JSON.stringify(setting.value) : String(setting.value);
}

export async function renderSettings(context, token) {
  const settings = listOf(await call('getSettings'), 'settings').filter((setting) => setting && setting.key);
  if (!context.isCurrent(token)) {
    return;
  }
  const key = el('select', { id: 'setting-key', name: 'key', required: true },
    settings.map((setting) => el('option', { value: setting.key }, setting.label ? setting.label + ' (' + setting.key + ')' : setting.key)));
  // The value's field fits the setting's type: a choice for "bool" and
  // "enum", a number field for numbers, a text field for the rest.
  const field = el('div', { class: 'field' });
  let value = null;
  const fill = () => {
    const setting = settings.find((item) => item.key === key.value) || {};
    const current = valueText(setting);
    let choices = null;
    if (setting.type === 'bool') {
      choices = ['true', 'false'];
    } else if (setting.type === 'enum' && Array.isArray(setting.options)) {
      choices = setting.options.map(String);
    }
    if (choices) {
      value = el('select', { id: 'setting-value', name: 'value' },
        choices.map((choice) => el('option', { value: choice, selected: choice === current }, choice)));
    } else {
      const numeric = setting.type === 'integer' || setting.type === 'bitmask';
      value = el('input', { id: 'setting-value', name: 'value', type: numeric ? 'number' : 'text', value: current });
    }
    replace(field, value);
  };
  key.addEventListener('change', fill);
  fill();
  const submit = el('button', { type: 'submit' }, 'Save');
  const form = el('form', { class: 'card', 'aria-label': 'Change a setting' },
    el('h2', {}, 'Change a setting'),
    el('label', { for: 'setting-key' }, 'Setting'), key,
    el('label', { for: 'setting-value' }, 'Value'), field,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      await call('setSetting', { key: key.value, value: value.value });
      const changed = key.value;
      await renderSettings(context, token);
      context.showMessage('The setting "' + changed + '" was saved.');
    } catch (error) {
      context.showError(error);
      submit.disabled = false;
    }
  });
  const rows = settings.map((setting) => el('tr', { dataset: { key: setting.key } },
    el('td', {}, setting.label || setting.key, setting.help ? el('div', { class: 'muted small' }, setting.help) : null),
    el('td', { class: 'key' }, setting.key),
    el('td', { class: 'value' }, valueText(setting))));
  replace(context.main,
    el('h1', {}, 'Settings'),
    form,
    el('table', { class: 'settings' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Setting'), el('th', {}, 'Key'), el('th', {}, 'Value'))),
      el('tbody', {}, rows)));
}
