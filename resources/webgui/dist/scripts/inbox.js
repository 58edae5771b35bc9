// The visitor's screen of a folder inbox: people without an account open the
// inbox's public address, give its password when it has one, read what the
// inbox takes and upload files into it. Only the inbox session is used (the
// cookie the agent sets on `loginToInbox`, or on the first look at an inbox
// without password); the owner's screens and navigation stay out of reach.

import { ApiError, call } from './api.js';
import { el, formatSize, formatTime, replace } from './dom.js';

// Error 50: the inbox wants its password first.
const missingSession = 50;
// While the inbox user's agent still joins the Space or reads its events,
// the inbox is looked for again after this long.
const retryMs = 5000;

const intervalWords = {
  Day: 'per day',
  Week: 'per week',
  Month: 'per month',
  Quarter: 'per quarter',
  HalfYear: 'per half-year',
  Year: 'per year',
};

// The inbox addresses: the public one and the two the delivery routes here.
export const inboxRoute = /^\/inbox(?:-login|-data)?\/([^/]+)\/([^/]+)\/?$/;

function limitRows(info) {
  const rows = [];
  const add = (name, ...value) => rows.push(el('dt', {}, name), el('dd', {}, ...value));
  const expiry = formatTime(info.expiryTime);
  add('Open until', expiry || 'no end date');

  const maxFileSize = Number(info.maxFileSize);
  add('Largest file', maxFileSize > 0 ? formatSize(maxFileSize) : 'no limit');

  const maxSize = Number(info.maxSize);
  const uploadSize = Number(info.uploadSize) || 0;
  if (maxSize > 0) {
    add('Space for uploads', formatSize(Math.max(0, maxSize - uploadSize)) + ' left of ' + formatSize(maxSize));
  } else {
    add('Space for uploads', 'no limit');
  }

  const maxFileCount = Number(info.maxFileCount);
  const uploadCount = Number(info.uploadCount) || 0;
  if (maxFileCount > 0 && maxFileCount < 0xFFFFFFFF) {
    const per = intervalWords[info.maxFileCountInterval] || 'in total';
    add('Files', Math.max(0, maxFileCount - uploadCount) + ' left of ' + maxFileCount + ' ' + per);
  } else {
    add('Files', 'no limit');
  }
  return el('dl', { class: 'limits' }, rows);
}

function uploadedList(info) {
  const files = Array.isArray(info.uploadedFiles) ? info.uploadedFiles : [];
  if (files.length === 0) {
    return null;
  }
  return el('section', { class: 'card', 'aria-label': 'Uploaded files' },
    el('h2', {}, 'Uploaded in this visit'),
    el('ul', { class: 'uploaded' }, files.map((file) => el('li', {},
      el('span', { class: 'file' }, file.name), ' ',
      el('span', { class: 'muted' }, formatSize(file.size)),
      file.comment ? el('div', { class: 'muted small' }, file.comment) : null))));
}

// Sends one file as the body of a PUT to the inbox endpoint:
// /inboxUpload/<inbox ID>/<comment number, -1 for none>/<file name>.
// XMLHttpRequest, since only it reports the progress of a request body.
function sendFile(inboxId, commentNumber, file, onProgress) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('PUT', '/inboxUpload/' + encodeURIComponent(inboxId) + '/' + commentNumber + '/'
      + encodeURIComponent(file.name));
    request.withCredentials = true;
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) {
        onProgress(event.loaded, event.total);
      }
    });
    request.addEventListener('load', () => {
      let reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch (error) {
        reply = null;
      }
      if (request.status === 200 && reply && reply.result === true) {
        resolve({ ok: true });
      } else if (reply && reply.error_message) {
        resolve({ ok: false, text: String(reply.error_message) });
      } else {
        resolve({ ok: false, text: 'The upload was refused (HTTP ' + request.status + ').' });
      }
    });
    request.addEventListener('error', () => resolve({ ok: false, text: 'The connection to the inbox broke off.' }));
    request.addEventListener('abort', () => resolve({ ok: false, text: 'The upload was stopped.' }));
    request.send(file);
  });
}

class InboxScreen {
  constructor(context, spaceId, inboxId, token) {
    this.context = context;
    this.spaceId = spaceId;
    this.inboxId = inboxId;
    this.token = token;
    this.retry = null;
    // Kept over redraws of the inbox's data, so that the lines of an upload
    // stay on show.
    this.progress = el('ul', { class: 'progress', 'aria-label': 'Upload progress' });
  }

  current() {
    return this.context.isCurrent(this.token);
  }

  async load() {
    clearTimeout(this.retry);
    let info;
    try {
      info = await call('getInboxInfo', { id: this.inboxId, spaceId: this.spaceId });
    } catch (error) {
      if (!this.current()) {
        return;
      }
      if (error instanceof ApiError && error.code === missingSession) {
        this.showPassword();
      } else {
        this.showProblem(error);
      }
      return;
    }
    if (!this.current()) {
      return;
    }
    const status = info && info.status;
    if (status === 'waitingForSpace' || status === 'synchronizing') {
      this.showWaiting(status);
      this.retry = setTimeout(() => this.load(), retryMs);
      return;
    }
    this.showInbox(info || {});
  }

  showProblem(error) {
    replace(this.context.main, el('section', { class: 'card inbox' },
      el('h1', {}, 'Inbox'),
      el('p', { class: 'error', role: 'alert' }, error && error.message ? error.message : String(error))));
  }

