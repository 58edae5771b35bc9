// End-to-end run of a folder inbox's public page in Debian's headless
// Chromium, driven by playwright-core (which downloads no browser of its own).
//
//   node tests/webgui/webgui-inbox-e2e.mjs --build <build folder> --folder <scratch folder> --shots <folder>
//
// The sandbox launcher (tests/sandbox/sandbox.py) starts the loopback doubles
// and two agents: "member", whose user owns a Space, and "inbox", whose user
// is the settings' inbox user and serves the inbox pages. The member creates
// an inbox with a password on a folder through the API (which invites the
// inbox user into the Space; the inbox user's agent joins by itself). A
// browser context without the member's cookies opens the inbox's address,
// is refused with a wrong password, opens the inbox with the right one and
// uploads two files, of which the one above the inbox's file size is refused
// with the endpoint's text; no quota was set at the double for these. Once
// the visit has used up its comment numbers (100), the next file goes
// without the comment and its line says so. The member's file list then
// shows the accepted file. The two other inbox addresses open the same
// screen; an unknown inbox and the inbox once the member deleted it show the
// function's own texts.
// Every screen's screenshot is checked; every process it started is
// stopped again, also when a step fails. Exit code 0 when every step passed.

import fs from 'node:fs';
import path from 'node:path';
import {
  LauncherProcess, harness, launchBrowser, problemCheck, rowOf, viewport, watchPage,
} from './harness.mjs';

const member = 'member';
const inboxUser = 'inbox';
const passwords = { [member]: 'Member-Sandbox-Pw-7', [inboxUser]: 'Inbox-Sandbox-Pw-7' };
const inboxPassword = 'Drop-Box-Secret-3';
const description = 'Send us your quarterly reports here.';
const maxFileSize = 64 * 1024;
const folderName = 'Drop';
const acceptedName = 'accepted-report.txt';
const acceptedText = 'A report sent through the inbox page.\n';
const refusedName = 'too-large.bin';
const comment = 'From the e2e visitor';
// The comment numbers one inbox visit gets from the agent.
const commentNumbers = 100;
const lastWithComment = 'last-with-comment.txt';
const firstWithout = 'first-without-comment.txt';
// Generous deadlines for a loaded two-core machine. The inbox user's agent
// learns of its invitation at its next registration-server poll, and a file
// crosses to the member's agent within about a minute (the multi-Space log
// poll); the run stays far below these when nothing hangs.
const startDeadlineMs = 120000;
const stepDeadlineMs = 60000;
const crossDeadlineMs = 360000;

const { log, waitUntil, request, screenshot, runScript } = harness({
  tag: 'webguiinbox', script: 'webgui-inbox-e2e.mjs', pollMs: 1000, requestTimeoutMs: 120000, stepDeadlineMs,
});

// The member's side of the JSON API, with the session cookie of its login.
class ApiClient {
  constructor(origin) {
    this.origin = origin;
    this.cookie = '';
  }

  async call(name, parameters) {
    const reply = await request(this.origin + '/api/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: JSON.stringify(parameters || {}),
    });
    const text = reply.body.toString();
    let value = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch (error) {
      value = null;
    }
    const failed = reply.status !== 200 || (value && typeof value === 'object' && value.result === false);
    return { status: reply.status, value, failed, headers: reply.headers, text };
  }

  async mustCall(name, parameters) {
    const reply = await this.call(name, parameters);
    if (reply.failed) {
      throw new Error(name + ' answered ' + reply.status + ': ' + reply.text.slice(0, 500));
    }
    return reply.value;
  }

  async login(user, password) {
    const reply = await this.call('login', { username: user, password });
    if (reply.failed) {
      throw new Error('login of ' + user + ' answered ' + reply.status + ': ' + reply.text);
    }
    const cookies = [].concat(reply.headers['set-cookie'] || []);
    const session = cookies.map((line) => line.split(';')[0]).find((pair) => pair.startsWith('SessionID='));
    if (!session) {
      throw new Error('login of ' + user + ' set no session cookie: ' + JSON.stringify(cookies));
    }
    this.cookie = session;
  }
}

function listOf(value, key) {
  if (Array.isArray(value)) {
    return value;
  }
  return value && Array.isArray(value[key]) ? value[key] : [];
}

