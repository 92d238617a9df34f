// The real program's monitors, output window, store files and native menu bar under Xvfb, with
// openbox as the window manager so that full screen is honoured. Window geometry and state are
// read from the X server itself; pages run in the program's web views.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';
import { setTimeout as sleep } from 'node:timers/promises';
import { focusWindow, startDriver, startWindowManager, waitFor } from './harness.mjs';

const outputTitle = 'Norvu Output';
const mainTitle = 'Norvu Pellix';

let driver;
let wm;
let s;
let xenv;

function x(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: xenv, timeout: 10000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

// Top-level client windows with a title: id, title, size and absolute position.
async function clientWindows(title) {
  const out = await driver.windowTree();
  const found = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    // GTK's 10 by 10 client leader carries the title too.
    if (m && m[2] === title && Number(m[3]) > 10) {
      found.push({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]), x: Number(m[5]), y: Number(m[6]) });
    }
  }
  return found;
}

async function isFullscreen(id) {
  return (await x('xprop', ['-id', id, '_NET_WM_STATE'])).includes('_NET_WM_STATE_FULLSCREEN');
}

// Waits until exactly one window has the title and fits the check; returns it.
function oneWindow(title, check = () => true, what = `one ${title} window`) {
  return waitFor(what, async () => {
    const windows = await clientWindows(title);
    return windows.length === 1 && (await check(windows[0])) ? windows[0] : undefined;
  }, 10000, 100);
}

function noWindow(title) {
  return waitFor(`no ${title} window`, async () => ((await clientWindows(title)).length === 0 ? true : undefined), 10000, 100);
}

async function closeOutput() {
  assert.deepEqual(await s.invoke('close_output_window', {}), { ok: null });
  await noWindow(outputTitle);
}

// An outside page on loopback: the page reports what it sees to /report.
let pageServer;
const reports = [];
const outsidePage = `<!doctype html><html><head><title>outside</title></head><body>outside
<script>
  const report = (what) => fetch('/report', { method: 'POST', body: JSON.stringify(what) });
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellixIpc;
  const tries = ['plugin:store|load', 'plugin:event|listen', 'open_output_window', 'get_monitors', 'no_such_command'];
  (async () => {
    const answers = {};
    for (const cmd of tries) {
      if (!h) { answers[cmd] = 'no handler'; continue; }
      answers[cmd] = await h.postMessage(JSON.stringify({ id: 1, cmd, args: { path: 'settings.json', url: location.href, mode: 'floating' } }))
        .then((ok) => ({ ok }), (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }));
    }
    const opened = window.open(location.href + 'popup');
    const notifications = typeof Notification === 'undefined' ? 'none' : await Notification.requestPermission();
    await report({ bridge: typeof window.__PELLIX__, answers, opened: opened === null, notifications });
    if (location.hash === '#leave') {
      location.href = 'app://localhost/';
      setTimeout(() => report({ after: location.href }), 1500);
    }
  })();
</script></body></html>`;

// A page that offers two files to save: a link with "download" and a response sent as an
// attachment. The server notes each time one of them is asked for.
const downloadsAsked = [];
const downloadPage = `<!doctype html><html><head><title>downloads</title></head><body>
<a id="link" download="pellix-probe2.txt" href="/pellix-probe2.txt">file</a>
<script>
  document.getElementById('link').click();
  setTimeout(() => { location.href = '/pellix-probe.bin'; }, 300);
</script></body></html>`;

before(async () => {
  pageServer = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { reports.push(JSON.parse(body)); res.end(); });
      return;
    }
    if (req.url === '/downloads') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(downloadPage);
      return;
    }
    if (req.url === '/pellix-probe.bin' || req.url === '/pellix-probe2.txt') {
      downloadsAsked.push(req.url);
      res.writeHead(200, {
        'content-type': req.url.endsWith('.bin') ? 'application/octet-stream' : 'text/plain',
        ...(req.url.endsWith('.bin') ? { 'content-disposition': 'attachment; filename="pellix-probe.bin"' } : {}),
      });
      res.end('probe\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(outsidePage);
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));

  // Wider than the largest window here, so the window manager never shrinks one to fit.
  driver = await startDriver({ screen: '1920x1080x24' });
  xenv = { ...driver.env, DISPLAY: driver.display, XAUTHORITY: driver.xauthority };
  wm = await startWindowManager(driver);
  s = await driver.session();
  await s.run(`window.__closed = 0;
    window.__PELLIX__.listen('output-window-closed', (e) => { window.__closed++; window.__closedPayload = e.payload; });`);
});

