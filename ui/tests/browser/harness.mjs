// Browser tests of the built interface: ui/build served on loopback, Debian's Chromium through
// playwright-core, the fake bridge installed before the page's scripts and the page's clock
// under the test's control.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { readFileSync, existsSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '../..');
export const buildDir = join(uiDir, 'build');
export const resultsDir = join(uiDir, 'test-results');
const fakeSource = readFileSync(join(here, 'fake-bridge.js'), 'utf8');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// The policy the program sends with its pages, so that a violation shows up here too.
const policy =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

/** Serves ui/build on 127.0.0.1 (a port the system picks); "/" answers index.html. */
export async function startServer() {
  if (!existsSync(join(buildDir, 'index.html'))) throw new Error('ui/build is missing: run `npm run build` first');
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(buildDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(buildDir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': types[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': policy,
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end('Not Found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(ok);
      }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    timeout: 30000,
  });
}

// The init script: the fake bridge with the test's options and handlers (functions, written into
// the script as their source text, so they run in the page), and a record of policy violations.
function initScript(options, handlers) {
  const handlerText = Object.entries(handlers)
    .map(([cmd, fn]) => `${JSON.stringify(cmd)}: (${fn.toString()})`)
    .join(',\n');
  return `${fakeSource}
window.__PELLIX_CSP_VIOLATIONS__ = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__PELLIX_CSP_VIOLATIONS__.push(e.violatedDirective + ' ' + e.blockedURI);
});
installFakeBridge(${JSON.stringify(options)}, {${handlerText}});`;
}

/**
 * Opens the interface in a new browser context.
 * options: colorScheme ('light' | 'dark'), viewport, time (the clock's start; false for the real
 * clock), fake (options of the fake: {files}), handlers ({cmd: (args, fake) => answer}), load
 * (false to only prepare the page). Returns {page, context, logs}; logs holds every
 * developer-console line as {type, text} and every page error.
 */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    colorScheme: options.colorScheme ?? 'light',
    viewport: options.viewport ?? { width: 1280, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const page = await context.newPage();
  const logs = { lines: [], errors: [] };
  page.on('console', (msg) => logs.lines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => logs.errors.push(String(err)));
  if (options.time !== false) await page.clock.install({ time: options.time ?? new Date('2026-03-02T14:03:07.045') });
  await page.addInitScript({ content: initScript(options.fake ?? {}, options.handlers ?? {}) });
  if (options.load !== false) {
    await page.goto(url);
    await page.waitForSelector('[data-ready="true"]', { timeout: 10000 });
  }
  return { page, context, logs };
}

/**
 * Stops the page's clock aheadMs past the moment it shows now. Taken from the page, the moment
 * lies ahead however long the start-up took; the margin covers the round trips to the page while
 * its clock still runs.
 */
export async function pauseAhead(page, aheadMs = 2000) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + aheadMs);
}

/** Every call of the fake so far, optionally only those of one command. */
export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__PELLIX_FAKE__.calls);
  return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
}

/** Delivers an event through the fake; answers the number of handlers reached. */
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__PELLIX_FAKE__.emit(e, p), [event, payload]);
}

/** Waits, bounded, until fn (run in Node) returns a value other than undefined. */
export async function until(what, fn, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (let i = 0; i < 1000; i++) {
    const value = await fn();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > deadline) break;
    await new Promise((ok) => setTimeout(ok, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export async function screenshot(page, name) {
  await mkdir(resultsDir, { recursive: true });
  const path = join(resultsDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/** The console's rows as shown: [{time, label, message}], top to bottom. */
export function consoleRows(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('[data-testid="console-list"] [data-entry-id]')).map((row) => {
      const [time, label, message] = Array.from(row.children).map((c) => c.textContent.trim());
      return { id: Number(row.getAttribute('data-entry-id')), time, label, message };
    }),
  );
}

export function consoleCounter(page) {
  return page.getByTestId('console-counter').innerText();
}

/** Ticks or unticks one of the console's filters ("Connection", "Incoming", "Outgoing", "State"). */
export async function setFilter(page, label, on = true) {
  const box = page.getByTestId('console').getByLabel(label, { exact: true });
  if (on) await box.check();
  else await box.uncheck();
}

/** Waits until the console shows a row whose message satisfies match (a text or a RegExp). */
export async function waitForRow(page, match, timeoutMs = 5000) {
  return until(`a console row ${match}`, async () => {
    const rows = await consoleRows(page);
    return rows.find((r) => (match instanceof RegExp ? match.test(r.message) : r.message === match));
  }, timeoutMs);
}

/** A browser and the build's server for one test file, stopped after it. */
export function useBrowser(t) {
  const env = {};
  t.before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  t.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (options) => openPage(env.browser, env.server.url, options);
  // Runs fn({page, context, logs}) on a page of its own, closed afterwards.
  env.withPage = async (options, fn) => {
    const opened = await env.open(options);
    try {
      await fn(opened);
    } finally {
      await opened.context.close();
    }
  };
  return env;
}
