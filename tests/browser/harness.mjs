// Shared set-up for the browser tests: the real service, headless Chromium and the console page.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const HOST = '127.0.0.1';
export const PORT = 8080;
export const ORIGIN = `http://${HOST}:${PORT}`;
export const SELF_TEST_ENTRY = '"Console Ready! BB Passport Optimized"';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE = path.resolve(here, '..', '..', 'page', 'console.html');

// Bounds how long start-up may take; it is a deadline for waiting, not a measurement.
const kStartDeadlineMs = 15000;

function canConnect() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: HOST, port: PORT });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Starts the binary named by KELVRA_BINARY and resolves once it accepts on the port.
// Resolves to an object whose stop() ends the process and waits for its exit.
export async function startService() {
  const binary = process.env.KELVRA_BINARY;
  if (!binary) {
    throw new Error('KELVRA_BINARY is not set: point it at the built kelvra executable');
  }
  if (!fs.existsSync(binary)) {
    throw new Error(`KELVRA_BINARY names no file: ${binary}`);
  }
  if (await canConnect()) {
    throw new Error(`port ${PORT} is already in use: stop whatever listens on ${HOST}:${PORT} first`);
  }
  const child = spawn(binary, [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  let exit = null;
  const exited = new Promise((resolve) => {
    child.once('error', (error) => {
      exit = `could not be started: ${error.message}`;
      resolve();
    });
    child.once('exit', (code, signal) => {
      exit = `exited with ${signal ?? `status ${code}`}`;
      resolve();
    });
  });
  const deadline = Date.now() + kStartDeadlineMs;
  while (!(await canConnect())) {
    if (exit !== null) {
      throw new Error(`the service ${exit} before accepting connections; stderr: ${stderr}`);
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the service did not accept connections on ${HOST}:${PORT}; stderr: ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    async stop() {
      if (exit === null) {
        child.kill('SIGTERM');
      }
      await exited;
    },
  };
}

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // Not in this directory; try the next one.
    }
  }
  return null;
}

// Launches the system's Chromium (CHROMIUM overrides the PATH lookup); playwright never downloads one.
export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || findOnPath('chromium');
  if (!executablePath) {
    throw new Error("Chromium not found: install Debian's chromium package or set CHROMIUM to its path");
  }
  // Without the background-networking switches Chromium dials out at start and, on a closed
  // network, its local connections can be refused too.
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  return chromium.launch({ executablePath, args });
}

// The device: a square touch screen 480 CSS pixels wide.
export const DEVICE = {
  viewport: { width: 480, height: 480 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
};

// Opens the console in a fresh context with the page's clock paused, so that the self-test timer
// fires only when a test advances the clock. The page object gains:
//   sent: the bodies of the requests to /execute, in the order they were made;
//   keys: for each keydown, whether its default action had been prevented once the page saw it;
//   errors: uncaught errors of the page.
export async function openConsole(browser, options = {}) {
  const context = await browser.newContext({ ...DEVICE, ...options.context });
  // Every wait fails after this long instead of hanging; a deadline, not a measurement.
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.sent = [];
  page.errors = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/execute') {
      page.sent.push(request.postData());
    }
  });
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.addInitScript(() => {
    window.__keys = [];
    document.addEventListener('keydown', (event) => {
      window.__keys.push({ key: event.key, prevented: event.defaultPrevented });
    });
  });
  if (options.initScript) {
    await page.addInitScript(options.initScript, options.initArg);
  }
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.goto(`${ORIGIN}/`);
  if (page.errors.length > 0) {
    throw new Error(`the page script failed while loading: ${page.errors.join('; ')}`);
  }
  return page;
}

export async function closeConsole(page) {
  await page.context().close();
}

// The lines that the script appended to the output area, as { cls, text }.
export function outputLines(page) {
  return page.evaluate(() =>
    Array.from(document.getElementById('output').children, (line) => ({
      cls: line.className,
      text: line.textContent,
    })),
  );
}

export async function waitForLineCount(page, count) {
  try {
    await page.waitForFunction((n) => document.getElementById('output').children.length >= n, count);
  } catch (error) {
    const lines = await outputLines(page);
    throw new Error(`waited for ${count} output lines, have ${JSON.stringify(lines)}: ${error.message}`);
  }
  return outputLines(page);
}

export function statusText(page) {
  return page.evaluate(() => document.getElementById('status').textContent);
}

export function fieldValue(page) {
  return page.evaluate(() => document.getElementById('cmd').value);
}

// Types an entry, sends it with Enter and waits for its reply line.
export async function send(page, entry) {
  const before = (await outputLines(page)).length;
  await page.fill('#cmd', entry);
  await page.press('#cmd', 'Enter');
  return (await waitForLineCount(page, before + 2)).slice(before);
}

// Presses a key in the field; resolves to whether its default action was prevented.
export async function pressKey(page, key) {
  await page.press('#cmd', key);
  return page.evaluate(() => window.__keys[window.__keys.length - 1].prevented);
}

export function artifactsDir() {
  const dir = process.env.KELVRA_ARTIFACTS || path.join(here, 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