after(async () => {
  await driver?.stop();
  wm?.stop();
  pageServer?.close();
});

const pageUrl = () => `http://127.0.0.1:${pageServer.address().port}/`;

test('the one monitor of Xvfb is listed in physical pixels', async () => {
  const text = await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__PELLIX__.invoke('get_monitors', {}).then((v) => done(JSON.stringify(v)), (e) => done(String(e)));`);
  const monitors = JSON.parse(text);
  assert.equal(monitors.length, 1, text);
  const [monitor] = monitors;
  assert.deepEqual(Object.keys(monitor), ['name', 'position', 'size']);
  assert.equal(typeof monitor.name, 'string');
  assert.ok(monitor.name.length > 0);
  assert.deepEqual(monitor.position, [0, 0]);
  assert.deepEqual(monitor.size, [1920, 1080]);
});

test('at a scale factor of 2 the monitor is still listed in device pixels', async () => {
  const scaled = await startDriver({ screen: '1920x1080x24', env: { GDK_SCALE: '2' } });
  try {
    const s2 = await scaled.session();
    assert.equal(await s2.run('return window.devicePixelRatio'), 2);
    const answer = await s2.invoke('get_monitors', {});
    assert.deepEqual(answer.ok.map((m) => [m.position, m.size]), [[[0, 0], [1920, 1080]]]);
  } finally {
    await scaled.stop();
  }
});

test('floating output windows take the given size, 1280 by 720 without one', async () => {
  const cases = [
    ['no size', { mode: 'floating' }, [1280, 720]],
    ['a given size', { mode: 'floating', width: 800, height: 600 }, [800, 600]],
    ['width only', { mode: 'floating', width: 640, height: null }, [640, 720]],
    ['"Fullscreen" is not full screen', { mode: 'Fullscreen', monitorIndex: 0 }, [1280, 720]],
  ];
  for (const [name, args, [width, height]] of cases) {
    assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), ...args }), { ok: null }, name);
    const w = await oneWindow(outputTitle, (w) => w.width === width && w.height === height, `${name}: ${width}x${height}`);
    assert.equal(await isFullscreen(w.id), false, name);
    await closeOutput();
  }
});

test('full screen on monitor 0 places the window there, then makes it full screen', async () => {
  assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), mode: 'fullscreen', monitorIndex: 0 }), { ok: null });
  const w = await oneWindow(outputTitle, async (w) => w.width === 1920 && w.height === 1080 && (await isFullscreen(w.id)));
  assert.deepEqual([w.x, w.y], [0, 0]);
  await closeOutput();

  // Without an index: full screen where the window manager puts it.
  assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), mode: 'fullscreen' }), { ok: null });
  await oneWindow(outputTitle, async (w) => w.width === 1920 && w.height === 1080 && (await isFullscreen(w.id)));
  await closeOutput();
});

test('an index beyond the monitors opens a plain window at the default size', async () => {
  assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), mode: 'fullscreen', monitorIndex: 1 }), { ok: null });
  const w = await oneWindow(outputTitle, (w) => w.width === 800 && w.height === 600);
  await sleep(300);
  assert.equal(await isFullscreen(w.id), false);
  await closeOutput();
});

test('arguments that cannot make a window are refused and build none', async () => {
  const closedBefore = await s.run('return window.__closed');
  const cases = [
    ['relative URL', { url: 'example', mode: 'floating' }, 'relative URL without a base'],
    ['no mode', { url: pageUrl() }, 'invalid args `mode` for command `open_output_window`: command open_output_window missing required key mode'],
    ['negative index', { url: pageUrl(), mode: 'fullscreen', monitorIndex: -1 }, undefined],
    ['text width', { url: pageUrl(), mode: 'floating', width: '800' }, undefined],
  ];
  for (const [name, args, error] of cases) {
    const answer = await s.invoke('open_output_window', args);
    assert.equal(answer.type, 'string', `${name}: ${JSON.stringify(answer)}`);
    if (error) assert.equal(answer.err, error, name);
    else assert.match(answer.err, /^invalid args `(monitorIndex|width)` for command `open_output_window`: /, name);
  }
  await sleep(300);
  assert.deepEqual(await clientWindows(outputTitle), []);
  assert.equal(await s.run('return window.__closed'), closedBefore);
});

test('each closed output window is reported once; a replacement leaves one window', async () => {
  await s.run('window.__closed = 0');
  assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), mode: 'floating' }), { ok: null });
  await oneWindow(outputTitle);
  assert.deepEqual(await s.invoke('open_output_window', { url: pageUrl(), mode: 'floating', width: 900, height: 500 }), { ok: null });
  await waitFor('the first close event', async () => ((await s.run('return window.__closed')) === 1 ? true : undefined));
  await oneWindow(outputTitle, (w) => w.width === 900 && w.height === 500);
  await sleep(500);
  assert.equal((await clientWindows(outputTitle)).length, 1);

  // Closed the way a user closes it: the window manager's close key asks the window to go.
  const [w] = await clientWindows(outputTitle);
  await x('xdotool', ['windowactivate', '--sync', w.id]);
  await x('xdotool', ['key', 'alt+F4']);
  await noWindow(outputTitle);
  await waitFor('the second close event', async () => ((await s.run('return window.__closed')) === 2 ? true : undefined));
  await sleep(500);
  assert.equal(await s.run('return window.__closed'), 2);
  assert.equal(await s.run('return window.__closedPayload'), null);

  // Closing when nothing is open changes nothing.
  assert.deepEqual(await s.invoke('close_output_window', {}), { ok: null });
  await sleep(300);
  assert.equal(await s.run('return window.__closed'), 2);
});

test('the outside page of the output window gets no bridge and cannot reach the program', async () => {
  reports.length = 0;
  assert.deepEqual(await s.invoke('open_output_window', { url: `${pageUrl()}#leave`, mode: 'floating' }), { ok: null });
  const first = await waitFor('the page report', () => reports[0], 10000, 100);
  assert.deepEqual(first, {
    bridge: 'undefined',
    answers: {
      'plugin:store|load': { err: 'Command plugin:store|load not allowed by ACL' },
      'plugin:event|listen': { err: 'Command plugin:event|listen not allowed by ACL' },
      open_output_window: { err: 'Command open_output_window not allowed by ACL' },
      get_monitors: { err: 'Command get_monitors not allowed by ACL' },
      no_such_command: { err: 'Command no_such_command not allowed by ACL' },
    },
    opened: true,
    notifications: 'denied',
  });
  const second = await waitFor('the report after the navigation', () => reports[1], 10000, 100);
  assert.deepEqual(second, { after: `${pageUrl()}#leave` });
  assert.equal((await clientWindows(outputTitle)).length, 1);
  await closeOutput();
});

