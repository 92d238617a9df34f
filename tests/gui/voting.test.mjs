// The voting game in the real program: chosen in the page, it polls a layout service (a small
// WebSocket server of this test on loopback) for vote totals, counts "/vote/" datagrams sent to
// the program's OSC listener, and sends its status by OSC to a UDP receiver of this test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { createSocket } from 'node:dgram';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, freePort, waitFor } from './harness.mjs';

// The program embeds the built interface when ui/build exists at configure time, else only a
// placeholder page that has no project box.
const sourceDir = process.env.PELLIX_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '../..');
const interfaceBuilt = existsSync(join(sourceDir, 'ui/build/index.html'));

let driver;
before(async () => { if (interfaceBuilt) driver = await startDriver(); });
after(async () => { await driver?.stop(); });

// ---- a layout service: accepts one WebSocket session and answers vote polls

function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, n])
    : n < 65536 ? Buffer.from([0x81, 126, n >> 8, n & 0xff])
      : Buffer.concat([Buffer.from([0x81, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// Reads the client's (masked) frames from buf; returns [{opcode, data}] and the rest.
function readFrames(buf) {
  const frames = [];
  for (let i = 0; i < 10000; i++) {
    if (buf.length < 2) break;
    const opcode = buf[0] & 0x0f;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); at = 4; }
    else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); at = 10; }
    const masked = (buf[1] & 0x80) !== 0;
    const mask = masked ? buf.subarray(at, at + 4) : null;
    if (masked) at += 4;
    if (buf.length < at + len) break;
    const data = Buffer.from(buf.subarray(at, at + len));
    if (mask) for (let j = 0; j < data.length; j++) data[j] ^= mask[j % 4];
    frames.push({ opcode, data });
    buf = buf.subarray(at + len);
  }
  return [frames, buf];
}