// The launcher in its multi-agent mode, steered through standard input.
class Sandbox extends LauncherProcess {
  constructor(build, folder) {
    super([
      '--build', build, '--folder', path.join(folder, 'sandbox'),
      '--agent', member, '--agent', inboxUser, '--inbox-user', inboxUser,
      // The shortest registration-server poll the agents allow: the
      // invitation of the inbox user arrives within it.
      '--poll-interval', '20',
    ], {});
    // Filled by onLine, which the output reaches only after this constructor.
    this.agents = {};
    this.hostPort = 0;
    this.child.stdin.on('error', () => {});
    // The passwords of the accounts, in the order of the --agent options.
    this.child.stdin.write(passwords[member] + '\n' + passwords[inboxUser] + '\n');
  }

  onLine(line) {
    const agent = /^AGENT (\S+) (\d+) (\S+)$/.exec(line);
    if (agent) {
      this.agents[agent[1]] = { pid: Number(agent[2]), url: agent[3].replace(/\/$/, '') };
    }
    const doubles = /^SANDBOX regserver (\d+) hostserver (\d+)$/.exec(line);
    if (doubles) {
      this.hostPort = Number(doubles[2]);
    }
  }

  agentLogTail(name, lines) {
    try {
      const text = fs.readFileSync(path.join(this.folder, 'sandbox', 'agents', name, 'agent.log'), 'utf8');
      return text.split('\n').slice(-lines).join('\n');
    } catch (error) {
      return '(no log: ' + error.message + ')';
    }
  }

  async stop() {
    if (this.exited) {
      return this.exited;
    }
    // "quit" and the end of standard input: every agent, then the doubles.
    this.child.stdin.end('quit\n');
    return (await this.exitWithin(150000)) || this.terminate();
  }
}

// The member's Space with a folder that has an inbox; answers the Space's
// ID and the inbox's view.
async function memberMakesAnInbox(api, hostPort) {
  const servers = listOf(await api.mustCall('getServers'), 'servers');
  const server = servers.find((item) => String(item.url || '').includes(':' + hostPort + '/'));
  if (!server) {
    throw new Error('getServers names no server of the Host Server double: ' + JSON.stringify(servers));
  }
  const created = await api.mustCall('createSpace', { spaceName: 'Team', serverId: server.id });
  const spaceId = Number(created.spaceId);
  await waitUntil('the member\'s Space to be active', async () => {
    const spaces = listOf(await api.mustCall('getSpaces'), 'spaces');
    const team = spaces.find((space) => Number(space.id) === spaceId);
    return team && team.status === 'active';
  }, null, stepDeadlineMs * 2);
  log('the member created the Space "Team" (' + spaceId + ')');

  // Nothing is set through the double's control route: the visitor's
  // uploads go through with the quota the server reports by itself, or
  // before the inbox user's agent has read any.

  await api.mustCall('createFolder', { spaceId, filePath: '/' + folderName });
  const folder = await waitUntil('the folder in the member\'s list', async () => {
    const content = listOf(await api.mustCall('getFullFolderContent', { spaceId, filePath: '/', trashed: false }),
      'files');
    return content.find((entry) => entry.name === folderName && entry.isDir);
  });

  const parameters = { folderId: folder.id, password: inboxPassword, description, maxFileSize };
  let reply = await api.call('createInbox', parameters);
  if (reply.value && reply.value.error === 70) {
    // The feature question the GUI would ask: the member says yes.
    await api.mustCall('setFeatureChoice', {
      featureId: reply.value.featureId, spaceId: reply.value.featureSpaceId, useNewFeature: true,
    });
    reply = await api.call('createInbox', parameters);
  }
  if (reply.failed || !reply.value.inbox) {
    throw new Error('createInbox answered ' + reply.status + ': ' + reply.text);
  }
  const inbox = reply.value.inbox;
  if (!inbox.hasPassword || inbox.description !== description || !/\/inbox\/[^/]+\/[^/]+$/.test(inbox.url)) {
    throw new Error('unexpected inbox: ' + JSON.stringify(inbox));
  }
  log('the member created an inbox on /' + folderName + ': ' + inbox.url);
  return { spaceId, inbox };
}

