// A show as it runs for real, against the real program in its window: a layout of 200 controls
// whose audience acts 5,000 times a second, a new layout state every 10 s with the audience size
// changing, datagrams to the OSC listener (votes for the game's teams), the voting game polling a
// service that answers with growing totals, and the service dropping the link now and then. The
// window is a show's 1600x1000; the page is taller, and shows either the game's panel above the
// map's first rows or the map's last rows above the console (VIEWS).
// Every minute (or `sampleSeconds`) it samples the program's and its web process's memory and
// CPU, the page's element count and the times of trivial calls through the page's bridge.
// Shared by the window test and the benchmark.
import { createSocket } from 'node:dgram';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { cpuSeconds, webProcessOf } from '../../bench/process_cpu.mjs';
import { startDriver, freePort, waitFor } from './harness.mjs';
import { rssMb, startShow } from './layout-storm.mjs';
import { audienceAction, oscMessage, startLayoutService, textFrame } from './ws-peer.mjs';

export const SHOW_CONTROLS = 200;
const TYPES = ['Slider', 'Button', 'Toggle', 'XYPad', 'Index'];
const TEAMS = ['AB', 'CD', 'EF', 'GH', 'IJ', 'KL', 'MN', 'OP', 'QR', 'ST', 'UV', 'WX'];

const showAddress = (i) => `/show/${TYPES[i % TYPES.length].toLowerCase()}/${i}`;

// The arguments a control of each type sends: floats for the continuous ones, ints otherwise.
function actionArgs(type, n) {
  const f = (n % 1000) / 1000;
  switch (type) {
    case 'Slider': return [{ f }];
    case 'Button': return [1];
    case 'Toggle': return [n % 2];
    case 'XYPad': return [{ f }, { f: 1 - f }];
    default: return [n % 64];
  }
}

export const showControlMap = () =>
  JSON.stringify(Object.fromEntries(Array.from({ length: SHOW_CONTROLS }, (_, i) => [showAddress(i), TYPES[i % TYPES.length]])));

const stateText = (audienceSize, map) =>
  `{"action":"setLayoutState","data":{"audienceSize":${audienceSize},"layoutId":"KLD-SHOW0001","activePageId":"page-1","controlMap":${map}}}`;

// The frames the audience sends, made once: each control's action with a spread of values.
function actionFrames() {
  const frames = [];
  for (let n = 0; n < 4000; n++) {
    const i = (n * 37) % SHOW_CONTROLS;
    frames.push(textFrame(audienceAction(showAddress(i), actionArgs(TYPES[i % TYPES.length], n))));
  }
  return frames;
}

// The layout service of the show: sends the layout state to each new session at once and
// then every `stateEveryMs`, answers every vote poll with its running totals (which grow),
// and drops the link every `dropEveryMs`.
async function startShowService({ stateEveryMs, dropEveryMs }) {
  const map = showControlMap();
  const totals = Object.fromEntries(TEAMS.map((t) => [t, 0]));
  const service = { polls: 0, drops: 0, sessions: 0, audience: 100, client: undefined };
  const peer = await startLayoutService({
    onClient(client) {
      service.sessions++;
      service.client = client;
      client.send(stateText(service.audience, map));
    },
    onText(client, text) {
      let message;
      try { message = JSON.parse(text); } catch { return; }
      if (message.action !== 'tarvexGetVotes') return;
      service.polls++;
      if (message.data?.clearVotes) for (const t of TEAMS) totals[t] = 0;
      else for (const [i, t] of TEAMS.entries()) totals[t] += (service.polls + i) % 4;
      client.send(JSON.stringify({ action: 'tarvexVotes', data: totals }));
    },
  });
  const states = setInterval(() => {
    service.audience = 100 + ((service.audience * 7 + 13) % 9000);
    service.client?.send(stateText(service.audience, map));
  }, stateEveryMs);
  const drops = setInterval(() => {
    if (!service.client) return;
    service.drops++;
    service.client.socket.destroy();
    service.client = undefined;
  }, dropEveryMs);
  service.url = peer.url;
  service.close = async () => {
    clearInterval(states);
    clearInterval(drops);
    await peer.close();
  };
  return service;
}