async function startLayoutService() {
  const service = { received: [], totals: {}, sockets: new Set(), requests: [] };
  const server = createServer((req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket) => {
    service.requests.push(req.url);
    const accept = createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    service.sockets.add(socket);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      const [frames, rest] = readFrames(Buffer.concat([pending, chunk]));
      pending = rest;
      for (const f of frames) {
        if (f.opcode === 0x9) socket.write(Buffer.concat([Buffer.from([0x8a, f.data.length]), f.data]));
        else if (f.opcode === 0x8) socket.end();
        else if (f.opcode === 0x1) {
          const text = f.data.toString();
          service.received.push(text);
          // The service answers each poll with its running totals.
          if (JSON.parse(text).action === 'tarvexGetVotes') {
            socket.write(frame(JSON.stringify({ action: 'tarvexVotes', data: service.totals })));
          }
        }
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => service.sockets.delete(socket));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  service.url = `ws://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((ok) => {
    for (const s of service.sockets) s.destroy();
    server.close(ok);
  });
  return service;
}

// ---- OSC over UDP

const pad4 = (b) => Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
const oscMessage = (address) => Buffer.concat([pad4(Buffer.from(address)), pad4(Buffer.from(','))]);

function readOscString(buf, at) {
  const end = buf.indexOf(0, at);
  return [buf.toString('utf8', at, end), (end + 4) & ~3];
}

// A message with string arguments only, as the game sends them.
function parseOsc(buf) {
  const [address, afterAddress] = readOscString(buf, 0);
  const [tags, afterTags] = readOscString(buf, afterAddress);
  const args = [];
  let at = afterTags;
  for (const tag of tags.slice(1)) {
    if (tag !== 's') return { address, tags, args };
    const [s, next] = readOscString(buf, at);
    args.push(s);
    at = next;
  }
  return { address, tags, args };
}

async function startReceiver() {
  const socket = createSocket('udp4');
  const messages = [];
  socket.on('message', (msg) => messages.push(parseOsc(msg)));
  await new Promise((ok) => socket.bind(0, '127.0.0.1', ok));
  return { socket, messages, port: socket.address().port, close: () => new Promise((ok) => socket.close(ok)) };
}

// ---- the page

const teamVotes = `const out = {};
  for (const cell of document.querySelectorAll('[data-team]')) {
    out[cell.getAttribute('data-team')] = cell.querySelector('[data-testid="team-votes"]').textContent;
  }
  return out;`;

const clickButton = `const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]);
  if (!b) return false;
  b.click();
  return true;`;

test('the voting game polls the layout, counts OSC votes and sends its status by OSC',
  { skip: interfaceBuilt ? false : 'the program embeds the placeholder page: build ui/ first' }, async (t) => {
  const service = await startLayoutService();
  t.after(() => service.close());
  const receiver = await startReceiver();
  t.after(() => receiver.close());
  const sender = createSocket('udp4');
  t.after(() => new Promise((ok) => sender.close(ok)));

  const s = await driver.session();
  t.after(() => s.end());
  // A choice made before the settings have loaded would be overwritten by them.
  await waitFor('the page\'s start-up', async () =>
    (await s.run('return !!document.querySelector(\'[data-ready="true"] [data-testid="project-select"]\')')) || undefined, 20000, 100);

  // Choose the game as the user does.
  assert.equal(await s.run(`const sel = document.querySelector('[data-testid="project-select"]');
    sel.value = 'tarvex';
    sel.dispatchEvent(new Event('change', { bubbles: true }));
    return sel.value;`), 'tarvex');
  await waitFor('the panel', async () =>
    (await s.run('return document.querySelector(\'[data-testid="phase"]\')?.textContent')) === 'Countdown' || undefined);

  // Where the game's OSC goes, where votes come in, and the layout session. The OSC target is set
  // after the choice so that it is the last setting the program receives.
  const oscPort = await freePort();
  assert.deepEqual(await s.invoke('osc_server_start', { port: oscPort }), { ok: `OSC server started on port ${oscPort}` });
  t.after(() => s.invoke('osc_server_stop', {}).catch(() => {}));
  assert.deepEqual(await s.invoke('set_osc_settings', { ip: '127.0.0.1', port: String(receiver.port), conformArgsToFloat: false }),
    { ok: `OSC to 127.0.0.1: ${receiver.port}: false` });
  assert.deepEqual(await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'test-token' }), { ok: null });

  // Polls reach the service at the poll period, each answered; in the countdown they ask to clear.
  const polls = () => service.received.filter((m) => m.startsWith('{"action":"tarvexGetVotes"'));
  await waitFor('three polls', () => (polls().length >= 3 ? true : undefined), 15000);
  assert.equal(service.requests[0], '/?qeToken=test-token');
  assert.equal(polls()[0], '{"action":"tarvexGetVotes","data":{"clearVotes":true}}');
  const pollCount = polls().length;
  await sleep(2000);
  const perTwoSeconds = polls().length - pollCount;
  assert.ok(perTwoSeconds >= 2 && perTwoSeconds <= 5, `about one poll per 500 ms, got ${perTwoSeconds} in 2 s`);

  // Into the voting phase, then votes from the layout's totals and from OSC datagrams.
  assert.equal(await s.run(clickButton, 'Advance Phase'), true);
  await waitFor('the voting phase', async () =>
    (await s.run('return document.querySelector(\'[data-testid="phase"]\').textContent')) === 'Voting' || undefined);
  await waitFor('a poll without clearVotes', () => (polls().at(-1) === '{"action":"tarvexGetVotes"}' ? true : undefined));
  service.totals = { BAY: 3 };
  const votes = 7;
  for (let i = 0; i < votes; i++) {
    await new Promise((ok, fail) => sender.send(oscMessage('/vote/ARC'), oscPort, '127.0.0.1', (e) => (e ? fail(e) : ok())));
    await sleep(20);
  }
  const shown = await waitFor('the votes in the panel', async () => {
    const v = await s.run(teamVotes);
    return v.ARC === String(votes) && v.BAY === '3' ? v : undefined;
  }, 10000, 100);
  assert.deepEqual(shown, { ARC: String(votes), BAY: '3' });

  // The status by OSC carries the same counts; the ranking goes along with it.
  const last = await waitFor('a status with the votes', () => {
    const status = receiver.messages.filter((m) => m.address === '/game/status').at(-1);
    return status && status.args[0].includes(`{"ARC":${votes}}`) ? status : undefined;
  }, 10000);
  assert.equal(last.tags, ',s');
  const parsed = JSON.parse(last.args[0]);
  assert.equal(parsed.p, 'v');
  assert.deepEqual(parsed.v, [{ ARC: votes }, { BAY: 3 }]);
  assert.ok(parsed.nAt > Date.now() && parsed.nAt <= Date.now() + 60000, `nAt ${parsed.nAt}`);
  await waitFor('the rankings', () => (receiver.messages.some((m) => m.address === '/game/rankings'
    && m.args[0] === `[{"teamKey":"ARC","votes":${votes},"rank":1},{"teamKey":"BAY","votes":3,"rank":2}]`) ? true : undefined), 10000);

  // The layout got the game's status too.
  assert.ok(service.received.some((m) => m.startsWith('{"action":"destinationAction","data":{"p":"v",')), 'a status to the layout');

  // Choosing "None" ends the game: no more polls.
  await s.run(`const sel = document.querySelector('[data-testid="project-select"]');
    sel.value = '';
    sel.dispatchEvent(new Event('change', { bubbles: true }));`);
  await sleep(300);
  const ended = polls().length;
  await sleep(1500);
  assert.equal(polls().length, ended, 'no poll after the game ended');
  await s.invoke('ws_disconnect', {});
});
