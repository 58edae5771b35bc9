// The login form: user name and password, sent to `login`; on success the
// agent sets the session cookie and the application starts.

import { call } from './api.js';
import { el, replace } from './dom.js';

export function renderLogin(context, info, onLoggedIn) {
  const username = el('input', {
    id: 'login-username', name: 'username', type: 'text', autocomplete: 'username', required: true,
    value: info && info.username ? info.username : '',
  });
  const password = el('input', {
    id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true,
  });
  const submit = el('button', { type: 'submit' }, 'Log in');
  const form = el('form', { class: 'card login', 'aria-label': 'Log in' },
    el('h1', {}, 'Log in'),
    el('label', { for: 'login-username' }, 'User name'), username,
    el('label', { for: 'login-password' }, 'Password'), password,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      await call('login', { username: username.value, password: password.value });
      password.value = '';
      context.showMessage('');
      await onLoggedIn();
    } catch (error) {
      context.showError(error);
      password.select();
    } finally {
      submit.disabled = false;
    }
  });
  replace(context.main, form);
  (username.value ? password : username).focus();
}
