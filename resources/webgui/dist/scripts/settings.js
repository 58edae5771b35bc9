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

export async function renderSettings(context, match, token) {
  const settings = listOf(await call('getSettings'), 'settings').filter((setting) => setting && setting.key);
  if (!context.isCurrent(token)) {
    return;
  }
  const key = el('select', { id: 'setting-key', name: 'key', required: true },
    settings.map((setting) => el('option', { value: setting.key }, setting.label ? setting.label + ' (' + setting.key + ')' : setting.key)));
  const value = el('input', { id: 'setting-value', name: 'value', type: 'text' });
  const submit = el('button', { type: 'submit' }, 'Save');
  const fill = () => {
    const setting = settings.find((item) => item.key === key.value);
    value.value = setting ? valueText(setting) : '';
  };
  key.addEventListener('change', fill);
  fill();
  const form = el('form', { class: 'card', 'aria-label': 'Change a setting' },
    el('h2', {}, 'Change a setting'),
    el('label', { for: 'setting-key' }, 'Setting'), key,
    el('label', { for: 'setting-value' }, 'Value'), value,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      await call('setSetting', { key: key.value, value: value.value });
      const changed = key.value;
      await renderSettings(context, match, token);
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
