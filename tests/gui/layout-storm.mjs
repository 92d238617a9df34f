// A storm of layout states against the real program: a layout service on loopback that sends
// the states of a large layout, the audience size changing in each, at a steady rate while
// audience actions flow, and the figures of the program's and its web process's memory and of
// the page's answers to calls meanwhile. Shared by the window test and the benchmark.
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { freePort, startDriver, waitFor } from './harness.mjs';
import { audienceAction, oscMessage, startLayoutService, textFrame } from './ws-peer.mjs';

const stormAddress = (i) => `/storm/control/${String(i).padStart(4, '0')}`;

// The controlMap of `count` controls as the service writes it.
export function stormControlMap(count) {
  const types = ['Slider', 'Button', 'Toggle', 'XYPad'];
  return JSON.stringify(Object.fromEntries(Array.from({ length: count }, (_, i) => [stormAddress(i), types[i % types.length]])));
}

// The service's text of one layout state, the map given as its JSON text.
export const layoutStateText = (audienceSize, controlMapText) =>
  `{"action":"setLayoutState","data":{"audienceSize":${audienceSize},"layoutId":"KLD-STORM001","activePageId":"page-1","controlMap":${controlMapText}}}`;

// VmRSS of a process in MB, from /proc/<pid>/status; NaN once it is gone.
export function rssMb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

// Samples the RSS of the given processes every `everyMs` until stopped; resolves with the
// largest figure of each.
export function rssSampler(pids, everyMs = 250) {
  const peak = pids.map(() => 0);
  const timer = setInterval(() => pids.forEach((pid, i) => { peak[i] = Math.max(peak[i], rssMb(pid) || 0); }), everyMs);
  return { peak, stop: () => { clearInterval(timer); return peak; } };
}

// Times a trivial call through the page's bridge, one after the other with `gapMs` between
// them, until stopped; resolves with the worst and the median time, the count, and the calls
// over 500 ms with when they started. The call's own
// script reaches the page through the driver, which waits for the page as a click does.
export function callProbe(session, gapMs = 100) {
  let running = true;
  const done = (async () => {
    const times = [];
    const slow = [];
    const started = performance.now();
    for (let i = 0; running && i < 100000; i++) {
      const t0 = performance.now();
      const answer = await session.invoke('ws_get_state', {});
      if (answer?.err !== undefined) throw new Error(`ws_get_state: ${answer.err}`);
      const ms = performance.now() - t0;
      times.push(ms);
      if (ms > 500) slow.push(`${ms.toFixed(0)} ms at ${((t0 - started) / 1000).toFixed(1)} s`);
      await sleep(gapMs);
    }
    const sorted = [...times].sort((a, b) => a - b);
    return { worst: sorted.at(-1) ?? 0, median: sorted[Math.floor(sorted.length / 2)] ?? 0, calls: times.length, slow };
  })();
  return { stop: () => { running = false; return done; } };
}

// Page listeners beside the interface's own: the audience actions it is told of, the layout
// states it receives and the program's notes of dropped events. With `sequenced`, each
// action carries its number as its first argument, from 0, and the page checks that it is
// told of each one once and in order.
export async function countPageEvents(session, { sequenced = false } = {}) {
  const registered = await session.runAsync(`const done = arguments[arguments.length - 1];
    const sequenced = arguments[0];
    window.__storm = { incoming: 0, outgoing: 0, states: 0, notes: [], next: 0, outOfOrder: 0 };
    const storm = window.__storm;
    Promise.all([
      window.__PELLIX__.listen('incoming-osc', ({ payload }) => {
        storm.incoming++;
        if (!sequenced) return;
        const n = JSON.parse(payload).args[0];
        if (n === storm.next) storm.next++;
        else if (storm.outOfOrder++ < 5) storm.notes.push('action ' + n + ' where ' + storm.next + ' was due');
      }),
      window.__PELLIX__.listen('outgoing-osc', () => { storm.outgoing++; }),
      window.__PELLIX__.listen('incoming-message', ({ payload }) => {
        if (String(payload).startsWith('setLayoutState: ')) storm.states++;
        else if (String(payload).startsWith('Events dropped')) storm.notes.push(String(payload));
      }),
    ]).then(() => done(true), (e) => done(String(e)));`, sequenced);
  if (registered !== true) throw new Error(`listen: ${registered}`);
  return () => session.run('return window.__storm');
}

