// End-to-end run of the web GUI in Debian's headless Chromium, driven by
// playwright-core (which downloads no browser of its own).
//
//   node tests/webgui/webgui-e2e.mjs --build <build folder> --folder <scratch folder> --shots <folder>
//
// It starts the agent with the loopback doubles through the sandbox launcher
// (tests/sandbox/sandbox.py), uses the GUI as a person would (log in, create
// a Space, find a written file, its versions, the trash, the activities, a
// setting, log out), tries the API from a page of another origin, and checks
// a screenshot of every screen. Every process it started is stopped again,
// also when a step fails. Exit code 0 when every step passed.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '..', '..');
const launcher = path.join(sourceRoot, 'tests', 'sandbox', 'sandbox.py');
const distFolder = path.join(sourceRoot, 'resources', 'webgui', 'dist');

const user = 'webgui';
const email = 'webgui@example.org';
const password = 'Webgui-Password-1';
const fileName = 'webgui-report.txt';
const viewport = { width: 1280, height: 800 };
// Generous deadlines for a loaded two-core machine; the run as a whole stays
// far below them when nothing hangs.
const startDeadlineMs = 90000;
const stepDeadlineMs = 60000;

function options() {
  const result = {};
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i += 2) {
    if (!args[i].startsWith('--') || i + 1 >= args.length) {
      throw new Error('usage: webgui-e2e.mjs --build <folder> --folder <folder> --shots <folder>');
    }
    result[args[i].slice(2)] = args[i + 1];
  }
  for (const name of ['build', 'folder', 'shots']) {
    if (!result[name]) {
      throw new Error('missing option --' + name);
    }
  }
  return result;
}

function log(text) {
  process.stdout.write('webgui: ' + text + '\n');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `probe` returns a true value; `between` runs after each miss
// (a reload of the screen, for instance).
async function waitUntil(what, probe, between, deadlineMs = stepDeadlineMs) {
  const end = Date.now() + deadlineMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) {
        return last;
      }
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    }
    await sleep(500);
    if (between) {
      await between();
    }
  }
}

// A plain HTTP request from this script (no browser): status, headers, body.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request(url, { method, headers }, (incoming) => {
      const chunks = [];
      incoming.on('data', (chunk) => chunks.push(chunk));
      incoming.on('end', () => resolve({
        status: incoming.statusCode, headers: incoming.headers, body: Buffer.concat(chunks),
      }));
    });
    outgoing.on('error', reject);
    outgoing.setTimeout(30000, () => outgoing.destroy(new Error('request timed out')));
    outgoing.end(body);
  });
}

// The raw reply of a web socket handshake: its status line and headers.
function socketHandshake(port, origin, cookie) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    socket.setTimeout(30000, () => socket.destroy(new Error('handshake timed out')));
    socket.on('connect', () => socket.write(
      'GET / HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
      + 'Origin: ' + origin + '\r\n' + (cookie ? 'Cookie: ' + cookie + '\r\n' : '') + '\r\n'));
    socket.on('data', (data) => {
      reply += data.toString('latin1');
      if (reply.includes('\r\n\r\n')) {
        socket.destroy();
        resolve(reply.slice(0, reply.indexOf('\r\n\r\n')));
      }
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(reply));
  });
}

// The sandbox launcher: both doubles, the account and the agent.
class Sandbox {
  constructor(build, folder) {
    this.output = '';
    this.exited = null;
    const home = path.join(folder, 'user');
    const runtime = path.join(folder, 'run');
    fs.mkdirSync(home, { recursive: true });
    // A runtime folder with other rights is ignored for a shared one.
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    fs.chmodSync(runtime, 0o700);
    this.child = spawn('/usr/bin/python3', [
      '-B', launcher, '--build', build, '--folder', path.join(folder, 'sandbox'), '--user', user, '--email', email,
    ], {
      env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, LANG: 'C.UTF-8' },
      stdio: ['pipe', 'pipe', 'pipe'],
      // Its own process group, so that a launcher that does not stop in
      // time can be ended together with the doubles it started.
      detached: true,
    });
    this.child.stdout.on('data', (data) => { this.output += data.toString(); });
    this.child.stderr.on('data', (data) => { this.output += data.toString(); });
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
    this.child.stdin.end(password + '\n');
  }

  async stop() {
    if (this.exited) {
      return this.exited;
    }
    this.child.kill('SIGTERM');
    const timer = sleep(60000).then(() => null);
    const result = await Promise.race([this.exit, timer]);
    if (result) {
      return result;
    }
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (error) {
      // Already gone.
    }
    return this.exit;
  }
}

