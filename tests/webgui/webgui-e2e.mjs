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


import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  LauncherProcess, harness, launchBrowser, problemCheck, rowOf, sourceRoot, viewport, watchPage,
} from './harness.mjs';

const distFolder = path.join(sourceRoot, 'resources', 'webgui', 'dist');

const user = 'webgui';
const email = 'webgui@example.org';
const password = 'Webgui-Password-1';
const fileName = 'webgui-report.txt';
// Generous deadlines for a loaded two-core machine; the run as a whole stays
// far below them when nothing hangs.
const startDeadlineMs = 90000;
const stepDeadlineMs = 60000;

const { log, waitUntil, request, screenshot, runScript } = harness({
  tag: 'webgui', script: 'webgui-e2e.mjs', stepDeadlineMs,
});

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
class Sandbox extends LauncherProcess {
  constructor(build, folder) {
    const home = path.join(folder, 'user');
    const runtime = path.join(folder, 'run');
    fs.mkdirSync(home, { recursive: true });
    // A runtime folder with other rights is ignored for a shared one.
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    fs.chmodSync(runtime, 0o700);
    super(['--build', build, '--folder', path.join(folder, 'sandbox'), '--user', user, '--email', email],
      { HOME: home, XDG_RUNTIME_DIR: runtime });
    this.child.stdin.end(password + '\n');
  }

  stop() {
    return this.terminate();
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
    sandbox.failIfEnded();
    const named = /^SANDBOX ports api (\d+) websocket (\d+)$/m.exec(sandbox.output);
    return named && { apiPort: Number(named[1]), socketPort: Number(named[2]) };
  }, null, startDeadlineMs);
  const origin = 'http://127.0.0.1:' + apiPort;
  log('sandbox started; API ' + origin + ', web socket port ' + socketPort);

  await waitUntil('the agent\'s API', async () => {
    sandbox.failIfEnded();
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

  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();

  // Anything that goes wrong in the application's page fails the run.
  const problems = [];
  cleanups.problems = problems;
  cleanups.page = page;
  watchPage(page, origin, problems);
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
  const checkProblems = problemCheck(problems);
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

runScript(run);
