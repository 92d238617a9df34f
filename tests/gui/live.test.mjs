// The live sections in the real program: the endpoints switched on from the native "View" menu
// with the keyboard, a datagram and a WebSocket client from the test, a layout service on
// loopback that fills the control map, and the rate limiter's statistics from the back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { connect } from 'node:net';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { focusWindow, freePort, startDriver, startWindowManager, waitFor, xcommand } from './harness.mjs';
import { makeToken } from './layout-service.mjs';
import { audienceAction, oscMessage, startLayoutService } from './ws-peer.mjs';

let driver;
let wm;
let s;
let mainId;
let layout;
let service;
let receiver;
const received = [];
// What the layout service sends each new session as it opens, as a real service does.
let sentAtOpen = null;
const ports = {};
const clients = [];

// --- a client of the program's WebSocket server, on a raw socket ---

// A WebSocket client of the program's broadcast server; answers once the handshake is done.
function wsClient(port) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no WebSocket handshake')); }, 10000);
    let head = '';
    socket.once('error', (e) => { clearTimeout(timer); reject(e); });
    socket.on('data', (d) => {
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        clearTimeout(timer);
        if (!head.startsWith('HTTP/1.1 101')) reject(new Error(head.split('\r\n')[0]));
        else resolve(socket);
      }
    });
    socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  });
}

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// --- the page ---

// Chooses an item of the native "View" menu with the keyboard: F10 opens the menu bar on
// "File", two steps right is "View", whose first item is the framework's own.
async function chooseViewItem(position) {
  await focusWindow(driver, s, mainId);
  const downs = Array(position + 1).fill('Down');
  await xcommand(driver, 'xdotool', ['key', '--delay', '150', 'F10', 'Right', 'Right', ...downs, 'Return']);
}
const viewItems = { osc: 1, ws: 2, http: 3, rateLimiter: 4 };

const text = (selector) => s.run('const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : null;', selector);
const statusLine = (name) => text(`[data-section="${name}"] [data-testid="status-line"]`);

// The console's rows: [label, message], newest first.
const consoleRows = () => s.run(`return Array.from(document.querySelectorAll('[data-testid="console-list"] [data-entry-id]'))
  .map((row) => Array.from(row.children).slice(1).map((c) => c.textContent.trim()));`);

async function saveScreenshot(name) {
  const dir = join(process.env.PELLIX_BINARY_DIR ?? '.', 'gui-artifacts');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await s.get('/screenshot'), 'base64'));
}

before(async () => {
  receiver = createSocket('udp4');
  receiver.on('message', (m) => received.push(m));
  await new Promise((ok) => receiver.bind(0, '127.0.0.1', ok));
  layout = await startLayoutService({ onClient: (client) => sentAtOpen && client.send(sentAtOpen) });
  ports.osc = await freeUdpPort();
  ports.ws = await freePort();

  driver = await startDriver({ screen: '1920x1080x24' });
  wm = await startWindowManager(driver);
  // The ports and the OSC target are the test's, picked by the system, in the settings file
  // that the interface reads when it starts.
  const dataDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({
    oscServerPort: ports.osc, wsServerPort: ports.ws, oscIp: '127.0.0.1', oscPort: String(receiver.address().port),
  }));
  s = await driver.session();
  const ready = () => waitFor('the interface to start', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  await ready();
  const main = await waitFor('the main window', async () =>
    (await driver.windows()).find((w) => w.title === 'Norvu Pellix' && w.width > 10));
  mainId = main.id;
});

after(async () => {
  for (const c of clients) c.destroy();
  // The connection stored its token in the keyring; the next test file starts without it.
  await s?.invoke('clear_qe_token', {}).catch(() => {});
  await driver?.stop();
  wm?.stop();
  await layout?.close();
  receiver?.close();
});