test('an output address without "//" is an outside page all the same', async () => {
  reports.length = 0;
  const page = `<!doctype html><title>data</title><script>
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellixIpc;
    (async () => {
      const answer = h
        ? await h.postMessage(JSON.stringify({ id: 1, cmd: 'get_monitors', args: {} }))
          .then((ok) => ({ ok }), (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }))
        : 'no handler';
      await fetch('${pageUrl()}report', { method: 'POST', body: JSON.stringify({ bridge: typeof window.__PELLIX__, scheme: location.protocol, answer }) });
    })();
  </script>`;
  const url = `data:text/html,${encodeURIComponent(page)}`;
  assert.deepEqual(await s.invoke('open_output_window', { url, mode: 'floating' }), { ok: null });
  const report = await waitFor('the data page\'s report', () => reports[0], 10000, 100);
  assert.deepEqual(report, { bridge: 'undefined', scheme: 'data:', answer: { err: 'Command get_monitors not allowed by ACL' } });
  await closeOutput();
});

// Files named after the probes anywhere under the program's home (the Downloads folder
// included), partial downloads too.
function probeFiles() {
  return readdirSync(driver.dir, { recursive: true }).filter((name) => basename(String(name)).includes('pellix-probe'));
}

test('a page in the output window saves no file to the disk', async () => {
  downloadsAsked.length = 0;
  assert.deepEqual(await s.invoke('open_output_window', { url: `${pageUrl()}downloads`, mode: 'floating' }), { ok: null });
  // The attachment is known to be one only from its response, so it is always asked for.
  await waitFor('the attachment to be asked for', () => (downloadsAsked.includes('/pellix-probe.bin') ? true : undefined), 10000, 100);
  await sleep(2000);
  assert.deepEqual(probeFiles(), []);
  await closeOutput();
});

