// Calls of the agent's JSON API. Every call goes to the page's own origin;
// each is a POST with a JSON body, which the functions that change something
// require and the others accept.

export class ApiError extends Error {
  constructor(message, status, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Error 50: the call needs a valid session, and there is none (it lapsed,
// or the user logged out in another tab).
const missingSession = 50;

// Called when a reply says that the session is gone.
let unauthorised = () => {};

export function onUnauthorised(handler) {
  unauthorised = handler;
}

export async function call(name, parameters) {
  let response;
  try {
    response = await fetch('/api/' + encodeURIComponent(name), {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(parameters || {}),
    });
  } catch (error) {
    throw new ApiError('The agent cannot be reached.', 0, 0);
  }
  const text = await response.text();
  let reply = null;
  if (text) {
    try {
      reply = JSON.parse(text);
    } catch (error) {
      reply = null;
    }
  }
  const failed = reply && typeof reply === 'object' && !Array.isArray(reply)
    && reply.result === false && 'error' in reply;
  if (!response.ok || failed) {
    const message = reply && reply.error_message ? String(reply.error_message)
      : 'The request failed (HTTP ' + response.status + ').';
    if ((response.status === 401 || (reply && reply.error === missingSession)) && name !== 'login') {
      unauthorised();
    }
    throw new ApiError(message, response.status, reply ? reply.error : 0);
  }
  return reply;
}

// A list inside a reply: the reply itself, or the first array among its
// values ("files", "versions", ...).
export function listOf(reply, ...keys) {
  if (Array.isArray(reply)) {
    return reply;
  }
  if (reply && typeof reply === 'object') {
    for (const key of keys) {
      if (Array.isArray(reply[key])) {
        return reply[key];
      }
    }
  }
  return [];
}

// The raw endpoint that sends a file's content.
export function downloadUrl(spaceId, path) {
  const parts = path.split('/').filter((part) => part !== '').map(encodeURIComponent);
  return '/files/' + encodeURIComponent(spaceId) + '/' + parts.join('/');
}