// A page of another origin on the same site (another loopback port), which
// tries the API with the user's cookie and opens the API's web socket.
function startForeignSite(apiPort, socketPort) {
  const page = '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Other origin</title>'
    + '<script src="/probe.js"></script></head><body><h1>Another origin</h1></body></html>';
  const probe = `
    window.probe = (async () => {
      const result = {};
      try {
        const reply = await fetch('http://127.0.0.1:${apiPort}/api/getSpaces', {
          method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        result.fetch = 'answered ' + reply.status;
      } catch (error) {
        result.fetch = 'failed: ' + error.name;
      }
      result.socket = await new Promise((resolve) => {
        const socket = new WebSocket('ws://127.0.0.1:${socketPort}/');
        let opened = false;
        socket.onopen = () => { opened = true; socket.close(); };
        socket.onclose = (event) => resolve(opened ? 'opened' : 'refused ' + event.code);
      });
      return result;
    })();`;
  const server = http.createServer((incoming, outgoing) => {
    if (incoming.url === '/probe.js') {
      outgoing.writeHead(200, { 'Content-Type': 'text/javascript' });
      outgoing.end(probe);
    } else if (incoming.url === '/') {
      outgoing.writeHead(200, { 'Content-Type': 'text/html' });
      outgoing.end(page);
    } else {
      outgoing.writeHead(404);
      outgoing.end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The screenshot of a screen, saved and checked: decoded in the page through
// a canvas, of the viewport's size, and not blank.
async function screenshot(page, shots, name) {
  const file = path.join(shots, name + '.png');
  const png = await page.screenshot({ path: file });
  const facts = await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length && colours.size <= 64; i += 4) {
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    }
    return { width: bitmap.width, height: bitmap.height, colours: colours.size };
  }, png.toString('base64'));
  if (facts.width !== viewport.width || facts.height !== viewport.height) {
    throw new Error(name + ': screenshot of ' + facts.width + 'x' + facts.height + ', not of the viewport');
  }
  if (facts.colours <= 8) {
    throw new Error(name + ': screenshot looks blank (' + facts.colours + ' colours)');
  }
  log('screenshot ' + file + ' (' + facts.colours + '+ colours)');
  return file;
}

// The table row of the main view whose first cell is `name`.
function rowOf(page, name) {
  return page.locator('main tbody tr').filter({ has: page.locator('td:first-child', { hasText: name }) });
}

async function run(opts, cleanups) {
  fs.mkdirSync(opts.shots, { recursive: true });
  // The launcher chooses the agent's ports once its doubles are up and
  // names them: a port picked here and let go could meanwhile be bound by
  // a double.
  log('starting the sandbox');
  const sandbox = new Sandbox(opts.build, opts.folder);
  cleanups.push(async () => {
    const result = await sandbox.stop();
    log('sandbox stopped (' + JSON.stringify(result) + ')');
  });
  cleanups.sandbox = sandbox;
  const { apiPort, socketPort } = await waitUntil('the sandbox\'s ports', async () => {
    if (sandbox.exited) {
      throw new Error('the sandbox ended early: ' + JSON.stringify(sandbox.exited));
    }
    const named = /^SANDBOX ports api (\d+) websocket (\d+)$/m.exec(sandbox.output);
    return named && { apiPort: Number(named[1]), socketPort: Number(named[2]) };
  }, null, startDeadlineMs);
  const origin = 'http://127.0.0.1:' + apiPort;
  log('sandbox started; API ' + origin + ', web socket port ' + socketPort);

  await waitUntil('the agent\'s API', async () => {
    if (sandbox.exited) {
      throw new Error('the sandbox ended early: ' + JSON.stringify(sandbox.exited));
    }
    const reply = await request(origin + '/api/getLoginInformation').catch(() => null);
    return reply && reply.status === 200;
  }, null, startDeadlineMs);

  // The agent serves the application of this source tree, with its policy.
  const startPage = await request(origin + '/');
  if (!startPage.body.equals(fs.readFileSync(path.join(distFolder, 'index.html')))) {
    throw new Error('GET / does not answer the index.html of resources/webgui/dist');
  }
  const policy = "default-src 'self'; connect-src 'self' ws://127.0.0.1:" + socketPort
    + ' wss://127.0.0.1:' + socketPort + "; frame-ancestors 'none'";
  if (startPage.headers['content-security-policy'] !== policy
      || startPage.headers['x-content-type-options'] !== 'nosniff') {
    throw new Error('unexpected security headers: ' + JSON.stringify(startPage.headers));
  }

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();

  // Anything that goes wrong in the application's page fails the run.
  const problems = [];
  cleanups.problems = problems;
  cleanups.page = page;
  page.on('console', (message) => {
    if (message.type() === 'error') {
      problems.push('console error: ' + message.text());
    }
  });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  page.on('requestfailed', (req) => {
    problems.push('request failed: ' + req.method() + ' ' + req.url() + ' ' + (req.failure() || {}).errorText);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) {
      problems.push('request answered ' + response.status() + ': ' + response.request().method() + ' ' + response.url());
    }
  });
  page.on('request', (req) => {
    if (new URL(req.url()).origin !== origin) {
      problems.push('request to another origin: ' + req.url());
    }
  });
  // The live refresh: the page's web socket and the news it received.
  const live = { sockets: 0, frames: 0 };
  page.on('websocket', (socket) => {
    live.sockets += 1;
    if (socket.url() !== 'ws://127.0.0.1:' + socketPort + '/') {
      problems.push('web socket to an unexpected address: ' + socket.url());
    }
    socket.on('framereceived', () => { live.frames += 1; });
    socket.on('socketerror', (error) => problems.push('web socket error: ' + error));
  });
  const checkProblems = (step) => {
    if (problems.length > 0) {
      throw new Error('after ' + step + ':\n  ' + problems.join('\n  '));
    }
  };
  const main = page.locator('main');
  const shots = [];

  // Log in through the form, with the keyboard.
  await page.goto(origin + '/');
  await page.getByLabel('User name', { exact: true }).waitFor();
  shots.push(await screenshot(page, opts.shots, '01-login'));
  await page.getByLabel('User name', { exact: true }).fill(user);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Password', { exact: true }).press('Enter');
  await main.getByRole('heading', { name: 'Spaces' }).waitFor({ timeout: stepDeadlineMs });
  await rowOf(page, 'Sandbox').waitFor({ timeout: stepDeadlineMs });
  const cookies = await context.cookies(origin);
  const session = cookies.find((cookie) => cookie.name === 'SessionID');
  if (!session || !session.httpOnly || session.sameSite !== 'Strict') {
    throw new Error('no HttpOnly, SameSite=Strict session cookie: ' + JSON.stringify(cookies));
  }
  checkProblems('logging in');
  log('logged in');

  // Create the Space "Team" on the server that getServers lists.
  const serverOptions = await page.locator('#space-server option').allTextContents();
  if (serverOptions.length === 0) {
    throw new Error('the form offers no storage server');
  }
  await page.getByLabel('Name', { exact: true }).fill('Team');
  await page.getByRole('button', { name: 'Create Space' }).click();
  await rowOf(page, 'Team').waitFor({ timeout: stepDeadlineMs });
  await page.getByText('The Space "Team" was created.').waitFor();
  shots.push(await screenshot(page, opts.shots, '02-spaces'));
  checkProblems('creating a Space');
  log('created the Space "Team" on ' + serverOptions.join(', '));

  // Write a file into the Space's folder; the file list shows it.
  const spaces = await page.evaluate(async () => {
    const reply = await fetch('/api/getSpaces', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    return reply.json();
  });
  const team = (Array.isArray(spaces) ? spaces : spaces.spaces || []).find((space) => space.name === 'Team');
  if (!team || !team.spaceRoot) {
    throw new Error('getSpaces names no folder of "Team": ' + JSON.stringify(spaces));
  }
  fs.writeFileSync(path.join(team.spaceRoot, fileName), 'A report written by the web GUI test.\n');
  await rowOf(page, 'Team').getByRole('link', { name: 'Team' }).click();
  await main.getByRole('heading', { name: 'Team' }).waitFor();
  const fileRow = rowOf(page, fileName);
  await waitUntil('the written file in the list', () => fileRow.isVisible(),
    () => page.locator('.crumbs a').first().click());
  shots.push(await screenshot(page, opts.shots, '03-files'));
  const download = await request(origin + '/files/' + team.id + '/' + fileName, {
    headers: { Cookie: 'SessionID=' + session.value },
  });
  if (download.status !== 200 || download.body.toString() !== 'A report written by the web GUI test.\n') {
    throw new Error('the download link gives ' + download.status + ': ' + download.body.toString().slice(0, 200));
  }
  checkProblems('finding the written file');
  log('the file list shows ' + fileName);

  // Its versions.
  await fileRow.getByRole('link', { name: 'Versions' }).click();
  await main.getByRole('heading', { name: 'Versions of ' + fileName }).waitFor();
  await page.locator('main tbody tr').first().waitFor();
  shots.push(await screenshot(page, opts.shots, '04-versions'));
  checkProblems('opening the versions');
  await page.getByRole('link', { name: 'Back to the files' }).click();

  // To the trash and back. A record changes only once the Space has read its
  // own change back from the server, so each view is reloaded until then.
  await fileRow.getByRole('button', { name: 'Move to trash' }).click();
  await page.getByText('"' + fileName + '" was moved to the trash.').waitFor();
  await page.getByRole('link', { name: 'Trash' }).click();
  await main.getByRole('heading', { name: 'Trash of Team' }).waitFor();
  const trashRow = rowOf(page, fileName);
  await waitUntil('the file in the trash', () => trashRow.isVisible(),
    async () => {
      await page.getByRole('link', { name: 'Back to the files' }).click();
      await page.getByRole('link', { name: 'Trash' }).click();
    });
  shots.push(await screenshot(page, opts.shots, '05-trash'));
  await trashRow.getByRole('button', { name: 'Restore' }).click();
  await page.getByText('"' + fileName + '" was restored.').waitFor();
  await page.getByRole('link', { name: 'Back to the files' }).click();
  await waitUntil('the restored file in the list', () => fileRow.isVisible(),
    () => page.locator('.crumbs a').first().click());
  checkProblems('the trash');
  log('moved the file to the trash and restored it');

  // The activities name the added file.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Activities' }).click();
  await main.getByRole('heading', { name: 'Activities' }).waitFor();
  const addedText = user + ' added 1 file(s).';
  const added = main.locator('.activity-message', { hasText: addedText }).first();
  await waitUntil('the activity of the added file', () => added.isVisible(),
    () => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Activities' }).click());
    const addedItem = main.locator('li.activity')
    .filter({ has: page.locator('.activity-message', { hasText: addedText }) }).first();
  await addedItem.getByRole('button', { name: 'Details' }).click();
  const detail = addedItem.locator('ul.details li').first();
  await detail.waitFor();
  log('its details: ' + (await addedItem.locator('ul.details').textContent()));
  shots.push(await screenshot(page, opts.shots, '06-activities'));
  checkProblems('the activities');
  if (live.sockets === 0 || live.frames === 0) {
    throw new Error('the page got no news through its web socket: ' + JSON.stringify(live));
  }
  log('the web socket brought ' + live.frames + ' messages');
  log('the activities show "' + addedText + '"');

  // A setting changed and kept over a reload.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await main.getByRole('heading', { name: 'Settings' }).waitFor();
  const settingKey = 'autostart-delay';
  await page.getByLabel('Setting', { exact: true }).selectOption(settingKey);
  const newValue = (await page.getByLabel('Value', { exact: true }).inputValue()) === '5' ? '7' : '5';
  await page.getByLabel('Value', { exact: true }).fill(newValue);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('The setting "' + settingKey + '" was saved.').waitFor();
  await page.reload();
  const valueCell = page.locator('tr[data-key="' + settingKey + '"] td.value');
  await valueCell.waitFor();
  if ((await valueCell.textContent()) !== newValue) {
    throw new Error('the setting ' + settingKey + ' shows "' + (await valueCell.textContent()) + '" after a reload');
  }
  await valueCell.scrollIntoViewIfNeeded();
  shots.push(await screenshot(page, opts.shots, '07-settings'));
  checkProblems('changing a setting');
  log('changed ' + settingKey + ' to ' + newValue);

  // A page of another origin on the same site, with the user logged in:
  // its API call and its web socket are refused.
  const foreign = await startForeignSite(apiPort, socketPort);
  cleanups.push(() => new Promise((resolve) => foreign.close(resolve)));
  const foreignOrigin = 'http://127.0.0.1:' + foreign.address().port;
  const other = await context.newPage();
  await other.goto(foreignOrigin + '/');
  const probe = await other.evaluate(() => window.probe);
  await other.close();
  if (!probe.fetch.startsWith('failed') || !probe.socket.startsWith('refused')) {
    throw new Error('the other origin got through: ' + JSON.stringify(probe));
  }
  const preflight = await request(origin + '/api/getSpaces', {
    method: 'OPTIONS',
    headers: {
      Origin: foreignOrigin, 'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type', 'Sec-Fetch-Site': 'same-site',
    },
  });
  if (preflight.status !== 403 || !preflight.body.toString().includes('Cross-origin request refused')) {
    throw new Error('the preflight was answered ' + preflight.status + ': ' + preflight.body.toString());
  }
  const handshake = await socketHandshake(socketPort, foreignOrigin, 'SessionID=' + session.value);
  if (!/^HTTP\/1\.1 403/.test(handshake)) {
    throw new Error('the web socket handshake from another origin was answered: ' + handshake.split('\r\n')[0]);
  }
  checkProblems('the other origin\'s attempts');
  log('the other origin was refused: ' + JSON.stringify(probe));

  // Log out: the form comes back and the session is gone.
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByLabel('Password', { exact: true }).waitFor();
  await page.getByText('You are logged out.').waitFor();
  shots.push(await screenshot(page, opts.shots, '08-logged-out'));
  const after = await request(origin + '/api/getSpaces', { headers: { Cookie: 'SessionID=' + session.value } });
  const afterReply = JSON.parse(after.body.toString() || '{}');
  if (after.status === 200 || afterReply.error !== 50) {
    throw new Error('the ended session still answers getSpaces: ' + after.status + ' ' + after.body.toString());
  }
  checkProblems('logging out');
  log('logged out');
  return shots;
}

async function main() {
  let opts;
  try {
    opts = options();
  } catch (error) {
    log(error.message);
    process.exit(2);
  }
  const cleanups = [];
  let failed = false;
  const stopAll = async () => {
    for (const cleanup of cleanups.splice(0).reverse()) {
      try {
        await cleanup();
      } catch (error) {
        log('cleanup: ' + error.message);
      }
    }
  };
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.once(signal, async () => {
      log('stopped by ' + signal);
      await stopAll();
      process.exit(1);
    });
  }
  // An error outside the steps (in an event handler) still stops everything.
  process.once('uncaughtException', async (error) => {
    log('FAILED: ' + (error && error.stack ? error.stack : error));
    await stopAll();
    process.exit(1);
  });
  const started = Date.now();
  try {
    const shots = await run(opts, cleanups);
    log('screenshots: ' + shots.join(' '));
  } catch (error) {
    failed = true;
    log('FAILED: ' + (error && error.stack ? error.stack : error));
    if (cleanups.problems && cleanups.problems.length > 0) {
      log('problems seen in the page:\n  ' + cleanups.problems.join('\n  '));
    }
    if (cleanups.page) {
      const shown = await cleanups.page.locator('body').innerText({ timeout: 5000 }).catch(() => '');
      log('the page showed:\n' + shown);
    }
    if (cleanups.page && opts.shots) {
      await cleanups.page.screenshot({ path: path.join(opts.shots, 'failure.png') }).catch(() => {});
      log('screenshot of the failure: ' + path.join(opts.shots, 'failure.png'));
    }
    if (cleanups.sandbox) {
      log('sandbox output:\n' + cleanups.sandbox.output.split('\n').slice(-80).join('\n'));
    }
  }
  await stopAll();
  log((failed ? 'failed' : 'passed') + ' after ' + Math.round((Date.now() - started) / 1000) + ' s');
  process.exit(failed ? 1 : 0);
}

main();