test('the main window stays on the program\'s pages', async () => {
  const before = await s.run('return location.href');
  await s.run('location.href = arguments[0]', pageUrl());
  await sleep(1500);
  assert.equal(await s.run('return location.href'), before);
  assert.equal(await s.run('return typeof window.__PELLIX__'), 'object');
});

// --- the store, across a restart ---

// A file of its own: the interface keeps its settings in "settings.json" and saves them itself.
const storeName = 'bridge-test.json';
const storeFile = () => join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix', storeName);

test('settings saved through the bridge are in the data folder and load after a restart', async () => {
  const saved = await s.runAsync(`const done = arguments[arguments.length - 1];
    const I = window.__PELLIX__.invoke;
    (async () => {
      const rid = await I('plugin:store|load', { path: arguments[0] });
      await I('plugin:store|set', { rid, key: 'oscIp', value: '10.0.0.5' });
      await I('plugin:store|set', { rid, key: 'messageTypeMappings', value: [{ oscAddress: '/a', messageType: 'postcard' }] });
      await I('plugin:store|set', { rid, key: 'wsServerPort', value: null });
      await I('plugin:store|save', { rid });
      return { rid, refused: await I('plugin:store|load', { path: '../outside.json' }).catch((e) => e) };
    })().then(done, (e) => done({ error: String(e) }));`, storeName);
  assert.equal(typeof saved.rid, 'number', JSON.stringify(saved));
  assert.equal(saved.refused, 'Invalid store file name: ../outside.json');
  assert.deepEqual(JSON.parse(readFileSync(storeFile(), 'utf8')),
    { oscIp: '10.0.0.5', messageTypeMappings: [{ oscAddress: '/a', messageType: 'postcard' }], wsServerPort: null });

  await s.end();
  s = await driver.session();
  const loaded = await s.runAsync(`const done = arguments[arguments.length - 1];
    const I = window.__PELLIX__.invoke;
    (async () => {
      const rid = await I('plugin:store|load', { path: arguments[0] });
      const out = {};
      for (const key of ['oscIp', 'messageTypeMappings', 'wsServerPort', 'url']) out[key] = await I('plugin:store|get', { rid, key });
      return out;
    })().then(done, (e) => done({ error: String(e) }));`, storeName);
  assert.deepEqual(loaded, {
    oscIp: ['10.0.0.5', true],
    messageTypeMappings: [[{ oscAddress: '/a', messageType: 'postcard' }], true],
    wsServerPort: [null, true],
    url: [null, false],
  });
});

// --- the native menu bar ---

