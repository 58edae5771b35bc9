// The Spaces: their names, states and times, received invitations after
// them, and a form that creates a Space on a chosen storage server.

import { call, listOf } from './api.js';
import { el, formatTime, replace } from './dom.js';

// Invitations share the list with the Spaces; their IDs have the top bit set.
const invitationBit = 0x80000000;

export function isInvitation(space) {
  return Number(space.id) >= invitationBit;
}

function spaceTable(context, spaces) {
  if (spaces.length === 0) {
    return el('p', { class: 'muted' }, 'You have no Spaces yet.');
  }
  const rows = spaces.map((space) => el('tr', {},
    el('td', {}, isInvitation(space)
      ? el('span', {}, space.name, el('span', { class: 'tag' }, 'Invitation'))
      : el('a', { href: context.spaceLink(space.id, '/'), 'data-route': true }, space.name)),
    el('td', {}, space.status === undefined ? '' : String(space.status)),
    el('td', {}, formatTime(space.time))));
  return el('table', {},
    el('thead', {}, el('tr', {}, el('th', {}, 'Name'), el('th', {}, 'Status'), el('th', {}, 'Time'))),
    el('tbody', {}, rows));
}

export async function renderSpaces(context, token) {
  const [spacesReply, serversReply] = await Promise.all([call('getSpaces'), call('getServers')]);
  if (!context.isCurrent(token)) {
    return;
  }
  const servers = listOf(serversReply, 'servers');
  // Only the list is redrawn on news, so that the form keeps what is typed.
  const list = el('div', {}, spaceTable(context, listOf(spacesReply, 'spaces')));
  const redraw = async () => {
    const spaces = listOf(await call('getSpaces'), 'spaces');
    if (context.isCurrent(token)) {
      replace(list, spaceTable(context, spaces));
    }
  };

  const name = el('input', { id: 'space-name', name: 'spaceName', type: 'text', required: true, maxlength: 255 });
  const server = el('select', { id: 'space-server', name: 'serverId', required: true },
    servers.map((item) => el('option', { value: item.id, selected: Boolean(item.isDefault) }, item.name)));
  const submit = el('button', { type: 'submit' }, 'Create Space');
  const form = el('form', { class: 'card', 'aria-label': 'New Space' },
    el('h2', {}, 'New Space'),
    el('label', { for: 'space-name' }, 'Name'), name,
    el('label', { for: 'space-server' }, 'Storage server'), server,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      const created = name.value;
      await call('createSpace', { spaceName: created, serverId: Number(server.value) });
      name.value = '';
      await redraw();
      context.showMessage('The Space "' + created + '" was created.');
    } catch (error) {
      context.showError(error);
    } finally {
      submit.disabled = false;
    }
  });

  replace(context.main, el('h1', {}, 'Spaces'), list, form);
  context.setRefresh(() => redraw().catch(() => {}));
}
