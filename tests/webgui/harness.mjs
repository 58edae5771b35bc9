// What the end-to-end scripts of this folder share: their options, the
// waits, plain HTTP requests, the sandbox launcher as a child process,
// Debian's headless Chromium, the checked screenshots, the watch over a
// page and the run that stops everything it started, also when a step
// fails.
//
//   const { log, waitUntil, screenshot } = harness({ tag: 'webgui', script: 'webgui-e2e.mjs' });
//
// Every line a script writes starts with its tag ("webgui: passed after 80 s"):
// the test that starts the script reads those lines.

import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '..', '..');
export const launcher = path.join(sourceRoot, 'tests', 'sandbox', 'sandbox.py');
export const viewport = { width: 1280, height: 800 };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An error that ends a wait at once instead of counting as a miss.
export class Fatal extends Error {}

// The table row of the main view whose first cell is `name`.
export function rowOf(page, name) {
  return page.locator('main tbody tr').filter({ has: page.locator('td:first-child', { hasText: name }) });
}

// Debian's Chromium, headless, with nothing that reaches out by itself.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Watches a page: anything that goes wrong in it lands in `problems`.
// `expected(pathname, status)`, where given, names the refusals a step
// provokes on purpose; the console's own report of a refused request is
// then left to it too.
export function watchPage(page, origin, problems, expected) {
  page.on('console', (message) => {
    if (message.type() === 'error' && !(expected && message.text().startsWith('Failed to load resource'))) {
      problems.push('console error: ' + message.text());
    }
  });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  page.on('requestfailed', (req) => {
    problems.push('request failed: ' + req.method() + ' ' + req.url() + ' ' + (req.failure() || {}).errorText);
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !(expected && expected(new URL(response.url()).pathname, response.status()))) {
      problems.push('request answered ' + response.status() + ': ' + response.request().method() + ' ' + response.url());
    }
  });
  page.on('request', (req) => {
    if (new URL(req.url()).origin !== origin) {
      problems.push('request to another origin: ' + req.url());
    }
  });
}

// Fails a step that left anything in `problems`.
export function problemCheck(problems) {
  return (step) => {
    if (problems.length > 0) {
      throw new Error('after ' + step + ':\n  ' + problems.join('\n  '));
    }
  };
}

// The sandbox launcher (tests/sandbox/sandbox.py) with `args`, in a process
// group of its own, so that a launcher that does not stop in time can be
// ended together with what it started. `output` keeps both of its streams;
// `onLine` sees each line of its standard output as it comes.
export class LauncherProcess {
  constructor(args, env) {
    this.output = '';
    this.exited = null;
    this.child = spawn('/usr/bin/python3', ['-B', launcher, ...args], {
      env: { ...process.env, ...env, LANG: 'C.UTF-8' },
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true,
    });
    let pending = '';
    this.child.stdout.on('data', (data) => {
      this.output += data.toString();
      pending += data.toString();
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        this.onLine(line);
      }
    });
    this.child.stderr.on('data', (data) => { this.output += data.toString(); });
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  onLine() {}

  // For a wait on the launcher's announcements: one that has ended will
  // announce nothing more.
  failIfEnded() {
    if (this.exited) {
      throw new Fatal('the sandbox ended early: ' + JSON.stringify(this.exited));
    }
  }

  // Its exit, or null when it has not come within `ms`.
  exitWithin(ms) {
    return Promise.race([this.exit, sleep(ms).then(() => null)]);
  }

  // SIGTERM; after a minute without an exit, SIGKILL to the whole group.
  async terminate() {
    if (this.exited) {
      return this.exited;
    }
    this.child.kill('SIGTERM');
    const result = await this.exitWithin(60000);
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

// The helpers that write the script's tag. `script` names it in the usage
// text; `pollMs` is the pause between two looks of a wait and
// `requestTimeoutMs` the longest a plain request may take.
export function harness({ tag, script, pollMs = 500, requestTimeoutMs = 30000, stepDeadlineMs = 60000 }) {
  function log(text) {
    process.stdout.write(tag + ': ' + text + '\n');
  }

  function options() {
    const result = {};
    const args = process.argv.slice(2);
    for (let i = 0; i < args.length; i += 2) {
      if (!args[i].startsWith('--') || i + 1 >= args.length) {
        throw new Error('usage: ' + script + ' --build <folder> --folder <folder> --shots <folder>');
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

  // Waits until `probe` returns a true value; `between` runs after each miss
  // (a reload of the screen, for instance). A Fatal error ends it at once.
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
        if (error instanceof Fatal) {
          throw error;
        }
        last = error;
      }
      if (Date.now() > end) {
        throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
      }
      await sleep(pollMs);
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
      outgoing.setTimeout(requestTimeoutMs, () => outgoing.destroy(new Error('request timed out')));
      outgoing.end(body);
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

  // Runs `run(opts, cleanups)`, which pushes onto `cleanups` what stops
  // what it starts and may name on it the `sandbox`, the `page` shown and
  // the `problems` seen; they are reported when a step fails. Then stops
  // everything (also on SIGTERM, SIGINT or an error in an event handler) and
  // ends the process: exit code 0 when every step passed and the launcher
  // repeated no report of an agent's main thread (a nested event loop, a
  // file's content moved in bulk). `outputLines` of
  // the sandbox's output end are shown on a failure; `onFailure(cleanups)`
  // and `afterStop(cleanups)` add what the script wants to tell.
  async function runScript(run, { outputLines = 80, onFailure, afterStop } = {}) {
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
        log('problems seen in the pages:\n  ' + cleanups.problems.join('\n  '));
      }
      if (cleanups.page) {
        const shown = await cleanups.page.locator('body').innerText({ timeout: 5000 }).catch(() => '');
        log('the page showed:\n' + shown);
        await cleanups.page.screenshot({ path: path.join(opts.shots, 'failure.png') }).catch(() => {});
        log('screenshot of the failure: ' + path.join(opts.shots, 'failure.png'));
      }
      if (cleanups.sandbox) {
        log('sandbox output:\n' + cleanups.sandbox.output.split('\n').slice(-outputLines).join('\n'));
      }
      if (onFailure) {
        onFailure(cleanups);
      }
    }
    await stopAll();
    // What the launcher repeats of the agents' logs at their stop: work
    // their main thread must not do while it serves requests (a nested
    // event loop, a file's content moved in bulk) fails the run.
    if (cleanups.sandbox) {
      const reported = cleanups.sandbox.output.split('\n')
        .filter((line) => / reported (a nested event loop|file content on the main thread): /.test(line));
      if (reported.length > 0) {
        failed = true;
        log('FAILED: the agents reported:\n  ' + reported.join('\n  '));
      }
    }
    if (afterStop) {
      afterStop(cleanups);
    }
    log((failed ? 'failed' : 'passed') + ' after ' + Math.round((Date.now() - started) / 1000) + ' s');
    process.exit(failed ? 1 : 0);
  }

  return { log, options, waitUntil, request, screenshot, runScript };
}