test('"Enable OSC Server" in the View menu starts the listener, whose datagrams reach the console', async () => {
  await chooseViewItem(viewItems.osc);
  await waitFor('the OSC Server section', async () => ((await text('[data-section="osc-server"]')) ? true : undefined));
  const status = await waitFor('the listener to run', async () => {
    const answer = await s.invoke('osc_server_status', {});
    return answer.ok?.running ? answer.ok : undefined;
  });
  assert.equal(status.port, ports.osc);
  // The status line shows the address once the machine's own address is known.
  const line = await statusLine('osc-server');
  assert.ok(line === '' || line === `osc://${status.localIp}:${ports.osc}`, line);

  const sender = createSocket('udp4');
  try {
    const packet = oscMessage('/live/probe', [42, { f: 0.5 }, 'hello']);
    // A datagram may arrive before the socket is bound; it is sent again until one is seen.
    await waitFor('the datagram in the console', async () => {
      const rows = await consoleRows();
      if (rows.some(([label, message]) => label === 'IN-OSC' && message === '{"address":"/live/probe","args":[42,0.5,"hello"]}')) return true;
      await new Promise((ok) => sender.send(packet, ports.osc, '127.0.0.1', ok));
      return undefined;
    }, 10000, 250);
  } finally {
    sender.close();
  }
});

test('"Enable WebSocket Server" starts the broadcast server, which counts a client of the test', async () => {
  await chooseViewItem(viewItems.ws);
  await waitFor('the WebSocket Server section', async () => ((await text('[data-section="ws-server"]')) ? true : undefined));
  const client = await waitFor('the handshake', () => wsClient(ports.ws).catch(() => undefined), 10000, 200);
  clients.push(client);
  // The page asks for the status every 2 seconds.
  await waitFor('the client count', async () => ((await statusLine('ws-server'))?.endsWith('Clients: 1') ? true : undefined), 10000, 200);
});

test('a layout service on loopback fills the control map, and its actions light their rows', async () => {
  // Connected as a user does: a pasted token and the session's URL in the connect dialog.
  await s.click(await s.find('css selector', '[data-testid="connection-button"]'));
  await waitFor('the connect dialog', async () =>
    ((await s.run(`return !!document.querySelector('.modal.modal-open #url-input')`)) ? true : undefined));
  await s.click(await s.find('xpath', "//div[contains(@class,'modal-open')]//button[normalize-space()='Token']"));
  await s.type(await s.find('css selector', '#token-input'), makeToken('KLD-LIVE0001'));
  await s.type(await s.find('css selector', '#socket-url-input'), layout.url);
  await s.click(await s.find('xpath', "//div[contains(@class,'modal-open')]//button[normalize-space()='Connect']"));
  service = await waitFor('the session', async () => layout.clients[0]);
  await waitFor('the layout id', async () => ((await text('[data-testid="layout-id"]')) === 'KLD-LIVE0001' ? true : undefined));
  await waitFor('the Control Map section', async () => ((await text('[data-testid="control-map"]')) ? true : undefined));
  service.send(JSON.stringify({
    action: 'setLayoutState',
    data: { audienceSize: 7, layoutId: 'KLD-LIVE0001', controlMap: { '/live/slider/2': 'Slider', '/live/button/1': 'Button', '/live/pad': 'XYPad' } },
  }));
  const rows = () => s.run(`return Array.from(document.querySelectorAll('[data-testid="control-map"] tbody tr'))
    .map((r) => Array.from(r.cells).map((c) => c.innerText.replace(/\\s+/g, ' ').trim()));`);
  await waitFor('the rows', async () => ((await rows()).length === 3 ? true : undefined));
  assert.deepEqual(await rows(), [
    ['XYPad 0', 'XYPad', '/live/pad', 'float: x, float: y', '—'],
    ['Button 1', 'Button', '/live/button/1', 'impulse', '—'],
    ['Slider 2', 'Slider', '/live/slider/2', 'float: 0-1', '—'],
  ]);
  assert.equal(await text('[data-testid="control-count"]'), '3 controls');
  await waitFor('the audience', async () =>
    ((await s.run('return document.querySelectorAll("[data-testid=audience-indicator] [data-glyph]").length')) === 7 ? true : undefined));

  // The row is lit for 500 ms after the action: a watch in the page sees it light.
  await s.run(`window.__lit = false;
    const row = document.querySelector('[data-address="/live/slider/2"]');
    new MutationObserver(() => { if (row.classList.contains('map-row-active')) window.__lit = true; })
      .observe(row, { attributes: true, attributeFilter: ['class'] });`);
  const before = received.length;
  service.send(audienceAction('/live/slider/2', [{ f: 0.25 }]));
  await waitFor('the live value', async () => ((await rows())[2][4] === '0.25 (1)' ? true : undefined));
  assert.equal(await s.run('return window.__lit'), true);
  await saveScreenshot('live-control-map');
  // The action went on to the show's OSC target.
  await waitFor('the datagram at the OSC target', async () => (received.length > before ? true : undefined));
  assert.equal(received.at(-1).subarray(0, 16).toString('latin1'), '/live/slider/2\0\0');
  await waitFor('the row to go dark', async () =>
    ((await s.run('return document.querySelector(".map-row-active") === null')) ? true : undefined), 5000);
});