async function run(opts, cleanups) {
  fs.mkdirSync(opts.shots, { recursive: true });
  log('starting the sandbox');
  const sandbox = new Sandbox(opts.build, opts.folder);
  sandbox.folder = opts.folder;
  cleanups.push(async () => {
    const result = await sandbox.stop();
    log('sandbox stopped (' + JSON.stringify(result) + ')');
  });
  cleanups.sandbox = sandbox;

  await waitUntil('the sandbox\'s agents', () => {
    sandbox.failIfEnded();
    return sandbox.agents[member] && sandbox.agents[inboxUser] && sandbox.hostPort;
  }, null, startDeadlineMs * 2);
  const memberOrigin = sandbox.agents[member].url;
  const inboxOrigin = sandbox.agents[inboxUser].url;
  log('agents: member ' + memberOrigin + ', inbox ' + inboxOrigin);

  const api = new ApiClient(memberOrigin);
  await waitUntil('the member\'s login', async () => {
    sandbox.failIfEnded();
    await api.login(member, passwords[member]);
    return true;
  }, null, startDeadlineMs);
  const { spaceId, inbox } = await memberMakesAnInbox(api, sandbox.hostPort);
  // The public address names the inbox user's agent; the path part is what
  // the visitor's page is about.
  const inboxPath = new URL(inbox.url).pathname;
  const [, spaceGlobalId, inboxGlobalId] = /^\/inbox\/([^/]+)\/([^/]+)$/.exec(inboxPath);

  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const shots = [];

  // The visitor: a context of its own, without the member's cookies (they
  // would reach the other port of the same host otherwise).
  const visitorContext = await browser.newContext({ viewport });
  const visitor = await visitorContext.newPage();
  const problems = [];
  cleanups.problems = problems;
  cleanups.page = visitor;
  let passwordGiven = false;
  let wrongPasswordSent = false;
  let refusedUploadSent = false;
  let commentsUsedUp = false;
  watchPage(visitor, inboxOrigin, problems, (pathname) => {
    // Before the password: the inbox wants its session (error 50).
    if (pathname === '/api/getInboxInfo' && !passwordGiven) {
      return true;
    }
    if (pathname === '/api/loginToInbox' && wrongPasswordSent) {
      return true;
    }
    if (commentsUsedUp && pathname === '/api/setInboxComment') {
      return true;
    }
    return refusedUploadSent && pathname.startsWith('/inboxUpload/') && pathname.endsWith('/' + refusedName);
  });
  const checkProblems = problemCheck(problems);
  const main = visitor.locator('main');

  // The inbox user's agent learns of the inbox with the Space it joins: until
  // then the page says so and looks again by itself.
  await visitor.goto(inboxOrigin + inboxPath);
  const passwordField = visitor.getByLabel('Password', { exact: true });
  await passwordField.waitFor({ timeout: crossDeadlineMs });
  if (await visitor.locator('#nav').isVisible()) {
    throw new Error('the visitor\'s screen shows the owner\'s navigation');
  }
  shots.push(await screenshot(visitor, opts.shots, '01-inbox-password'));
  checkProblems('opening the inbox address');
  log('the inbox address asks for the password');

  // A wrong password: the function's own text.
  wrongPasswordSent = true;
  await passwordField.fill('not-the-password');
  await visitor.getByRole('button', { name: 'Open the inbox' }).click();
  await visitor.locator('#message.error', { hasText: 'Wrong password' }).waitFor({ timeout: stepDeadlineMs });
  shots.push(await screenshot(visitor, opts.shots, '02-inbox-wrong-password'));
  checkProblems('a wrong password');
  log('a wrong password shows "Wrong password"');

  // The right one: the description and the limits.
  await passwordField.fill(inboxPassword);
  await passwordField.press('Enter');
  passwordGiven = true;
  await main.locator('.description', { hasText: description }).waitFor({ timeout: stepDeadlineMs });
  const limits = await main.locator('dl.limits').innerText();
  if (!limits.includes('Largest file') || !limits.includes('64.0 KB') || !limits.includes('no end date')) {
    throw new Error('the limits read: ' + limits);
  }
  const cookies = await visitorContext.cookies();
  if (cookies.some((cookie) => cookie.name === 'SessionID')
      || !cookies.some((cookie) => cookie.name === 'InboxSessionID')) {
    throw new Error('the visitor\'s cookies: ' + JSON.stringify(cookies.map((cookie) => cookie.name)));
  }
  if (await visitor.locator('#nav').isVisible()) {
    throw new Error('the visitor\'s screen shows the owner\'s navigation');
  }
  shots.push(await screenshot(visitor, opts.shots, '03-inbox-open'));
  checkProblems('the right password');
  log('the right password shows the description and the limits: ' + limits.replace(/\s+/g, ' '));

  // Two files: one that fits, one above the inbox's file size.
  // Chooses the files on the page and uploads them; answers the text each
  // file's line ends with (uploaded or refused, and why).
  const uploadThroughThePage = async (files) => {
    await visitor.getByLabel('Files', { exact: true }).setInputFiles(files);
    await visitor.getByRole('button', { name: 'Upload' }).click();
    await waitUntil('the end of the uploads of ' + files.map((file) => file.name).join(', '),
      async () => (await main.locator('ul.progress li .state.ok, ul.progress li .state.error').count())
        === files.length,
      null, crossDeadlineMs);
    return Promise.all(files.map((file) => main.locator('ul.progress li', { hasText: file.name })
      .locator('.state').innerText()));
  };

  refusedUploadSent = true;
  await visitor.getByLabel('Comment (optional)', { exact: true }).fill(comment);
  const [acceptedState, refusedState] = await uploadThroughThePage([
    { name: acceptedName, mimeType: 'text/plain', buffer: Buffer.from(acceptedText) },
    { name: refusedName, mimeType: 'application/octet-stream', buffer: Buffer.alloc(maxFileSize + 4096, 7) },
  ]);
  if (acceptedState !== 'uploaded' || refusedState !== 'File too large') {
    throw new Error('the upload lines say "' + acceptedState + '" and "' + refusedState + '"');
  }
  await visitor.getByText('1 of 2 file(s) uploaded.').waitFor();
  // The session's list of uploads names the file with its comment.
  await main.locator('ul.uploaded li', { hasText: acceptedName }).filter({ hasText: comment })
    .waitFor({ timeout: stepDeadlineMs });
  if (await main.locator('ul.uploaded li', { hasText: refusedName }).count() !== 0) {
    throw new Error('the refused file is in the list of uploads');
  }
  shots.push(await screenshot(visitor, opts.shots, '04-inbox-uploaded'));
  checkProblems('the upload');
  log('the page uploaded ' + acceptedName + ' and shows the refusal of ' + refusedName + ': ' + refusedState);

  // The visit takes comment numbers as the page does (each upload above
  // took one, the refused one too) up to the last but one; of the next two
  // files the first gets the last number, the second goes without it.
  const taken = await visitor.evaluate(async ({ id, text, last }) => {
    let number = 0;
    for (let calls = 0; calls < last && number < last - 1; calls += 1) {
      const response = await fetch('/api/setInboxComment', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, comment: text }),
      });
      number = Number(await response.json());
    }
    return number;
  }, { id: inboxGlobalId, text: comment, last: commentNumbers });
  if (taken !== commentNumbers - 1) {
    throw new Error('setInboxComment stopped at ' + taken);
  }
  commentsUsedUp = true;
  const [lastState, withoutState] = await uploadThroughThePage([
    { name: lastWithComment, mimeType: 'text/plain', buffer: Buffer.from('The last file with the comment.\n') },
    { name: firstWithout, mimeType: 'text/plain', buffer: Buffer.from('Sent without the comment.\n') },
  ]);
  if (lastState !== 'uploaded'
      || withoutState !== 'uploaded without the comment (Invalid Parameter: \'comment\')') {
    throw new Error('the upload lines say "' + lastState + '" and "' + withoutState + '"');
  }
  await visitor.getByText('2 of 2 file(s) uploaded. 1 of them without the comment.').waitFor();
  // The session's list: the last numbered file with the comment, the next
  // one without.
  await main.locator('ul.uploaded li', { hasText: lastWithComment }).filter({ hasText: comment })
    .waitFor({ timeout: stepDeadlineMs });
  const withoutEntry = main.locator('ul.uploaded li', { hasText: firstWithout });
  await withoutEntry.waitFor({ timeout: stepDeadlineMs });
  if ((await withoutEntry.innerText()).includes(comment)) {
    throw new Error('the file sent without the comment is listed with it');
  }
  shots.push(await screenshot(visitor, opts.shots, '05-inbox-without-comment'));
  checkProblems('the uploads after the comment numbers');
  log('after ' + commentNumbers + ' comment numbers the page sent ' + firstWithout + ': '
    + withoutState);

  // The member's file list shows the accepted file once it has crossed from
  // the inbox user's agent; the refused one never arrives.
  const memberContext = await browser.newContext({ viewport });
  const memberPage = await memberContext.newPage();
  cleanups.page = memberPage;
  watchPage(memberPage, memberOrigin, problems, () => false);
  await memberPage.goto(memberOrigin + '/');
  await memberPage.getByLabel('User name', { exact: true }).fill(member);
  await memberPage.getByLabel('Password', { exact: true }).fill(passwords[member]);
  await memberPage.getByLabel('Password', { exact: true }).press('Enter');
  await memberPage.locator('main').getByRole('heading', { name: 'Spaces' }).waitFor({ timeout: stepDeadlineMs });
  await memberPage.goto(memberOrigin + '/space/' + spaceId + '/' + folderName);
  await memberPage.locator('main').getByRole('heading', { name: 'Team' }).waitFor({ timeout: stepDeadlineMs });
  await waitUntil('the uploaded file in the member\'s list', () => rowOf(memberPage, acceptedName).isVisible(),
    () => memberPage.locator('.crumbs a').last().click(), crossDeadlineMs);
  if (await rowOf(memberPage, refusedName).count() !== 0) {
    throw new Error('the refused file is in the member\'s folder');
  }
  shots.push(await screenshot(memberPage, opts.shots, '06-member-folder'));
  checkProblems('the member\'s file list');
  log('the member\'s folder /' + folderName + ' shows ' + acceptedName);

  // The other addresses the delivery sends to the application open the same
  // screen; an inbox that does not exist and one the member deleted show
  // the function's own texts.
  cleanups.page = visitor;
  await visitor.goto(inboxOrigin + '/inbox-login/' + spaceGlobalId + '/' + inboxGlobalId);
  await main.locator('.description', { hasText: description }).waitFor({ timeout: stepDeadlineMs });
  await visitor.goto(inboxOrigin + '/inbox-data/' + spaceGlobalId + '/' + inboxGlobalId);
  await main.locator('.description', { hasText: description }).waitFor({ timeout: stepDeadlineMs });
  passwordGiven = false;
  await visitor.goto(inboxOrigin + '/inbox/' + spaceGlobalId + '/NOSUCHINBOX');
  // Once the inbox user's agent has no event of the Space left to apply.
  await main.locator('p.error', { hasText: 'Inbox not found' }).waitFor({ timeout: crossDeadlineMs });
  checkProblems('the other inbox addresses');
  log('/inbox-login/ and /inbox-data/ open the inbox; an unknown one says "Inbox not found"');

  await api.mustCall('deleteInbox', { id: inbox.id });
  await visitor.goto(inboxOrigin + inboxPath);
  await waitUntil('the deleted inbox on the visitor\'s screen',
    () => main.locator('p.error', { hasText: 'Inbox has been deleted' }).isVisible(),
    () => visitor.reload(), crossDeadlineMs);
  if (await main.locator('#inbox-files').count() !== 0) {
    throw new Error('the deleted inbox still offers its upload form');
  }
  shots.push(await screenshot(visitor, opts.shots, '07-inbox-deleted'));
  checkProblems('the deleted inbox');
  log('after the member deleted the inbox its address says "Inbox has been deleted"');
  return shots;
}

runScript(run, {
  outputLines: 40,
  onFailure: (cleanups) => {
    if (cleanups.sandbox) {
      for (const name of [member, inboxUser]) {
        log('end of ' + name + '\'s log:\n' + cleanups.sandbox.agentLogTail(name, 60));
      }
    }
  },
  // The test that starts this script checks that these ports are closed.
  afterStop: (cleanups) => {
    for (const [name, agent] of Object.entries(cleanups.sandbox ? cleanups.sandbox.agents : {})) {
      log('agent ' + name + ' was ' + agent.url + '/');
    }
  },
});
