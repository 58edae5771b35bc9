// The web GUI: a small single-page application over the agent's JSON API.
// This module owns the client-side routes, the login state and the live
// refresh; each screen lives in its own module and renders into <main>.

import { call, onUnauthorised } from './api.js';
import { replace, el } from './dom.js';
import { LiveChannel } from './live.js';
import { renderLogin } from './login.js';
import { renderSpaces } from './spaces.js';
import { renderFiles, renderTrash, renderVersions } from './files.js';
import { renderActivities } from './activities.js';
import { renderSettings } from './settings.js';
import { inboxRoute, renderInbox } from './inbox.js';

const main = document.getElementById('app');
const nav = document.getElementById('nav');
const messageBox = document.getElementById('message');
const who = document.getElementById('who');

// The client-side routes. None may start like a route of the agent itself
// (/api/, /files, /login, /sse ...): those paths never reach the start page.
// The inbox addresses (inbox.js) are no route of these: they open the
// visitor's screen instead of the application.
const routes = [
  [/^\/(?:spaces)?$/, (m, token) => renderSpaces(context, token)],
  [/^\/space\/(\d+)(\/.*)?$/, (m, token) => renderFiles(context, m[1], decodePath(m[2]), token)],
  [/^\/trash\/(\d+)$/, (m, token) => renderTrash(context, m[1], token)],
  [/^\/versions\/(\d+)\/(\d+)$/, (m, token) => renderVersions(context, m[1], m[2], token)],
  [/^\/activities$/, (m, token) => renderActivities(context, token)],
  [/^\/settings$/, (m, token) => renderSettings(context, token)],
];

let live = null;
let loggedIn = false;
// The screen on show; bumped on every render so that a late reply of an
// earlier screen does not draw over the current one.
let generation = 0;
let refreshCurrent = null;

function decodePath(tail) {
  const parts = (tail || '/').split('/').filter((part) => part !== '');
  return '/' + parts.map(decodeURIComponent).join('/');
}

function encodePath(path) {
  return path.split('/').filter((part) => part !== '').map(encodeURIComponent).join('/');
}

const context = {
  main,
  // Links of the application: /space/<id>/<path>, /trash/<id>, ...
  spaceLink: (spaceId, path) => '/space/' + spaceId + (encodePath(path) ? '/' + encodePath(path) : ''),
  navigate(path) {
    if (path !== location.pathname + location.search) {
      history.pushState(null, '', path);
    }
    render();
  },
  showMessage(text, isError) {
    messageBox.textContent = text;
    messageBox.classList.toggle('error', Boolean(isError));
    messageBox.hidden = !text;
  },
  showError(error) {
    context.showMessage(error && error.message ? error.message : String(error), true);
  },
  // A screen's refresh for pushed changes, valid while it is on show.
  setRefresh(refresh) {
    refreshCurrent = refresh;
  },
  // Whether the screen that started work is still the one on show.
  isCurrent(token) {
    return token === generation;
  },
};

async function render() {
  generation += 1;
  const token = generation;
  refreshCurrent = null;
  context.showMessage('');
  if (!loggedIn) {
    return;
  }
  const route = routes.find(([pattern]) => pattern.test(location.pathname));
  if (!route) {
    replace(main, el('h1', {}, 'Not found'),
      el('p', {}, 'This page does not exist. ', el('a', { href: '/spaces', 'data-route': true }, 'Show the Spaces.')));
    return;
  }
  try {
    await route[1](location.pathname.match(route[0]), token);
  } catch (error) {
    if (context.isCurrent(token)) {
      context.showError(error);
    }
  }
}

async function start() {
  let info;
  try {
    info = await call('getLoginInformation');
  } catch (error) {
    replace(main, el('h1', {}, 'Kavrimond'));
    context.showError(error);
    return;
  }
  if (info && info.isLoginRequired) {
    showLogin(info);
    return;
  }
  loggedIn = true;
  nav.hidden = false;
  who.textContent = info && info.username ? info.username : '';
  startLive(info);
  render();
}

function showLogin(info) {
  loggedIn = false;
  nav.hidden = true;
  who.textContent = '';
  if (live) {
    live.close();
    live = null;
  }
  generation += 1;
  renderLogin(context, info, start);
}

function startLive(info) {
  if (live) {
    live.close();
  }
  live = new LiveChannel(info ? info.websocketUrl : '', () => {
    if (refreshCurrent) {
      refreshCurrent();
    }
  });
  live.open();
}

async function logout() {
  try {
    await call('logout');
  } catch (error) {
    context.showError(error);
    return;
  }
  showLogin({});
  context.showMessage('You are logged out.');
}

// Links marked data-route change the route without loading the page again.
document.addEventListener('click', (event) => {
  const link = event.target instanceof Element ? event.target.closest('a[data-route]') : null;
  if (!link || event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) {
    return;
  }
  event.preventDefault();
  context.navigate(link.getAttribute('href'));
});
// The visitor's screen has one address: going back and forth keeps it.
window.addEventListener('popstate', () => {
  if (!inboxMatch) {
    render();
  }
});
document.getElementById('logout').addEventListener('click', logout);
onUnauthorised(() => {
  if (loggedIn) {
    showLogin({});
    context.showMessage('Your session has ended. Please log in again.', true);
  }
});

// A visitor of a folder inbox gets only the inbox: no login of the agent's
// user, no navigation, no live channel.
function startInbox(match) {
  const brand = document.querySelector('header .brand');
  brand.removeAttribute('href');
  brand.removeAttribute('data-route');
  nav.hidden = true;
  document.body.classList.add('visitor');
  let spaceId;
  let inboxId;
  try {
    spaceId = decodeURIComponent(match[1]);
    inboxId = decodeURIComponent(match[2]);
  } catch (error) {
    replace(main, el('h1', {}, 'Inbox'));
    context.showMessage('This inbox address is not valid.', true);
    return;
  }
  generation += 1;
  renderInbox(context, spaceId, inboxId, generation);
}

const inboxMatch = inboxRoute.exec(location.pathname);
if (inboxMatch) {
  startInbox(inboxMatch);
} else {
  start();
}