test('a strategy chosen in the Rate Limiter section brings the back end\'s statistics line', async () => {
  await chooseViewItem(viewItems.rateLimiter);
  await waitFor('the Rate Limiter section', async () => ((await text('[data-section="rate-limiter"]')) ? true : undefined));
  await s.click(await s.find('css selector', '#rate-limit-strategy option[value="discard"]'));
  await waitFor('the discard strategy', async () =>
    ((await s.run('return document.querySelector("#rate-limit-strategy").value')) === 'discard' ? true : undefined));
  for (let i = 0; i < 20; i++) service.send(audienceAction('/live/slider/2', [{ f: i / 20 }]));
  const line = await waitFor('the statistics line', async () => {
    const t = await statusLine('rate-limiter');
    const m = t && t.match(/^Queue: (\d+)\s+Sent: (\d+)\s+Discarded: (\d+)$/);
    return m && Number(m[2]) > 0 ? m : undefined;
  }, 10000, 100).catch(async (e) => { throw new Error(`${e.message}: ${await statusLine('rate-limiter')}`); });
  assert.ok(Number(line[3]) >= 0);
  await saveScreenshot('live-sections');
});

test('a layout state that the service sends as the session opens fills the new control map', async () => {
  // Disconnected by the user, then connected again from the dialog, which kept its texts.
  await s.click(await s.find('css selector', '[data-testid="connection-button"]'));
  await waitFor('the disconnect', async () => ((await text('[data-testid="connection-button"]')) === 'Connect' ? true : undefined));
  await waitFor('the Control Map to go', async () => ((await text('[data-testid="control-map"]')) === null ? true : undefined));
  sentAtOpen = JSON.stringify({
    action: 'setLayoutState',
    data: { audienceSize: 2, layoutId: 'KLD-LIVE0001', controlMap: { '/open/button/4': 'Button', '/open/slider/1': 'Slider' } },
  });
  const sessions = layout.clients.length;
  await s.click(await s.find('css selector', '[data-testid="connection-button"]'));
  await waitFor('the connect dialog', async () =>
    ((await s.run(`return !!document.querySelector('.modal.modal-open #socket-url-input')`)) ? true : undefined));
  await s.click(await s.find('xpath', "//div[contains(@class,'modal-open')]//button[normalize-space()='Connect']"));
  await waitFor('the new session', async () => (layout.clients.length > sessions ? true : undefined));
  await waitFor('the Control Map section', async () => ((await text('[data-testid="control-map"]')) ? true : undefined));
  await waitFor('the rows of the state sent at opening', async () =>
    ((await text('[data-testid="control-count"]')) === '2 controls' ? true : undefined), 5000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await text('[data-testid="control-count"]')}`); });
  const labels = await s.run(`return Array.from(document.querySelectorAll('[data-testid="control-map"] tbody tr'))
    .map((r) => r.cells[0].innerText.trim());`);
  assert.deepEqual(labels, ['Slider 1', 'Button 4']);
});