// Starts the program in a `width` x `height` window with the game chosen, connected to the
// show's service, its OSC listener taking votes, and the page scrolled to `view`.
export async function startLongShow({
  width = 1600, height = 1000, stateEveryMs = 10000, dropEveryMs = 180000, view = 'game', env = {},
} = {}) {
  const show = await startShow();
  const closers = [() => show.close()];
  const stopAll = async () => { for (const close of closers.reverse()) await close().catch(() => {}); };
  try {
    const driver = await startDriver({ screen: `${width + 200}x${height + 200}x24`, env });
    closers.push(() => driver.stop());
    const dataDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
    mkdirSync(dataDir, { recursive: true });
    const oscPort = await freePort();
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({
      oscIp: '127.0.0.1', oscPort: String(show.port), rateLimitStrategy: 'none', rateLimiterEnabled: false,
      projectId: 'tarvex', oscServerPort: oscPort,
    }));
    const s = await driver.session();
    await waitFor('the interface to start', async () =>
      ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
    await s.post('/window/rect', { width, height });
    const service = await startShowService({ stateEveryMs, dropEveryMs });
    closers.push(() => service.close());
    const connected = await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'show' });
    if (connected.err !== undefined) throw new Error(`ws_connect: ${connected.err}`);
    await waitFor('the control map', async () => ((await s.run(
      'return document.querySelector(\'[data-testid="control-count"]\')?.textContent.trim() ?? null')) === `${SHOW_CONTROLS} controls`
      ? true : undefined), 20000);
    const listening = await s.invoke('osc_server_start', { port: oscPort });
    if (listening.err !== undefined) throw new Error(`osc_server_start: ${listening.err}`);
    await showView(s, view);
    const program = s.pid();
    const web = await waitFor('the web process', async () => webProcessOf(program), 10000);
    return { show, driver, s, service, oscPort, program, web, view, close: stopAll };
  } catch (e) {
    await stopAll();
    throw e;
  }
}

// The page is taller than the window: the game's panel above the map's first rows ('game'), or
// the map's last rows above the console ('console'), as a technician scrolls between them.
export const VIEWS = ['game', 'console'];
export function showView(s, view) {
  return s.run(`const header = document.querySelector('main > div.sticky').getBoundingClientRect().height;
    const target = arguments[0] === 'game'
      ? document.querySelector('[data-testid="project-box"]').getBoundingClientRect().top + window.scrollY - header - 8
      : document.querySelector('[data-testid="console"]').getBoundingClientRect().top + window.scrollY - (window.innerHeight - 560);
    window.scrollTo(0, Math.max(0, target));
    return window.scrollY;`, view);
}