// Holds the page's main thread for `ms` from a moment after the call returns, as a long
// collection or a heavy draw does: nothing reaches the page meanwhile, and no call through
// the driver is answered.
export async function stallPage(session, ms) {
  await session.run(`const ms = arguments[0];
    setTimeout(() => { const end = performance.now() + ms; while (performance.now() < end); }, 50);
    return true;`, ms);
  return performance.now() + 50 + ms;
}

// What the page shows of the layout: the control count, and the audience indicator's icons
// and scale (777 is eight icons of "x100", which no size of 1,001 and up shows).
export const layoutShown = (session) => session.run(`const icons = document.querySelector('[data-testid="audience-indicator"]');
  return {
    controls: document.querySelector('[data-testid="control-count"]')?.textContent.trim() ?? null,
    audience: icons ? icons.querySelectorAll('[data-glyph]').length + ' ' + (icons.querySelector('[data-testid="audience-scale"]')?.textContent.trim() ?? '') : null };`);

// The audience as layoutShown gives it for a size of 1 to 999 or 1,000 to 9,999.
export const audienceShownFor = (size) => (size < 10 ? `${size} ` : size <= 100 ? `${Math.ceil(size / 10)} x10`
  : size <= 1000 ? `${Math.ceil(size / 100)} x100` : `${Math.ceil(size / 1000)} x1k`);

// The real program with its interface ready, its show's target a UDP receiver of the
// caller's (startShow) and the rest of its settings.json from `settings`. Answers the show,
// the driver and the session; the caller stops the driver and closes the show.
export async function startProgramWithShow(settings = {}) {
  const show = await startShow();
  const driver = await startDriver().catch(async (e) => { await show.close(); throw e; });
  try {
    const dataDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({
      oscIp: '127.0.0.1', oscPort: String(show.port), rateLimitStrategy: 'none', rateLimiterEnabled: false, ...settings,
    }));
    const s = await driver.session();
    await waitFor('the interface to start', async () =>
      ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
    return { show, driver, s };
  } catch (e) {
    await driver.stop();
    await show.close();
    throw e;
  }
}

// Starts the program's OSC listener on a free port and waits until it reports a first
// datagram to the page (it binds in its task); answers the port.
export async function startOscListener(session) {
  const port = await freePort();
  const started = await session.invoke('osc_server_start', { port });
  if (started.err !== undefined) throw new Error(`osc_server_start: ${started.err}`);
  const pageEvents = await countPageEvents(session);
  await waitFor('the OSC listener', async () => {
    await runDatagrams(port, { perSecond: 100, seconds: 0.05 });
    return (await pageEvents()).incoming > 0 ? true : undefined;
  }, 10000, 200);
  await sleep(500);
  return port;
}

// A UDP receiver in place of the show (show_receiver.py, a process of its own with a large
// receive queue): counts the datagrams that reach it.
export async function startShow() {
  const child = spawn('python3', [fileURLToPath(new URL('./show_receiver.py', import.meta.url))], { stdio: ['pipe', 'pipe', 'inherit'] });
  const show = {
    received: 0,
    port: 0,
    close: () => new Promise((ok) => {
      if (child.exitCode !== null || child.signalCode !== null) return ok();
      child.once('exit', () => ok());
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 2000).unref();
    }),
  };
  const lines = createInterface({ input: child.stdout });
  show.port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('the show receiver did not start')); }, 10000);
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
    lines.once('line', (line) => { clearTimeout(timer); resolve(Number(line)); });
  });
  lines.on('line', (line) => { show.received = Number(line); });
  return show;
}

