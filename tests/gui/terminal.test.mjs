// The real program with its standard output and error going to a terminal that stops reading
// (paused with Ctrl-S): the audience's actions still reach the show, the page still answers,
// and once the terminal reads again it gets the lines kept and the count of those dropped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDriver, waitFor } from './harness.mjs';
import { audienceAction, startLayoutService } from './ws-peer.mjs';

let driver;
let s;
let layout;
let receiver;
const received = [];

before(async () => {
  receiver = createSocket('udp4');
  receiver.on('message', (m) => received.push(m));
  await new Promise((ok) => receiver.bind(0, '127.0.0.1', ok));
  layout = await startLayoutService();
  driver = await startDriver();
  const dataDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ oscIp: '127.0.0.1', oscPort: String(receiver.address().port) }));
  s = await driver.session(['--automation'], 60000, { pausableOutput: true });
  await waitFor('the interface to start', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
});

after(async () => {
  try { s?.resumeOutput(); } catch {}
  await s?.invoke('clear_qe_token', {}).catch(() => {});
  await driver?.stop();
  await layout?.close();
  receiver?.close();
});

test('a terminal that stops reading holds neither the session nor the page', async () => {
  const bad = 3000;
  const actions = 200;
  s.pauseOutput();
  assert.deepEqual(await s.invoke('ws_connect', { socketUrl: layout.url, qeToken: 'test-token' }), { ok: null });
  const client = await waitFor('the session at the layout service', () => layout.clients[0], 10000);
  await waitFor('the session to be connected', async () =>
    ((await s.invoke('ws_get_state', {})).ok === 'connected' ? true : undefined), 10000);
  // Two lines each of about a kilobyte, "Received message:" and "Error handling message:":
  // far more than the pipe and the program's line queue hold together.
  const undecodable = JSON.stringify({ action: 'audienceAction', data: '!'.repeat(1000) });
  for (let i = 0; i < bad; i++) client.send(undecodable);
  for (let i = 0; i < actions; i++) client.send(audienceAction('/n', [i]));
  await waitFor(`${actions} datagrams at the show (${received.length} so far)`,
    () => (received.length >= actions ? true : undefined), 20000);
  assert.equal(received.length, actions);

  // The page's calls are answered while the terminal still reads nothing.
  const asked = Date.now();
  assert.deepEqual(await s.invoke('ws_get_state', {}), { ok: 'connected' });
  assert.ok(Date.now() - asked < 2000, `ws_get_state took ${Date.now() - asked} ms`);

  s.resumeOutput();
  const output = await waitFor('the count of the dropped lines', () => {
    const text = s.output();
    return /\d+ lines were dropped while standard error was not being read/.test(text) ? text : undefined;
  }, 20000);
  const lines = output.split('\n');
  const said = lines.filter((l) => l.startsWith('Received message: ') || l.startsWith('Error handling message: ')).length;
  const dropped = lines
    .map((l) => l.match(/^(\d+) lines? (?:was|were) dropped while standard error was not being read$/))
    .filter(Boolean)
    .reduce((sum, m) => sum + Number(m[1]), 0);
  assert.equal(said + dropped, 2 * bad);
  assert.ok(lines.includes(`WebSocket connected to ${layout.url}`));
});