// The root window as a PNG, from xwd's true-colour ZPixmap (24 or 32 bits a pixel).
async function screenshot(file) {
  const xwd = await new Promise((resolve, reject) => {
    execFile('xwd', ['-root', '-silent'], { env: xenv, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 10000 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
  const u32 = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, bitsPerPixel, bytesPerLine, ncolors] = [u32(0), u32(4), u32(5), u32(11), u32(12), u32(19)];
  assert.ok(bitsPerPixel === 24 || bitsPerPixel === 32, `${bitsPerPixel} bits per pixel`);
  const bytes = bitsPerPixel / 8;
  const little = u32(7) === 0;
  const start = headerSize + ncolors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let row = 0; row < height; row++) {
    raw[row * (width * 3 + 1)] = 0;
    for (let col = 0; col < width; col++) {
      const at = start + row * bytesPerLine + col * bytes;
      const p = little ? xwd.readUIntLE(at, bytes) : xwd.readUIntBE(at, bytes);
      const o = row * (width * 3 + 1) + 1 + col * 3;
      raw[o] = (p >> 16) & 255;
      raw[o + 1] = (p >> 8) & 255;
      raw[o + 2] = p & 255;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

test('the page builds the View menu into a native menu bar whose check items report clicks', async () => {
  const main = await oneWindow(mainTitle);
  // The interface sets its own application menu while it starts; the menu made here comes after.
  await waitFor('the interface to start', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  const heightBefore = main.height;

  const built = await s.runAsync(`const done = arguments[arguments.length - 1];
    const I = window.__PELLIX__.invoke;
    window.__menuEvents = [];
    (async () => {
      await window.__PELLIX__.listen('menu-event', (e) => window.__menuEvents.push(e.payload));
      const checks = [];
      for (const [id, text] of [['osc-server', 'Enable OSC Server'], ['ws-server', 'Enable WebSocket Server'],
                                ['http-poller', 'Enable HTTP Poller'], ['rate-limiter', 'Enable Rate Limiter']]) {
        const [rid] = await I('plugin:menu|new', { kind: 'Check', options: { id, text, checked: false } });
        checks.push([rid, 'Check']);
      }
      const [menu] = await I('plugin:menu|create_default', {});
      let view = await I('plugin:menu|get', { rid: menu, kind: 'Menu', id: 'view' });
      if (!view) {
        for (const [rid, kind] of await I('plugin:menu|items', { rid: menu, kind: 'Menu' })) {
          if (kind === 'Submenu' && (await I('plugin:menu|text', { rid, kind })) === 'View') { view = [rid, kind]; break; }
        }
      }
      await I('plugin:menu|append', { rid: view[0], kind: view[1], items: checks });
      await I('plugin:menu|set_as_app_menu', { rid: menu });
      await I('plugin:menu|set_checked', { rid: checks[3][0], kind: 'Check', checked: true });
      window.__checks = checks;
      return { ok: true };
    })().then(done, (e) => done({ error: String(e) }));`);
  assert.deepEqual(built, { ok: true });

  // The bar takes its room above the web view.
  const barHeight = await waitFor('the menu bar', async () => {
    const h = await s.run('return window.innerHeight');
    return h < heightBefore ? heightBefore - h : undefined;
  });
  assert.ok(barHeight >= 15 && barHeight <= 60, `menu bar of ${barHeight} px`);
  const dir = join(process.env.PELLIX_BINARY_DIR ?? '.', 'gui-artifacts');
  mkdirSync(dir, { recursive: true });
  await screenshot(join(dir, 'main-window-menu-bar.png'));

  // Open the View menu from the keyboard and choose "Enable OSC Server". The keys go to the
  // focused window, so first the window manager and then the page itself must have the focus;
  // the pointer goes where no menu opens, so that no item is chosen under it.
  await focusWindow(driver, s, main.id);
  await x('xdotool', ['key', '--delay', '150', 'F10', 'Right', 'Right']);
  // A change while the menu is open leaves the open menu in place; the bar follows once it closes.
  assert.deepEqual(await s.invoke('plugin:menu|set_text', { rid: (await s.run('return window.__checks'))[2][0], kind: 'Check', text: 'Enable HTTP Poller' }), { ok: null });
  await x('xdotool', ['key', '--delay', '150', 'Down', 'Down', 'Return']);
  const events = await waitFor('the menu event', async () => {
    const seen = await s.run('return window.__menuEvents');
    return seen.length > 0 ? seen : undefined;
  });
  assert.deepEqual(events, ['osc-server']);
  const states = await s.runAsync(`const done = arguments[arguments.length - 1];
    Promise.all(window.__checks.map(([rid, kind]) => window.__PELLIX__.invoke('plugin:menu|is_checked', { rid, kind }))).then(done);`);
  assert.deepEqual(states, [true, false, false, true]);
});