// Connects the program to a layout service on loopback and shows a first state of `controls`
// controls. Answers the service, its client and the map's text.
export async function connectLayout(session, controls) {
  const service = await startLayoutService();
  const connected = await session.invoke('ws_connect', { socketUrl: service.url, qeToken: 'storm' });
  if (connected.err !== undefined) throw new Error(`ws_connect: ${connected.err}`);
  const client = await waitFor('the session', async () => service.clients[0], 10000);
  const map = stormControlMap(controls);
  await waitFor('the control map', async () => ((await layoutShown(session)).controls !== null ? true : undefined), 10000);
  client.send(layoutStateText(1, map));
  await waitFor('the first state', async () => ((await layoutShown(session)).controls === `${controls} controls` ? true : undefined), 20000);
  return { service, client, map };
}

// Sends `statesPerSecond` layout states (the audience size 1000 and up, a new one in each)
// and `actionsPerSecond` audience actions for `seconds`, on a 10 ms clock that catches up
// with the rate it is behind; then one last state of `last.controls` controls and audience
// size `last.audience`. With `numbered` (numberedActions), each action carries its number
// (see countPageEvents). Resolves with the counts sent.
export async function runStorm(client, map, { statesPerSecond, actionsPerSecond, seconds, controls, last, numbered }) {
  let states = 0;
  let actions = 0;
  const actionFrames = Array.from({ length: 64 }, (_, i) => textFrame(audienceAction(stormAddress(i % controls), [{ f: i / 64 }])));
  const actionFrame = numbered ? (n) => numbered[n] : (n) => actionFrames[n % actionFrames.length];
  const started = performance.now();
  for (;;) {
    const elapsed = (performance.now() - started) / 1000;
    if (elapsed >= seconds) break;
    const stateDue = Math.floor(elapsed * statesPerSecond);
    const actionDue = Math.floor(elapsed * actionsPerSecond);
    // A socket that the program does not drain stops the sender instead of growing here.
    if (client.socket.writableLength < 64 << 20) {
      while (states < stateDue || actions < actionDue) {
        if (states < stateDue) client.sendRaw(textFrame(layoutStateText(1000 + states++, map)));
        if (actions < actionDue) client.sendRaw(actionFrame(actions++));
      }
    }
    await sleep(10);
  }
  client.send(layoutStateText(last.audience, stormControlMap(last.controls)));
  await sleep(0);
  return { states: states + 1, actions, backlog: client.socket.writableLength };
}

// The frames of `count` audience actions, each carrying its number from 0, made before a
// storm so that making them costs its rate nothing.
export const numberedActions = (count) =>
  Array.from({ length: count }, (_, n) => textFrame(audienceAction(stormAddress(n % 64), [n])));

// Sends `perSecond` datagrams to the OSC listener on `port` for `seconds`, on the same clock
// as runStorm, each carrying its number from 0 (see countPageEvents). Resolves with the count.
export async function runDatagrams(port, { perSecond, seconds }) {
  const socket = createSocket('udp4');
  const started = performance.now();
  let sent = 0;
  let inFlight = 0;
  try {
    for (;;) {
      const elapsed = (performance.now() - started) / 1000;
      if (elapsed >= seconds) break;
      const due = Math.floor(elapsed * perSecond);
      // Sends the loopback cannot take yet wait here instead of piling up in the socket.
      while (sent < due && inFlight < 4096) {
        inFlight++;
        socket.send(oscMessage(`/stall/vote/${sent % 8}`, [sent]), port, '127.0.0.1', () => { inFlight--; });
        sent++;
      }
      await sleep(10);
    }
    await waitFor('the datagrams to go out', async () => (inFlight === 0 ? true : undefined), 10000, 10);
  } finally {
    await new Promise((ok) => socket.close(ok));
  }
  return { sent };
}
