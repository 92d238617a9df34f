// Drives the real program under Xvfb through WebKitWebDriver. The driver starts the program
// (through a small wrapper that records its process id and exit status) with --automation;
// the W3C endpoints are reached with plain fetch. Every wait here is bounded.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const program = process.env.PELLIX_PROGRAM;
const withKeyring = fileURLToPath(new URL('../../scripts/with-keyring.sh', import.meta.url));
if (!program) throw new Error('PELLIX_PROGRAM must name the program to test');

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a value other than undefined, or fails after timeoutMs.
export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (let i = 0; i < Math.ceil(timeoutMs / stepMs) + 1; i++) {
    const value = await fn();
    if (value !== undefined) return value;
    if (Date.now() > deadline) break;
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// One X server with one driver on it, a private data home so the program's web view data
// stays inside the test, and a private D-Bus session with its own unlocked Secret Service:
// the program runs once per session bus, so programs of different drivers never meet, as
// two users' would not. `screen` is Xvfb's screen; `env` adds to the program's environment.
export async function startDriver({ screen = '1280x1024x24', env: extra = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'pellix-gui-'));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    ...extra,
  };
  delete env.PELLIX_AUTOMATION;
  // The keyring script keeps its home in the test's folder, where HOME and XDG_DATA_HOME are.
  // A test that brings a session bus of its own (in `env`) gets no other.
  env.PELLIX_KEYRING_HOME = env.HOME;
  const driverCommand = ['xvfb-run', '-a', '-s', `-screen 0 ${screen}`, 'sh', '-c',
    'echo "$DISPLAY|$XAUTHORITY|$DBUS_SESSION_BUS_ADDRESS"; exec WebKitWebDriver --port="$0"', String(port)];
  const ownBus = extra.DBUS_SESSION_BUS_ADDRESS !== undefined;
  const child = spawn(ownBus ? driverCommand[0] : 'bash', ownBus ? driverCommand.slice(1) : [withKeyring, ...driverCommand],
    { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  // Everything the driver and the programs it starts write, kept so tests can check it.
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  // A driver that does not come up is stopped with its X server before the error goes on.
  const kill = () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    rmSync(dir, { recursive: true, force: true });
  };
  let display;
  let xauthority;
  const base = `http://127.0.0.1:${port}`;
  try {
    const firstLine = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`driver did not start: ${stderr}`)), 20000);
      child.stdout.on('data', (d) => {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(out.slice(0, nl));
        }
      });
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`driver exited with ${code}: ${stderr}`)); });
    });
    child.stdout.resume();
    let bus;
    [display, xauthority, bus] = firstLine.split('|');
    // What the test starts itself (a second program, an X client) is on the driver's bus.
    env.DBUS_SESSION_BUS_ADDRESS = bus;
    await waitFor('the driver', async () => {
      try {
        const r = await fetch(`${base}/status`, { signal: AbortSignal.timeout(5000) });
        return (await r.json()).value?.ready ? true : undefined;
      } catch {
        return undefined;
      }
    }, 20000, 100);
  } catch (e) {
    kill();
    throw e;
  }

  const sessions = [];
  const programDirs = [];
  const driver = {
    dir, base, display, xauthority, env,
    output: () => stdout + stderr,
    // Starts the program in a new session; args as the program gets them. A session that
    // cannot be made within timeoutMs fails (its program is still stopped by stop()).
    // softFileLimit starts the program with that soft limit of open files, fileLimit with
    // that soft and hard limit. pausableOutput sends the program's standard output and error
    // through a pipe to a reader that the test can pause as a terminal is paused
    // (Session.pauseOutput), into the session's output.log.
    async session(args = ['--automation'], timeoutMs = 60000, { softFileLimit, fileLimit, pausableOutput = false } = {}) {
      const sessionDir = mkdtempSync(join(dir, 'session-'));
      programDirs.push(sessionDir);
      const wrapper = join(sessionDir, 'program.sh');
      const fifo = join(sessionDir, 'output.fifo');
      writeFileSync(wrapper, [
        '#!/bin/sh',
        ...(softFileLimit === undefined ? [] : [`ulimit -Sn ${Number(softFileLimit)}`]),
        ...(fileLimit === undefined ? [] : [`ulimit -n ${Number(fileLimit)}`]),
        ...(pausableOutput ? [
          `mkfifo "${fifo}"`,
          `cat "${fifo}" > "${sessionDir}/output.log" &`,
          `echo $! > "${sessionDir}/reader"`,
          `exec >"${fifo}" 2>&1`,
        ] : []),
        `"${program}" "$@" &`,
        'child=$!',
        `echo $child > "${sessionDir}/pid"`,
        "trap 'kill $child 2>/dev/null' TERM INT",
        'wait $child; status=$?',
        'while kill -0 $child 2>/dev/null; do wait $child; status=$?; done',
        `echo $status > "${sessionDir}/exit"`,
        '',
      ].join('\n'));
      chmodSync(wrapper, 0o755);
      const created = await request(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args } } },
      }, timeoutMs);
      if (!created.sessionId) throw new Error(`no session: ${JSON.stringify(created)}`);
      const s = new Session(base, created.sessionId, sessionDir);
      sessions.push(s);
      await s.waitLoaded();
      return s;
    },
    // Runs an X client of x11-utils against this server.
    x11(tool, args) {
      return new Promise((resolve, reject) => {
        execFile(tool, args, { env: { ...env, DISPLAY: display, XAUTHORITY: xauthority }, timeout: 10000 },
          (err, stdout) => (err ? reject(err) : resolve(stdout)));
      });
    },
    // The window tree as xwininfo prints it. xwininfo fails when a window goes while it walks
    // the tree, which is no fault of the program; the walk is made again, a few times at most.
    async windowTree() {
      for (let attempt = 1; ; attempt++) {
        try {
          return await driver.x11('xwininfo', ['-root', '-tree']);
        } catch (e) {
          if (attempt === 5 || !/Bad (Window|Drawable)/.test(String(e.message))) throw e;
          await sleep(50);
        }
      }
    },
    // Lists the top-level windows of the X server: {id, title, width, height}.
    async windows() {
      const out = await driver.windowTree();
      const found = [];
      for (const line of out.split('\n')) {
        const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+/);
        if (m) found.push({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]) });
      }
      return found;
    },
    // The process id the wrapper recorded for each program started so far.
    programPids() {
      return programDirs.map((d) => join(d, 'pid')).filter(existsSync).map((f) => Number(readFileSync(f, 'utf8')));
    },
    async stop() {
      for (const s of sessions) await s.end();
      for (const pid of driver.programPids()) {
        if (alive(pid)) {
          try { process.kill(pid, 'SIGKILL'); } catch {}
        }
      }
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {}
      await waitFor('the driver to stop', () => (child.exitCode !== null || child.signalCode !== null ? true : undefined), 10000).catch(() => {
        try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      });
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return driver;
}

