// A Space's files: the folder listing with breadcrumbs, downloads through
// the raw file endpoint, a file's versions, and the trash.

import { call, downloadUrl, listOf } from './api.js';
import { el, formatSize, formatTime, personName, replace } from './dom.js';
import { isInvitation } from './spaces.js';

async function spaceName(spaceId) {
  const spaces = listOf(await call('getSpaces'), 'spaces');
  const space = spaces.find((item) => String(item.id) === String(spaceId) && !isInvitation(item));
  return space ? String(space.name) : 'Space ' + spaceId;
}

function joinPath(folder, name) {
  return (folder.endsWith('/') ? folder : folder + '/') + name;
}

function breadcrumbs(context, spaceId, name, path) {
  const crumbs = [el('a', { href: context.spaceLink(spaceId, '/'), 'data-route': true }, name)];
  let walked = '';
  for (const part of path.split('/').filter((item) => item !== '')) {
    walked += '/' + part;
    crumbs.push(' / ', el('a', { href: context.spaceLink(spaceId, walked), 'data-route': true }, part));
  }
  return el('nav', { class: 'crumbs', 'aria-label': 'Folder' }, crumbs);
}

function fileTable(headings, rows, empty) {
  if (rows.length === 0) {
    return el('p', { class: 'muted' }, empty);
  }
  return el('table', {},
    el('thead', {}, el('tr', {}, headings.map((heading) => el('th', {}, heading)))),
    el('tbody', {}, rows));
}

function byName(a, b) {
  if (Boolean(a.isDir) !== Boolean(b.isDir)) {
    return a.isDir ? -1 : 1;
  }
  return String(a.name).localeCompare(String(b.name));
}

async function setTrashed(context, file, inTrash, after) {
  try {
    await call('setTrashed', { fileId: file.id, inTrash });
    context.showMessage('"' + file.name + '" was ' + (inTrash ? 'moved to the trash.' : 'restored.'));
    await after();
  } catch (error) {
    context.showError(error);
  }
}

export async function renderFiles(context, spaceId, path, token) {
  const [name, reply] = await Promise.all([
    spaceName(spaceId),
    call('getFullFolderContent', { spaceId: Number(spaceId), filePath: path, trashed: false }),
  ]);
  if (!context.isCurrent(token)) {
    return;
  }
  const again = () => renderFiles(context, spaceId, path, token);
  const files = listOf(reply, 'files').filter((file) => !file.trashed).sort(byName);
  const rows = files.map((file) => {
    const filePath = file.path ? String(file.path) : joinPath(path, String(file.name));
    return el('tr', {},
      el('td', { class: file.isDir ? 'folder' : 'file' }, file.isDir
        ? el('a', { href: context.spaceLink(spaceId, filePath), 'data-route': true }, file.name)
        : el('a', { href: downloadUrl(spaceId, filePath), download: String(file.name) }, file.name)),
      el('td', { class: 'number' }, file.isDir ? '' : formatSize(file.size)),
      el('td', {}, formatTime(file.time)),
      el('td', {}, personName(file.creator)),
      el('td', { class: 'row-actions' },
        file.isDir ? null : el('a', {
          href: '/versions/' + spaceId + '/' + file.id + '?' + new URLSearchParams({ name: file.name, path: filePath }),
          'data-route': true,
        }, 'Versions'),
        el('button', { type: 'button', onclick: () => setTrashed(context, file, true, again) }, 'Move to trash')));
  });
  replace(context.main,
    el('h1', {}, name),
    el('div', { class: 'toolbar' }, breadcrumbs(context, spaceId, name, path),
      el('a', { href: '/trash/' + spaceId, 'data-route': true }, 'Trash')),
    fileTable(['Name', 'Size', 'Modified', 'Creator', ''], rows, 'This folder is empty.'));
  context.setRefresh(() => again().catch(() => {}));
}

export async function renderTrash(context, spaceId, token) {
  const [name, reply] = await Promise.all([
    spaceName(spaceId),
    call('getFullFolderContent', { spaceId: Number(spaceId), filePath: '/', trashed: true }),
  ]);
  if (!context.isCurrent(token)) {
    return;
  }
  const again = () => renderTrash(context, spaceId, token);
  const files = listOf(reply, 'files').sort(byName);
  const rows = files.map((file) => el('tr', {},
    el('td', { class: file.isDir ? 'folder' : 'file' }, file.name),
    el('td', { class: 'number' }, file.isDir ? '' : formatSize(file.size)),
    el('td', {}, formatTime(file.time)),
    el('td', {}, personName(file.trasher || file.creator)),
    el('td', { class: 'row-actions' },
      el('button', { type: 'button', onclick: () => setTrashed(context, file, false, again) }, 'Restore'))));
  replace(context.main,
    el('h1', {}, 'Trash of ' + name),
    el('div', { class: 'toolbar' }, el('a', { href: context.spaceLink(spaceId, '/'), 'data-route': true }, 'Back to the files')),
    fileTable(['Name', 'Size', 'Modified', 'Trashed by', ''], rows, 'The trash is empty.'));
  context.setRefresh(() => again().catch(() => {}));
}

export async function renderVersions(context, spaceId, fileId, token) {
  const reply = await call('getVersions', { fileId: Number(fileId) });
  if (!context.isCurrent(token)) {
    return;
  }
  // The version objects carry no name: the link to this screen does.
  const query = new URLSearchParams(location.search);
  const fileName = query.get('name') || 'file ' + fileId;
  const folder = (query.get('path') || '/').replace(/[^/]*$/, '') || '/';
  const versions = listOf(reply, 'versions').slice()
    .sort((a, b) => Number(b.versionNumber || 0) - Number(a.versionNumber || 0));
  const rows = versions.map((version) => el('tr', {},
    el('td', { class: 'number' }, version.versionNumber === undefined ? '' : String(version.versionNumber)),
    el('td', { class: 'number' }, formatSize(version.size)),
    el('td', {}, formatTime(version.created)),
    el('td', {}, [version.isConflicted ? 'Conflict' : '', version.deleted ? 'Deleted' : ''].filter(Boolean).join(', '))));
  replace(context.main,
    el('h1', {}, 'Versions of ' + fileName),
    el('div', { class: 'toolbar' }, el('a', { href: context.spaceLink(spaceId, folder), 'data-route': true }, 'Back to the files')),
    fileTable(['Version', 'Size', 'Created', 'State'], rows, 'No versions.'));
  context.setRefresh(() => renderVersions(context, spaceId, fileId, token).catch(() => {}));
}