// Runs the show's traffic for `seconds`: `actionsPerSecond` audience actions through the
// session and `datagramsPerSecond` votes to the OSC listener, on a 10 ms clock that catches up
// with the rate it is behind. Every `viewSeconds` the page is scrolled to the next of VIEWS
// (Infinity keeps it where it is), and every `sampleSeconds` `onSample` gets the figures of that
// span. Resolves with the counts sent and the samples.
export async function runLongShow(show, {
  seconds, actionsPerSecond = 5000, datagramsPerSecond = 500, sampleSeconds = 60, viewSeconds = 30, onSample = () => {},
}) {
  const { s, service, oscPort, program, web } = show;
  const frames = actionFrames();
  const votes = TEAMS.map((t, i) => oscMessage(`/vote/${t}`, [i]));
  const udp = createSocket('udp4');
  const calls = [];
  let running = true;
  // A trivial call through the bridge, one after the other, 200 ms apart: what a click waits for.
  const probe = (async () => {
    for (let i = 0; running && i < 1e6; i++) {
      const t0 = performance.now();
      const answer = await s.invoke('ws_get_state', {}).catch((e) => ({ err: String(e) }));
      calls.push({ ms: performance.now() - t0, failed: answer?.err !== undefined && !/Not connected/.test(String(answer.err)) });
      await sleep(200);
    }
  })();
  const samples = [];
  let logRead = show.driver.output().length;
  const started = performance.now();
  let actions = 0;
  let datagrams = 0;
  let skipped = 0;
  let last = { at: started, program: cpuSeconds(`/proc/${program}/stat`), web: cpuSeconds(`/proc/${web}/stat`), actions: 0 };
  const sample = async () => {
    const at = performance.now();
    const cpu = { program: cpuSeconds(`/proc/${program}/stat`), web: cpuSeconds(`/proc/${web}/stat`) };
    const spanCalls = calls.splice(0);
    const times = spanCalls.map((c) => c.ms);
    const t0 = performance.now();
    const elements = await s.run('return document.getElementsByTagName("*").length').catch(() => NaN);
    times.push(performance.now() - t0);
    times.sort((a, b) => a - b);
    const log = show.driver.output();
    const gc = collections(log.slice(logRead));
    logRead = log.length;
    const spanSeconds = (at - last.at) / 1000;
    const spanActions = actions - last.actions;
    const row = {
      minute: (at - started) / 60000,
      webMb: rssMb(web),
      programMb: rssMb(program),
      webCpu: cpu.web - last.web,
      programCpu: cpu.program - last.program,
      webCpuPerAction: spanActions ? ((cpu.web - last.web) / spanActions) * 1e6 : NaN,
      actionsPerSecond: spanActions / spanSeconds,
      elements,
      calls: times.length,
      callMedianMs: times[Math.floor(times.length / 2)] ?? NaN,
      callWorstMs: times.at(-1) ?? NaN,
      failedCalls: spanCalls.filter((c) => c.failed).length,
      ...gc,
    };
    last = { at, ...cpu, actions };
    samples.push(row);
    await onSample(row);
  };
  try {
    let nextSample = started + sampleSeconds * 1000;
    let nextView = started + viewSeconds * 1000;
    let view = VIEWS.indexOf(show.view);
    for (;;) {
      const now = performance.now();
      const elapsed = (now - started) / 1000;
      if (elapsed >= seconds) break;
      const actionsDue = Math.floor(elapsed * actionsPerSecond);
      const datagramsDue = Math.floor(elapsed * datagramsPerSecond);
      const client = service.client;
      // While the link is down (the drop and the two seconds to the reconnect), the audience's
      // actions have nowhere to go: they are skipped, as the service would not relay them.
      if (!client || client.socket.destroyed) {
        skipped += actionsDue - actions;
        actions = actionsDue;
      } else if (client.socket.writableLength < 16 << 20) {
        while (actions < actionsDue) client.sendRaw(frames[actions++ % frames.length]);
      }
      while (datagrams < datagramsDue) udp.send(votes[datagrams++ % votes.length], oscPort, '127.0.0.1');
      if (now >= nextView) {
        nextView += viewSeconds * 1000;
        show.view = VIEWS[++view % VIEWS.length];
        await showView(s, show.view);
      }
      if (now >= nextSample) {
        nextSample += sampleSeconds * 1000;
        await sample();
      }
      await sleep(10);
    }
    await sample();
  } finally {
    running = false;
    await probe;
    await new Promise((ok) => udp.close(ok));
  }
  return { actions: actions - skipped, skipped, datagrams, samples, drops: service.drops, polls: service.polls };
}

// The collections the web process's script engine logged (with JSC_logGC=1 in its
// environment): how many of the young generation and how many full, and the heap after the
// last one in MB (NaN without the log).
export function collections(log) {
  const young = log.match(/=> EdenCollection/g)?.length ?? 0;
  const full = log.match(/=> FullCollection/g)?.length ?? 0;
  const after = [...log.matchAll(/=> (\d+)kb, p=/g)].at(-1);
  return { youngCollections: young, fullCollections: full, heapMb: after ? Number(after[1]) / 1024 : NaN };
}

export const sampleHeader = () => [
  '| minute | web process MB | page heap MB | collections young / full | program MB | web CPU s | program CPU s | ' +
    'web CPU µs/action | actions/s | elements | calls | call median ms | call worst ms |',
  '|---|---|---|---|---|---|---|---|---|---|---|---|---|',
];

export const sampleLine = (r) => `| ${[r.minute.toFixed(1), r.webMb.toFixed(0), r.heapMb.toFixed(1),
  `${r.youngCollections} / ${r.fullCollections}`, r.programMb.toFixed(0), r.webCpu.toFixed(1),
  r.programCpu.toFixed(1), r.webCpuPerAction.toFixed(1), r.actionsPerSecond.toFixed(0), r.elements, r.calls, r.callMedianMs.toFixed(0),
  r.callWorstMs.toFixed(0)].join(' | ')} |`;
