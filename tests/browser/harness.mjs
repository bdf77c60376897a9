// Shared set-up for the browser tests: the real service, the browsers driven over WebDriver
// (headless Chromium through chromedriver, WebKitGTK's MiniBrowser through WebKitWebDriver under a
// virtual display of its own) and the console page.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By, Key } from 'selenium-webdriver';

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
  // Not left behind when the tests end early, by an error or a signal.
  process.once('exit', () => child.kill('SIGKILL'));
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

// Every browser, driver and display that the tests start, so that none outlives them: each runs
// in a process group of its own, ended as a whole at exit or on a signal, even when a test fails.
const owned = new Set();

function spawnOwned(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options, detached: true });
  owned.add(child);
  child.once('exit', () => owned.delete(child));
  child.once('error', (error) => {
    child.startError = error;
    owned.delete(child);
  });
  child.stderrText = '';
  child.stderr?.on('data', (chunk) => {
    child.stderrText = (child.stderrText + chunk).slice(-4000);
  });
  return child;
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // The group has ended already.
  }
}

// Ends a process group started here and waits for its leader, sending SIGKILL after a grace time.
async function stopOwned(child) {
  if (!owned.has(child)) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  killGroup(child, 'SIGTERM');
  const timer = setTimeout(() => killGroup(child, 'SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
  killGroup(child, 'SIGKILL');
}

process.once('exit', () => {
  for (const child of owned) killGroup(child, 'SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    for (const child of owned) killGroup(child, 'SIGKILL');
    process.exit(1);
  });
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

// MiniBrowser lives in the library folder of libwebkit2gtk-4.1-0, which depends on the machine's
// architecture: ask the package for it (MINIBROWSER overrides).
function findMiniBrowser() {
  if (process.env.MINIBROWSER) return process.env.MINIBROWSER;
  try {
    const files = execFileSync('dpkg', ['-L', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' }).split('\n');
    return files.find((file) => file.endsWith('/webkit2gtk-4.1/MiniBrowser')) ?? null;
  } catch {
    return null;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, HOST, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A deadline for waiting, not a measurement.
const kDriverStartMs = 20000;

// Starts a WebDriver server on a free port and resolves to { child, url } once it is ready.
async function startDriverServer(command, args, env) {
  const port = await freePort();
  const child = spawnOwned(command, [...args, `--port=${port}`], { env: { ...process.env, ...env } });
  const url = `http://${HOST}:${port}`;
  const deadline = Date.now() + kDriverStartMs;
  for (;;) {
    if (child.startError || child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${command} ended before it was ready: ${child.startError?.message ?? child.stderrText}`);
    }
    try {
      const status = await (await fetch(`${url}/status`)).json();
      if (status.value?.ready) return { child, url };
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      await stopOwned(child);
      throw new Error(`${command} did not get ready on port ${port}: ${child.stderrText}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A virtual display of its own: Xvfb picks a free display number and writes it to the pipe.
async function startDisplay() {
  const command = findOnPath('Xvfb');
  if (!command) throw new Error("Xvfb not found: install Debian's xvfb package");
  const child = spawnOwned(command, ['-displayfd', '3', '-screen', '0', '2048x2048x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', () => reject(new Error(`Xvfb ended at start: ${child.stderrText}`)));
    child.once('error', (error) => reject(new Error(`Xvfb could not be started: ${error.message}`)));
  });
  return { child, display };
}

// The device: a square touch screen 480 CSS pixels wide, two device pixels to one CSS pixel.
export const DEVICE = { width: 480, height: 480, pixelRatio: 2 };

function chromiumCapabilities() {
  const binary = process.env.CHROMIUM || findOnPath('chromium');
  if (!binary) {
    throw new Error("Chromium not found: install Debian's chromium package or set CHROMIUM to its path");
  }
  // Without the background-networking switches Chromium dials out at start and, on a closed
  // network, its local connections can be refused too.
  const args = [
    '--headless',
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
  return {
    browserName: 'chrome',
    'goog:chromeOptions': {
      binary,
      args,
      // Without touch emulation: with it chromedriver turns the pointer into a finger, which can
      // neither hover nor turn a wheel.
      mobileEmulation: { deviceMetrics: { ...DEVICE, mobile: true, touch: false } },
    },
  };
}

// Starts one engine: its WebDriver server (and for WebKit its display) and one browser session.
// Resolves to { name, driver, stop() }; stop() ends the session and everything started for it.
export async function launchEngine(name) {
  const started = [];
  const stopAll = async () => {
    for (const child of started.reverse()) await stopOwned(child);
  };
  try {
    let server;
    let capabilities;
    if (name === 'chromium') {
      capabilities = chromiumCapabilities();
      const command = process.env.CHROMEDRIVER || findOnPath('chromedriver');
      if (!command) throw new Error("chromedriver not found: install Debian's chromium-driver package");
      server = await startDriverServer(command, [], {});
    } else if (name === 'webkit') {
      const binary = findMiniBrowser();
      if (!binary) throw new Error("MiniBrowser not found: install Debian's libwebkit2gtk-4.1-0 or set MINIBROWSER");
      const command = process.env.WEBKIT_WEBDRIVER || findOnPath('WebKitWebDriver');
      if (!command) throw new Error("WebKitWebDriver not found: install Debian's webkit2gtk-driver package");
      const { child, display } = await startDisplay();
      started.push(child);
      // GTK's scale gives the page the device's pixel ratio.
      server = await startDriverServer(command, [], { DISPLAY: display, GDK_SCALE: String(DEVICE.pixelRatio) });
      capabilities = {
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      };
    } else {
      throw new Error(`no such engine: ${name}`);
    }
    started.push(server.child);
    // The tests prepare each page while it is still loading, so navigation must not wait for load.
    const driver = await new Builder()
      .usingServer(server.url)
      .withCapabilities({ ...capabilities, pageLoadStrategy: 'none' })
      .build();
    try {
      await driver.manage().setTimeouts({ script: 10000 });
      if (name === 'webkit') {
        // The window includes MiniBrowser's toolbar: size it so that the page gets the device's
        // square. The engine lays the page out as a desktop page, as wide as the window.
        await driver.manage().window().setRect({ width: DEVICE.width, height: DEVICE.height });
        const inner = await driver.executeScript('return [innerWidth, innerHeight]');
        await driver.manage().window().setRect({
          width: 2 * DEVICE.width - inner[0],
          height: 2 * DEVICE.height - inner[1],
        });
      }
    } catch (error) {
      await driver.quit().catch(() => {});
      throw error;
    }
    return {
      name,
      driver,
      async stop() {
        await driver.quit().catch(() => {});
        await stopAll();
      },
    };
  } catch (error) {
    await stopAll();
    throw error;
  }
}

// The engines to test, by default both; KELVRA_BROWSERS=chromium (or webkit) runs one.
export const ENGINES = (process.env.KELVRA_BROWSERS || 'chromium,webkit').split(',');

// Every wait fails after this long instead of hanging; a deadline, not a measurement.
const kWaitMs = 10000;

// Runs fn(arg) in the page and resolves to what it returns (plain data only).
function evaluate(driver, fn, arg) {
  return driver.executeScript(`return (${fn}).apply(null, arguments);`, ...(arg === undefined ? [] : [arg]));
}

// Polls fn(arg) in the page until it answers true. A script error counts as "not yet": a document
// that is still being parsed, or one that WebKit is unloading (it refuses scripts then), answers
// with an error, and the next poll asks the document that follows. The last error goes into the
// time-out's message.
async function waitUntil(driver, fn, arg, what) {
  const deadline = Date.now() + kWaitMs;
  let lastError = null;
  for (;;) {
    try {
      if (await evaluate(driver, fn, arg)) return;
      lastError = null;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const reason = lastError ? `; last error: ${lastError.name}: ${lastError.message}` : '';
      throw new Error(`timed out waiting for ${what ?? fn}${reason}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// What the test puts into the page before its script runs:
//   __keys: for each keydown, its key and whether its default action had been prevented once the
//     page saw it;
//   __errors: uncaught errors and unhandled rejections of the page;
//   __sent: the bodies that the page sent with XMLHttpRequest, in order (what the page sent, even
//     where the browser itself sends a request again on a new connection);
//   a paused clock for the timers that the page sets while it loads (its self-test timer), advanced
//   only by __runFor(ms), so that the self-test fires when a test says so. Once the page has loaded,
//   __loaded() gives the window its own timers back: the drivers' scripts use them too.
function prepare() {
  window.__keys = [];
  document.addEventListener('keydown', (event) => {
    window.__keys.push({ key: event.key, prevented: event.defaultPrevented });
  });
  window.__errors = [];
  window.__sent = [];
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    window.__sent.push(body);
    return send.apply(this, arguments);
  };
  window.addEventListener('error', (event) => window.__errors.push(String(event.message)));
  window.addEventListener('unhandledrejection', (event) => window.__errors.push(`unhandled: ${event.reason}`));
  let now = 0;
  let nextId = 1;
  let timers = [];
  const realTimers = { setTimeout: window.setTimeout, clearTimeout: window.clearTimeout };
  window.__loaded = () => Object.assign(window, realTimers);
  window.setTimeout = (fn, delay, ...args) => {
    timers.push({ id: nextId, fn, at: now + (Number(delay) || 0), args });
    return nextId++;
  };
  window.clearTimeout = (id) => {
    timers = timers.filter((timer) => timer.id !== id);
  };
  window.__runFor = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      timers = timers.filter((timer) => timer !== due);
      now = due.at;
      try {
        due.fn.apply(window, due.args);
      } catch (error) {
        window.__errors.push(String(error.message));
      }
    }
    now = end;
  };
}

const KEYS = { Enter: Key.ENTER, ArrowUp: Key.ARROW_UP, ArrowDown: Key.ARROW_DOWN, End: Key.END };

function makePage(engine, server) {
  const { driver } = engine;
  const field = (selector) => driver.findElement(By.css(selector));
  return {
    engine: engine.name,
    driver,
    sent: () => evaluate(driver, () => window.__sent),
    evaluate: (fn, arg) => evaluate(driver, fn, arg),
    waitForFunction: (fn, arg) => waitUntil(driver, fn, arg),
    errors: () => evaluate(driver, () => window.__errors),
    clock: { runFor: (ms) => evaluate(driver, (n) => window.__runFor(n), ms) },
    // Sets the field's text as typing would leave it, whatever characters it holds.
    fill: (selector, text) =>
      evaluate(
        driver,
        ([s, t]) => {
          const element = document.querySelector(s);
          element.focus();
          element.value = t;
          element.dispatchEvent(new Event('input', { bubbles: true }));
        },
        [selector, text],
      ),
    press: async (selector, key) => (await field(selector)).sendKeys(KEYS[key]),
    type: async (selector, text) => (await field(selector)).sendKeys(text),
    clickButton: async (label) =>
      (await driver.findElement(By.xpath(`//button[normalize-space(.)='${label}']`))).click(),
    hover: async (selector) =>
      driver
        .actions()
        .move({ origin: await field(selector) })
        .perform(),
    wheel: (x, y, deltaX, deltaY) => driver.actions().scroll(x, y, deltaX, deltaY).perform(),
    screenshot: async (file) => fs.writeFileSync(file, await driver.takeScreenshot(), 'base64'),
  };
}

// Navigation does not wait for load, so the document before the new one answers the first polls;
// it may be complete and hold a console too. Every wait after navigation names its load, which only
// the new document's address carries: whether the window shows the document of that load, in the
// given readyState, holding an element that the selector finds.
let loads = 0;

function isDocument({ load, state, selector }) {
  return (
    new URLSearchParams(location.search).get('load') === load &&
    document.readyState === state &&
    document.querySelector(selector) !== null
  );
}

// Opens the console from the test server, prepared (see prepare above) before its script runs:
// the server holds the page back at its script until the preparation is in. options.initScript,
// a function, runs then too, with options.initArg.
export async function openConsole(engine, server, options = {}) {
  const { driver } = engine;
  await server.reset();
  // The pointer rests in the body's margin, over no button, as the page comes up.
  await driver.actions().move({ x: 1, y: 1 }).perform();
  const requested = server.pageRequested();
  const load = String(++loads);
  await driver.get(`${server.origin}/?load=${load}`);
  let timer;
  const release = await Promise.race([
    requested,
    new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('the browser did not ask for the page')), kWaitMs);
    }),
  ]);
  clearTimeout(timer);
  await waitUntil(
    driver,
    isDocument,
    { load, state: 'loading', selector: '#status' },
    'the page up to its script',
  );
  await evaluate(driver, prepare);
  if (options.initScript) {
    await evaluate(driver, options.initScript, options.initArg);
  }
  release();
  await waitUntil(driver, isDocument, { load, state: 'complete', selector: '#output' }, 'the page to load');
  await evaluate(driver, () => {
    window.__loaded();
  });
  const page = makePage(engine, server);
  const errors = await page.errors();
  if (errors.length > 0) {
    throw new Error(`the page script failed while loading: ${errors.join('; ')}`);
  }
  return page;
}

// Opens the console exactly as the service serves it, with nothing put into the page: the
// browser's own timers, the real page reply.
export async function openServedConsole(engine) {
  const { driver } = engine;
  const load = String(++loads);
  await driver.get(`${ORIGIN}/?load=${load}`);
  await waitUntil(driver, isDocument, { load, state: 'complete', selector: '#output' }, 'the page to load');
  return makePage(engine, null);
}

// Opens the console inside a frame of the given size, for a window narrower than a browser window
// may be; the test then works inside the frame. Nothing is prepared in it.
export async function openFramedConsole(engine, server, width, height) {
  const { driver } = engine;
  await server.reset();
  const load = String(++loads);
  await driver.get(`${server.origin}/framed?width=${width}&height=${height}&load=${load}`);
  await waitUntil(driver, isDocument, { load, state: 'complete', selector: 'iframe' }, 'the frame page to load');
  await driver.switchTo().frame(0);
  await waitUntil(driver, () => document.readyState === 'complete' && document.querySelector('.btn') !== null, undefined, 'the console in the frame to load');
  return makePage(engine, server);
}

export async function closeConsole(page) {
  await page.driver.switchTo().defaultContent();
}

// The lines that the script appended to the output area, as { cls, text }; null while the
// document holds no output area.
export function outputLines(page) {
  return page.evaluate(() => {
    const output = document.getElementById('output');
    return output && Array.from(output.children, (line) => ({ cls: line.className, text: line.textContent }));
  });
}

export async function waitForLineCount(page, count) {
  try {
    await page.waitForFunction((n) => document.getElementById('output').children.length >= n, count);
  } catch (error) {
    const lines = await outputLines(page).catch((e) => `unreadable (${e.message})`);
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