async function request(base, method, path, body, timeoutMs = 60000) {
  const r = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await r.json();
  return json.value;
}

// The connection button is the header's last button; its label follows the session's state.
export const connectionButtonLabel = (s) =>
  s.run(`const b = document.querySelector('[data-testid="connection-button"]');
    return b ? b.textContent.trim() : null;`);

export function waitConnectionLabel(s, label, timeoutMs = 15000) {
  return waitFor(`the connection button to read ${label}`, async () =>
    ((await connectionButtonLabel(s)) === label ? true : undefined), timeoutMs, 100);
}

// Starts the program and waits for its page to have started (its fields filled from the
// loaded settings): a user types after that.
export async function startReadyProgram(driver) {
  const s = await driver.session();
  await waitFor('the page to start', async () =>
    ((await s.run(`return document.querySelector('main[data-ready="true"]') !== null`)) ? true : undefined), 20000, 100);
  return s;
}

// Ends the program the way a user does, by closing its window.
export async function quitProgram(s) {
  await s.del('/window');
  await s.exitStatus();
  await s.end();
}

export class Session {
  constructor(base, id, dir) {
    this.base = base;
    this.id = id;
    this.dir = dir;
    this.ended = false;
  }
  get(path) { return request(this.base, 'GET', `/session/${this.id}${path}`); }
  post(path, body = {}) { return request(this.base, 'POST', `/session/${this.id}${path}`, body); }
  del(path) { return request(this.base, 'DELETE', `/session/${this.id}${path}`); }
  // Runs a function body in the page and returns its result.
  async run(script, ...args) {
    const value = await this.post('/execute/sync', { script, args });
    if (value && value.error) throw new Error(`${value.error}: ${value.message}`);
    return value;
  }
  // Runs a function body whose last argument is the callback to call with the result.
  async runAsync(script, ...args) {
    const value = await this.post('/execute/async', { script, args });
    if (value && value.error) throw new Error(`${value.error}: ${value.message}`);
    return value;
  }
  // The id of the first element found ('css selector' or 'xpath'); fails when there is none.
  async find(using, value) {
    const found = await this.post('/element', { using, value });
    const id = found && found['element-6066-11e4-a52e-4f735466cecf'];
    if (!id) throw new Error(`no element ${value}: ${JSON.stringify(found)}`);
    return id;
  }
  // A click and typed keys, as the user gives them.
  async click(id) {
    const answer = await this.post(`/element/${id}/click`);
    if (answer && answer.error) throw new Error(`click: ${answer.error}: ${answer.message}`);
  }
  async type(id, text) {
    const answer = await this.post(`/element/${id}/value`, { text });
    if (answer && answer.error) throw new Error(`typing: ${answer.error}: ${answer.message}`);
  }
  // Invokes a command through the page's bridge: {ok: value} or {err: value, type}.
  invoke(cmd, args) {
    return this.runAsync(`const done = arguments[arguments.length - 1];
      window.__PELLIX__.invoke(arguments[0], arguments[1]).then(
        (ok) => done({ ok: ok === undefined ? '(undefined)' : ok }),
        (err) => done({ err, type: typeof err }));`, cmd, args);
  }
  async waitLoaded() {
    await waitFor('the page to load', async () => {
      const state = await this.run('return document.readyState').catch(() => undefined);
      return state === 'complete' ? true : undefined;
    }, 20000, 100);
  }
  // The reader of a session started with pausableOutput: stopped, it reads nothing, as a
  // terminal paused with Ctrl-S; output() is what it has read so far.
  pauseOutput() { process.kill(this.#readerPid(), 'SIGSTOP'); }
  resumeOutput() { process.kill(this.#readerPid(), 'SIGCONT'); }
  output() {
    const file = join(this.dir, 'output.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }
  #readerPid() { return Number(readFileSync(join(this.dir, 'reader'), 'utf8')); }
  pid() {
    const file = join(this.dir, 'pid');
    return existsSync(file) ? Number(readFileSync(file, 'utf8')) : undefined;
  }
  // The program's exit status once it has ended, waiting at most timeoutMs.
  exitStatus(timeoutMs = 10000) {
    const file = join(this.dir, 'exit');
    return waitFor('the program to exit', () => (existsSync(file) ? Number(readFileSync(file, 'utf8')) : undefined), timeoutMs);
  }
  async end() {
    if (this.ended) return;
    this.ended = true;
    await this.del('').catch(() => {});
    const pid = this.pid();
    if (pid && alive(pid)) {
      await waitFor('the program to end', () => (alive(pid) ? undefined : true), 5000).catch(() => {
        try { process.kill(pid, 'SIGKILL'); } catch {}
      });
    }
  }
}

// Runs an X client against the driver's X server and answers its standard output.
export function xcommand(driver, command, args) {
  const env = { ...driver.env, DISPLAY: driver.display, XAUTHORITY: driver.xauthority };
  return new Promise((resolve, reject) => {
    execFile(command, args, { env, timeout: 10000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

// openbox on the driver's X server, for the focus and full screen that need a window manager.
// Answers an object whose stop() ends it.
export async function startWindowManager(driver) {
  const env = { ...driver.env, DISPLAY: driver.display, XAUTHORITY: driver.xauthority };
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  wm.stderr.on('data', (d) => { errors += d; });
  const stop = () => { if (wm.exitCode === null) wm.kill(); };
  try {
    await waitFor('the window manager', async () => {
      if (wm.exitCode !== null) throw new Error(`openbox ended with ${wm.exitCode}: ${errors}`);
      const check = await xcommand(driver, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).catch(() => '');
      return check.includes('window id') ? true : undefined;
    }, 30000, 100);
  } catch (e) {
    stop();
    throw e;
  }
  return { stop };
}

// Gives the window the focus, and its page too, so that keys typed on the X server reach it;
// the pointer goes to (px, py), where no menu opens, so that no item is chosen under it.
export async function focusWindow(driver, session, windowId, [px, py] = [1910, 1070]) {
  await xcommand(driver, 'xdotool', ['mousemove', String(px), String(py)]);
  await waitFor('the window to have the focus', async () => {
    const active = await xcommand(driver, 'xprop', ['-root', '_NET_ACTIVE_WINDOW']).catch(() => '');
    if (Number(active.split('#')[1]) === Number(windowId) && (await session.run('return document.hasFocus()'))) return true;
    await xcommand(driver, 'xdotool', ['windowactivate', '--sync', windowId]).catch(() => {});
    return undefined;
  }, 20000, 200);
}