  showWaiting(status) {
    replace(this.context.main, el('section', { class: 'card inbox' },
      el('h1', {}, 'Inbox'),
      el('p', {}, status === 'waitingForSpace'
        ? 'This inbox is not ready yet. The page looks again in a few seconds.'
        : 'This inbox is being prepared. The page looks again in a few seconds.')));
  }

  showPassword() {
    const password = el('input', {
      id: 'inbox-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true,
    });
    const submit = el('button', { type: 'submit' }, 'Open the inbox');
    const form = el('form', { class: 'card login inbox', 'aria-label': 'Inbox password' },
      el('h1', {}, 'Inbox'),
      el('p', {}, 'This inbox is protected by a password.'),
      el('label', { for: 'inbox-password' }, 'Password'), password,
      el('div', { class: 'actions' }, submit));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      submit.disabled = true;
      try {
        await call('loginToInbox', { id: this.inboxId, password: password.value });
        password.value = '';
        this.context.showMessage('');
        await this.load();
      } catch (error) {
        if (this.current()) {
          this.context.showError(error);
          password.select();
        }
      } finally {
        submit.disabled = false;
      }
    });
    replace(this.context.main, form);
    password.focus();
  }

  showInbox(info) {
    const files = el('input', { id: 'inbox-files', name: 'files', type: 'file', multiple: true, required: true });
    const comment = el('textarea', { id: 'inbox-comment', name: 'comment', rows: 3, maxlength: 10000 });
    const submit = el('button', { type: 'submit' }, 'Upload');
    const form = el('form', { class: 'card', 'aria-label': 'Upload files' },
      el('h2', {}, 'Upload files'),
      el('label', { for: 'inbox-files' }, 'Files'), files,
      el('label', { for: 'inbox-comment' }, 'Comment (optional)'), comment,
      el('div', { class: 'actions' }, submit),
      this.progress);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const chosen = Array.from(files.files || []);
      if (chosen.length === 0) {
        return;
      }
      submit.disabled = true;
      files.disabled = true;
      try {
        await this.upload(chosen, comment.value);
        files.value = '';
      } finally {
        submit.disabled = false;
        files.disabled = false;
      }
      if (this.current()) {
        this.refresh();
      }
    });
    this.details = el('div', {}, limitRows(info));
    this.uploaded = el('div', {}, uploadedList(info));
    replace(this.context.main,
      el('section', { class: 'card inbox', 'aria-label': 'Inbox' },
        el('h1', {}, 'Inbox'),
        info.description ? el('p', { class: 'description' }, info.description) : null,
        this.details),
      form,
      this.uploaded);
  }

  // The limits and the list of uploads read again after an upload; the
  // form and its progress lines stay as they are.
  async refresh() {
    try {
      const info = await call('getInboxInfo', { id: this.inboxId, spaceId: this.spaceId });
      if (this.current() && info && info.status === 'ok') {
        replace(this.details, limitRows(info));
        replace(this.uploaded, uploadedList(info));
      }
    } catch (error) {
      if (this.current()) {
        this.context.showError(error);
      }
    }
  }

  async upload(chosen, commentText) {
    this.progress.replaceChildren();
    const lines = chosen.map((file) => {
      const state = el('span', { class: 'state muted' }, 'waiting');
      const line = el('li', { dataset: { name: file.name } },
        el('span', { class: 'file' }, file.name), ' ', el('span', { class: 'muted' }, formatSize(file.size)), ' ', state);
      this.progress.appendChild(line);
      return { file, line, state };
    });
    let failures = 0;
    let withoutComment = 0;
    for (const { file, line, state } of lines) {
      if (!this.current()) {
        return;
      }
      state.textContent = 'sending…';
      // Each upload takes its own copy of the comment (the agent uses a
      // comment's number once) and the agent hands out a limited count of
      // numbers per inbox session. A comment it refuses never keeps the
      // file back: the file goes without it and its line says so.
      let commentNumber = -1;
      let commentRefused = '';
      if (commentText.trim() !== '') {
        try {
          const number = Number(await call('setInboxComment', { id: this.inboxId, comment: commentText }));
          if (Number.isInteger(number) && number > 0) {
            commentNumber = number;
          } else {
            commentRefused = 'no comment number';
          }
        } catch (error) {
          commentRefused = error && error.message ? error.message : String(error);
        }
      }
      const result = await sendFile(this.inboxId, commentNumber, file, (loaded, total) => {
        state.textContent = Math.floor((loaded * 100) / Math.max(total, 1)) + ' % sent';
      });
      if (result.ok) {
        state.textContent = commentRefused ? 'uploaded without the comment (' + commentRefused + ')' : 'uploaded';
        state.className = 'state ok';
        line.classList.add('uploaded');
        if (commentRefused) {
          line.classList.add('without-comment');
          withoutComment += 1;
        }
      } else {
        state.textContent = result.text;
        state.className = 'state error';
        line.classList.add('refused');
        failures += 1;
      }
    }
    const uploaded = lines.length - failures;
    this.context.showMessage(uploaded + ' of ' + lines.length + ' file(s) uploaded.'
      + (withoutComment > 0 ? ' ' + withoutComment + ' of them without the comment.' : ''), failures > 0);
  }
}

export function renderInbox(context, spaceId, inboxId, token) {
  return new InboxScreen(context, spaceId, inboxId, token).load();
}
