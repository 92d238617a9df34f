// The program's main window, its start and its end, run for real under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { startDriver, startWindowManager, program, waitFor, xcommand } from './harness.mjs';

let driver;
before(async () => { driver = await startDriver(); });
after(async () => { await driver?.stop(); });

test('the main window opens at 800 by 600 with its title and the served start page', async (t) => {
  const s = await driver.session();
  t.after(() => s.end());
  assert.equal(await s.get('/url'), 'app://localhost/');
  const rect = await s.get('/window/rect');
  assert.deepEqual([rect.width, rect.height], [800, 600]);

  // The native window itself, as the X server has it.
  // (GTK also gives its small client-leader window the application's name.)
  const main = await waitFor('the window on the X server', async () =>
    (await driver.windows()).find((w) => w.title === 'Norvu Pellix' && w.width > 10));
  assert.deepEqual([main.width, main.height], [800, 600]);
  // Its icon is the context's default window icon (the first two cardinals are its size).
  const icon = await driver.x11('xprop', ['-id', main.id, '-f', '_NET_WM_ICON', '32c', ' $0x$1', '_NET_WM_ICON']);
  assert.equal(icon.trim(), '_NET_WM_ICON(CARDINAL) 256x256');

  // The start page comes from the program's scheme as a secure origin, and the module
  // scripts it preloads load from there too.
  const page = await s.runAsync(`const done = arguments[0];
    const preload = document.querySelector('link[rel=modulepreload]');
    Promise.all([
      fetch(location.href),
      preload ? import(preload.href).then(() => true, (e) => String(e)) : 'no module preload',
    ]).then(async ([r, module]) => done({
      origin: location.origin, secure: isSecureContext, status: r.status,
      type: r.headers.get('content-type'), html: (await r.text()).toLowerCase().includes('<html'), module,
    }), (e) => done({ error: String(e) }));`);
  assert.deepEqual(page, {
    origin: 'app://localhost', secure: true, status: 200, type: 'text/html', html: true, module: true,
  });
});

// Every client of the local WebSocket server is an open file, as are the cloud session, the
// HTTP requests and the settings store: started with the common soft limit of 1,024, the
// program takes all that the hard limit allows.
test('the program raises its soft limit of open files to the hard limit at start', async (t) => {
  const limitsOf = (pid) => {
    const [, soft, hard] = readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max open files\s+(\S+)\s+(\S+)/m);
    return { soft, hard };
  };
  const hard = limitsOf(process.pid).hard;
  if (hard !== 'unlimited' && Number(hard) <= 1024) return t.skip(`the hard limit is ${hard}`);
  const s = await driver.session(['--automation'], 60000, { softFileLimit: 1024 });
  t.after(() => s.end());
  assert.deepEqual(limitsOf(s.pid()), { soft: hard, hard });
});

test('closing the main window ends the program with status 0', async (t) => {
  const s = await driver.session();
  t.after(() => s.end());
  await s.del('/window');
  assert.equal(await s.exitStatus(), 0);
});

// Blocking work still waits on a loopback server that accepts and never answers: a page
// fetch on the blocking pool (fetch_token_from_url) and a sign-in on its own thread
// (get_session_token, with the service's address pointed at the same server). Closing the
// window must end the program at once with status 0, neither waiting for the requests (up
// to 30 s) nor crashing when they end after the runtime is gone.
test('closing the main window while blocking work waits on a silent server ends the program at once', async (t) => {
  const sockets = [];
  const silent = createServer((socket) => { sockets.push(socket); });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    silent.close();
  });
  const base = `http://127.0.0.1:${silent.address().port}`;
  const own = await startDriver({ env: { NORVU_API_URL: base } });
  t.after(() => own.stop());
  const s = await own.session();
  t.after(() => s.end());

  await s.run(`window.__PELLIX__.invoke('fetch_token_from_url', { url: arguments[0] + '/output' });
    window.__PELLIX__.invoke('get_session_token', {});`, base);
  await waitFor('both requests to reach the silent server', () => (sockets.length >= 2 ? true : undefined), 20000);

  const closed = Date.now();
  await s.del('/window');
  const status = await s.exitStatus(20000);
  const elapsed = Date.now() - closed;
  t.diagnostic(`the program ended ${elapsed} ms after its window was closed`);
  assert.equal(status, 0);
  // Well under the requests' 30 s time-out, with room for a loaded machine.
  assert.ok(elapsed < 5000, `the program took ${elapsed} ms to end`);
});

test('local storage of the start page survives a restart', async (t) => {
  const value = `kept-${process.pid}-${Date.now()}`;
  const first = await driver.session();
  t.after(() => first.end());
  await first.run('localStorage.setItem("fw-restart", arguments[0])', value);
  await first.del('/window');
  assert.equal(await first.exitStatus(), 0);
  await first.end();

  const second = await driver.session();
  t.after(() => second.end());
  assert.equal(await second.run('return localStorage.getItem("fw-restart")'), value);
});

// Starts the program beside the driver's, on the same X server; answers its exit status (or
// 'running' when it still runs after timeoutMs, then stopped), what it wrote, and when it
// ended (ms after its start). onLine gets each whole line it writes, with its time.
async function startAgain(extraEnv = {}, timeoutMs = 15000, onLine = () => {}) {
  const env = { ...driver.env, DISPLAY: driver.display, XAUTHORITY: driver.xauthority, ...extraEnv };
  const started = Date.now();
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const take = (stream) => {
    let partial = '';
    stream.on('data', (d) => {
      output += d;
      const lines = (partial + d).split('\n');
      partial = lines.pop();
      for (const line of lines) onLine(line, Date.now() - started);
    });
  };
  take(child.stdout);
  take(child.stderr);
  const status = await new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve('running'); }, timeoutMs);
    child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
  return { status, output, endedMs: Date.now() - started };
}

