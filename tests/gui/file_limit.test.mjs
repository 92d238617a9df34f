// The program under a low limit of open files: broadcast clients take only what the limit
// leaves beside the program's own work, so its actions and windows go on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdirSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { startDriver, freePort, waitFor } from './harness.mjs';

const fileLimit = 256;
const bound = 128; // the limit less the files the program keeps for its own work
const outputTitle = 'Norvu Output';

let driver;
before(async () => { driver = await startDriver(); });
after(async () => { await driver?.stop(); });

// A WebSocket client that completes its handshake, or is closed first: 'open' or 'closed'.
function wsClient(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let head = '';
    const done = (outcome) => { clearTimeout(timer); resolve({ socket, outcome }); };
    const timer = setTimeout(() => done('silent'), 20000);
    socket.on('connect', () => socket.write([
      'GET / HTTP/1.1', `Host: 127.0.0.1:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version: 13', '', ''].join('\r\n')));
    socket.on('data', (d) => {
      head += d;
      if (head.includes('\r\n\r\n')) done(head.startsWith('HTTP/1.1 101') ? 'open' : 'refused');
    });
    socket.on('error', () => {});
    socket.on('close', () => done('closed'));
  });
}

test('under a limit of 256 files, clients beyond the bound are refused and actions and windows go on', async (t) => {
  // The show's OSC target, stored before the start as the page would have saved it.
  const target = createSocket('udp4');
  const received = [];
  target.on('message', (m) => received.push(m.toString('latin1')));
  await new Promise((resolve) => target.bind(0, '127.0.0.1', resolve));
  t.after(() => target.close());
  const dataDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ oscIp: '127.0.0.1', oscPort: target.address().port }));

  const s = await driver.session(['--automation'], 60000, { fileLimit });
  t.after(() => s.end());
  await waitFor('the start-up to finish', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  const line = `The open-file limit of ${fileLimit} files leaves room for ${bound} WebSocket clients at a time`;
  await waitFor('the line of the bound', () => (driver.output().includes(line) ? true : undefined));
  assert.equal(driver.output().split(line).length - 1, 1, 'said once');

  const port = await freePort();
  assert.deepEqual(await s.invoke('ws_server_start', { port }), { ok: `WebSocket server started on port ${port}` });
  // More clients than the limit has files: before the bound, they took every one of them.
  const clients = [];
  for (let i = 0; i < 24; i++) clients.push(...await Promise.all(Array.from({ length: 10 }, () => wsClient(port))));
  t.after(() => { for (const c of clients) c.socket.destroy(); });
  const open = clients.filter((c) => c.outcome === 'open').length;
  assert.equal(open, bound, JSON.stringify(clients.map((c) => c.outcome)));
  assert.equal((await s.invoke('ws_server_status', {})).ok.clientCount, bound);

  // Every action still reaches the show.
  await waitFor('the stored target in force', async () => {
    if (received.length > 0) return true;
    await s.invoke('send_osc', { address: '/limit/first', args: [0] });
    return undefined;
  }, 15000, 200);
  for (let i = 0; i < 50; i++) {
    assert.deepEqual(await s.invoke('send_osc', { address: `/limit/${i}`, args: [i] }), { ok: `Sent OSC: /limit/${i} [Int(${i})]` }, `action ${i}`);
  }
  const sent = () => received.filter((m) => m.startsWith('/limit/') && !m.startsWith('/limit/first'));
  await waitFor('every datagram', () => (sent().length >= 50 ? true : undefined)).catch((e) => {
    throw new Error(`${e.message}: ${sent().length} of 50 arrived`);
  });

  // The output window opens, and the program lives on.
  assert.deepEqual(await s.invoke('open_output_window', { url: 'about:blank', mode: 'floating' }), { ok: null });
  await waitFor('the output window', async () => ((await driver.windows()).some((w) => w.title === outputTitle) ? true : undefined), 20000);
  assert.equal((await s.invoke('ws_server_status', {})).ok.running, true);
  assert.doesNotMatch(driver.output(), /Too many open files/);
});