const mainWindows = async () => (await driver.windows()).filter((w) => w.title === 'Norvu Pellix' && w.width > 10);
const mapState = async (id) => (await driver.x11('xwininfo', ['-id', id])).match(/Map State: (\w+)/)?.[1];

test('a second start brings the first window forward and ends with a line', async (t) => {
  const wm = await startWindowManager(driver);
  t.after(() => wm.stop());
  const s = await driver.session();
  t.after(() => s.end());
  const [main] = await waitFor('the window on the X server', async () => {
    const found = await mainWindows();
    return found.length === 1 ? found : undefined;
  });
  // Out of sight first: minimised by the window manager.
  await xcommand(driver, 'xdotool', ['windowminimize', '--sync', main.id]);
  await waitFor('the window to be minimised', async () => ((await mapState(main.id)) === 'IsUnMapped' ? true : undefined));

  const again = await startAgain();
  assert.equal(again.status, 0, again.output);
  assert.equal(again.output.split('\n').filter((l) => l === 'Norvu Pellix is already running: its window was brought forward').length, 1, again.output);
  await waitFor('the first window to come forward', async () => {
    if ((await mapState(main.id)) !== 'IsViewable') return undefined;
    const active = await xcommand(driver, 'xprop', ['-root', '_NET_ACTIVE_WINDOW']).catch(() => '');
    return Number(active.split('#')[1]) === Number(main.id) ? true : undefined;
  });
  // The first instance goes on, alone, with its one window.
  assert.equal(await s.run('return document.readyState'), 'complete');
  assert.deepEqual((await mainWindows()).map((w) => w.id), [main.id]);
});

// A first instance whose main loop does not run (here: the whole process stopped) still owns
// the program's name on the session bus. A second start says at once that it waits for it,
// hands over when the first answers after all, and otherwise ends within seconds without
// running beside it.
test('a second start waits a moment for a first that does not answer, and never runs beside it', async (t) => {
  const s = await driver.session();
  const first = s.pid();
  let stopped = false;
  const stop = () => { process.kill(first, 'SIGSTOP'); stopped = true; };
  const resume = () => { if (stopped) process.kill(first, 'SIGCONT'); stopped = false; };
  t.after(async () => { resume(); await s.end(); });
  await waitFor('the first window', async () => ((await mainWindows()).length === 1 ? true : undefined));
  const note = 'Norvu Pellix is already running but has not answered yet';
  const cases = [
    {
      name: 'the first stays stopped',
      onNote: () => {},
      status: 101,
      lines: [`error while running the application: Norvu Pellix is already running (process ${first}) but does not answer`],
    },
    {
      name: 'the first goes on after the note',
      onNote: resume,
      status: 0,
      lines: ['Norvu Pellix is already running: its window was brought forward'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      stop();
      let noteMs;
      const again = await startAgain({}, 20000, (line, ms) => {
        if (line !== note || noteMs !== undefined) return;
        noteMs = ms;
        c.onNote();
      });
      const seenStopped = stopped;
      resume();
      t.diagnostic(`${c.name}: the note came ${noteMs} ms after the start, which ended after ${again.endedMs} ms`);
      assert.equal(again.status, c.status, again.output);
      const lines = again.output.split('\n');
      assert.equal(lines.filter((l) => l === note).length, 1, again.output);
      for (const line of c.lines) assert.equal(lines.filter((l) => l === line).length, 1, again.output);
      assert.doesNotMatch(again.output, /Cannot tell/);
      // Said a second after it asks; the rest is its own start, on a loaded machine.
      assert.ok(noteMs < 3000, `the note came after ${noteMs} ms`);
      assert.ok(again.endedMs < 10000, `the second start ended after ${again.endedMs} ms`);
      if (c.status !== 0) assert.ok(seenStopped && again.endedMs - noteMs > 3000, again.output);
      // The first goes on, alone, with its one window.
      assert.equal(await s.run('return document.readyState'), 'complete');
      assert.equal((await mainWindows()).length, 1);
    });
  }
});

// GLib tells a second start by the session bus; without one, a start cannot tell and runs.
test('without a session bus the program still starts', async (t) => {
  const s = await driver.session();
  t.after(() => s.end());
  await waitFor('the first window', async () => ((await mainWindows()).length === 1 ? true : undefined));
  const started = startAgain({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/pellix-no-bus' }, 8000);
  await waitFor('its own window', async () => ((await mainWindows()).length === 2 ? true : undefined), 15000);
  const { status, output } = await started;
  assert.equal(status, 'running', output);
  assert.doesNotMatch(output, /already running/);
});

test('without a display the program stops with status 101 and says why', async () => {
  const env = { ...driver.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const status = await new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve('timeout'); }, 15000);
    child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
  assert.equal(status, 101);
  assert.match(stderr, /error while running the application: /);
});

// Last: the driver keeps waiting for a program that never accepts it.
test('without --automation the program accepts no driver', async () => {
  await assert.rejects(driver.session([], 8000));
  const [pid] = driver.programPids().slice(-1);
  assert.ok(pid, 'the program was started');
  // It is running with its window, just not under automation.
  const main = await waitFor('the window on the X server', async () =>
    (await driver.windows()).find((w) => w.title === 'Norvu Pellix' && w.width > 10));
  assert.deepEqual([main.width, main.height], [800, 600]);
});
