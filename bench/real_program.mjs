// The real program under load, driven as the window tests drive it: under Xvfb through
// WebKitWebDriver, with its page loaded and a page listener on "incoming-osc" and
// "outgoing-osc" (as the interface has). The loopback layout service, the UDP receiver and a
// bare bridge of the same job are one C++ process (bench/load_service.cpp) on one clock;
// each rate is measured for the program and for the bare bridge in the same run. Then the
// program's OSC listener takes datagrams at a steady rate and the page counts what it was
// told. A trivial call is timed through the bridge all along. Before the first measured rate,
// a few seconds of actions are sent and not measured: the first seconds of drawing after the
// program starts cost the web view's renderer far more than later ones (without a GPU, about a
// core for some five seconds), once per start. Each action run is connected as a show is: the
// service's layout has a dozen controls, so the page shows its control map beside the console,
// and the CPU of the program and of its web process (the child that runs the page) is read
// from /proc over the run, as cores (CPU seconds per wall second) and per action. The quiet
// row is a connected session with one action every half second.
//
//   PELLIX_PROGRAM=build/x/norvu-pellix node bench/real_program.mjs [--seconds S] [--rates a,b,c]
//     [--osc-rate R] [--pipeline build/x/pipeline_bench] [--screenshots DIR] [--smoke]
// --smoke runs each step for a moment and checks only that it ran; --screenshots saves the
// window, a second into each action run, as DIR/real-program-RATE.png.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createSocket } from 'node:dgram';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, freePort, waitFor } from '../tests/gui/harness.mjs';
import { startLayoutService } from '../tests/gui/ws-peer.mjs';
import { cpuSeconds, webProcessOf } from './process_cpu.mjs';

const options = { seconds: 10, rates: [5000, 20000, 50000], oscRate: 50000, pipeline: undefined, screenshots: undefined, smoke: false };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--smoke') options.smoke = true;
  else if (arg === '--seconds') options.seconds = Number(process.argv[++i]);
  else if (arg === '--rates') options.rates = process.argv[++i].split(',').map(Number);
  else if (arg === '--osc-rate') options.oscRate = Number(process.argv[++i]);
  else if (arg === '--pipeline') options.pipeline = process.argv[++i];
  else if (arg === '--screenshots') options.screenshots = process.argv[++i];
  else throw new Error(`unknown argument ${arg}`);
}
if (options.smoke) Object.assign(options, { seconds: 0.2, rates: [5000], oscRate: 5000 });
const loadService = process.env.PELLIX_LOAD_SERVICE ?? join(dirname(process.env.PELLIX_PROGRAM), 'load_service');

// Runs the load service; resolves with its JSON lines once it has ended. onReady gets the
// first line's numbers.
function runService(args, onReady = async () => {}, onResult = () => {}, timeoutMs = 120000) {
  return new Promise((resolve, reject) => {
    const child = spawn(loadService, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`load_service ${args.join(' ')} timed out`)); }, timeoutMs);
    const results = [];
    let readyDone = Promise.resolve();
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('ready ')) readyDone = onReady(...line.split(' ').slice(1).map(Number)).catch((e) => { child.kill('SIGKILL'); reject(e); });
      else {
        results.push(JSON.parse(line));
        onResult(results.at(-1));
      }
    });
    child.once('exit', async (code) => {
      clearTimeout(timer);
      await readyDone;
      if (code === 0) resolve(results);
      else reject(new Error(`load_service ${args.join(' ')} exited with ${code}`));
    });
  });
}

// Times a trivial call through the bridge every 100 ms until stopped; resolves with the worst.
function callProbe(s) {
  let running = true;
  const done = (async () => {
    let worst = 0;
    let calls = 0;
    for (let i = 0; running && i < 100000; i++) {
      const ms = await s.runAsync(`const done = arguments[arguments.length - 1]; const t0 = performance.now();
        window.__PELLIX__.invoke('ws_get_state', {}).then(() => done(performance.now() - t0), () => done(-1));`);
      worst = Math.max(worst, ms);
      calls++;
      await sleep(100);
    }
    return { worst, calls };
  })();
  return { stop: () => { running = false; return done; } };
}

const eventCounts = (s) => s.run('return { incoming: window.__bench.incoming, outgoing: window.__bench.outgoing }');
const resetCounts = (s) => s.run('window.__bench.incoming = 0; window.__bench.outgoing = 0;');

// Waits until the page's counts stop moving (or reach `expected`), bounded.
async function settledCounts(s, expected) {
  let last = await eventCounts(s);
  for (let i = 0; i < 100; i++) {
    if (last.incoming >= expected && last.outgoing >= expected) return last;
    await sleep(200);
    const now = await eventCounts(s);
    if (now.incoming === last.incoming && now.outgoing === last.outgoing) return now;
    last = now;
  }
  return last;
}

// CPU seconds of the program and of its web process, and the wall clock, from one moment.
function cpuSample(s) {
  const pid = s.pid();
  const web = webProcessOf(pid);
  return { at: performance.now() / 1000, program: cpuSeconds(`/proc/${pid}/stat`), web: web === undefined ? NaN : cpuSeconds(`/proc/${web}/stat`) };
}

// Cores (CPU seconds per wall second) and CPU microseconds per action between two samples.
function cpuFigures(start, end, count) {
  const wall = end.at - start.at;
  const figures = (key) => ({ cores: (end[key] - start[key]) / wall, perAction: ((end[key] - start[key]) / count) * 1e6 });
  return { program: figures('program'), web: figures('web') };
}

// The control map's row count and how many rows were lit, as the page shows them.
const controlMapShown = (s) => s.run(`return {
  rows: document.querySelectorAll('[data-testid="control-map"] tbody tr').length,
  lit: document.querySelectorAll('[data-testid="control-map"] .map-row-active').length }`);

async function actionRun(s, rate, count) {
  await resetCounts(s);
  let probe;
  let cpuAtStart;
  let cpuAtEnd;
  let shown;
  let started;
  const results = await runService(['actions', String(rate), String(count), String(targetPort)], async (wsPort, udpPort) => {
    const set = await s.invoke('set_osc_settings', { ip: '127.0.0.1', port: String(udpPort), conformArgsToFloat: false });
    if (set.err !== undefined) throw new Error(`set_osc_settings: ${set.err}`);
    const connected = await s.invoke('ws_connect', { socketUrl: `ws://127.0.0.1:${wsPort}`, qeToken: 'bench' });
    if (connected.err !== undefined) throw new Error(`ws_connect: ${connected.err}`);
    probe = callProbe(s);
    // The service sends the layout and then the actions half a second after the handshake;
    // the map is looked at a second into them, while the session is still connected.
    started = sleep(500).then(async () => {
      cpuAtStart = cpuSample(s);
      if (options.smoke) return;
      await sleep(1000);
      shown = await controlMapShown(s);
      if (options.screenshots) {
        mkdirSync(options.screenshots, { recursive: true });
        writeFileSync(join(options.screenshots, `real-program-${rate || 'burst'}.png`), Buffer.from(await s.get('/screenshot'), 'base64'));
      }
    });
  }, (result) => {
    if (result.name === 'program') cpuAtEnd = cpuSample(s);
  });
  await started;
  const calls = await probe.stop();
  await s.invoke('ws_disconnect', {});
  const program = results.find((r) => r.name === 'program');
  const bare = results.find((r) => r.name === 'bare');
  const events = await settledCounts(s, program.count);
  return { program, bare, events, calls, cpu: cpuFigures(cpuAtStart, cpuAtEnd, count), shown };
}

// A connected session with its control map shown and nothing coming: what the page costs
// between the show's moments.
async function idleRun(s, seconds) {
  const service = await startLayoutService();
  try {
    const connected = await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'bench' });
    if (connected.err !== undefined) throw new Error(`ws_connect: ${connected.err}`);
    const client = await waitFor('the session', async () => service.clients[0], 10000);
    const controls = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`/bench/${String(i).padStart(2, '0')}`, i % 2 ? 'Button' : 'Slider']));
    await sleep(300);
    client.send(JSON.stringify({ action: 'setLayoutState', data: { audienceSize: 12, layoutId: 'KLD-BENCH001', controlMap: controls } }));
    // Long enough for the drawing that connecting brought to end.
    await sleep(1500);
    const shown = await controlMapShown(s);
    let start = cpuSample(s);
    await sleep(seconds * 1000);
    const cpu = cpuFigures(start, cpuSample(s), 1);
    // The same with the bridge call timed every 100 ms as in the action runs: the share of
    // their figures that is the probe's own.
    const probe = callProbe(s);
    start = cpuSample(s);
    await sleep(seconds * 1000);
    const probed = cpuFigures(start, cpuSample(s), 1);
    await probe.stop();
    await s.invoke('ws_disconnect', {});
    return { cpu, probed, shown };
  } finally {
    await service.close();
  }
}

async function oscRun(s, rate, count) {
  const port = await freePort();
  const started = await s.invoke('osc_server_start', { port });
  if (started.err !== undefined) throw new Error(`osc_server_start: ${started.err}`);
  // The listener binds in its task; wait until a first datagram is reported.
  await waitFor('the OSC listener', async () => {
    await runService(['osc', '1000', '1', String(port)]);
    return (await eventCounts(s)).incoming > 0 ? true : undefined;
  }, 10000, 100);
  await sleep(200);
  await resetCounts(s);
  const probe = callProbe(s);
  const [sent] = await runService(['osc', String(rate), String(count), String(port)]);
  const calls = await probe.stop();
  const events = await settledCounts(s, count);
  await s.invoke('osc_server_stop', {});
  return { sent, events, calls };
}

// The windowless pipeline's burst figures for strategy none, for the ratio.
function pipelineBench(path) {
  const out = join(mkdtempSync(join(tmpdir(), 'pellix-bench-')), 'pipeline.json');
  return new Promise((resolve, reject) => {
    const child = spawn(path, ['--benchmark_filter=pipeline/none|bare_sendto', `--benchmark_out=${out}`, '--benchmark_out_format=json'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    child.once('exit', (code) => {
      if (code !== 0) return reject(new Error(`pipeline_bench exited with ${code}`));
      const runs = JSON.parse(readFileSync(out, 'utf8')).benchmarks;
      rmSync(dirname(out), { recursive: true, force: true });
      const rate = (prefix) => runs.find((b) => b.name.startsWith(prefix))?.actions_per_s;
      resolve({ pipeline: rate('pipeline/none'), sendto: rate('bare_sendto') });
    });
  });
}

const fmtMs = (v) => v.toFixed(3);
const row = (cells) => `| ${cells.join(' | ')} |`;

// The interface pushes its stored settings to the program when it has loaded them, so the
// show's target is written there too: one UDP port that each run's receiver binds.
const targetPort = await new Promise((resolve) => {
  const probe = createSocket('udp4');
  probe.bind(0, '127.0.0.1', () => { const { port } = probe.address(); probe.close(() => resolve(port)); });
});
const driver = await startDriver();
const settingsDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
mkdirSync(settingsDir, { recursive: true });
writeFileSync(join(settingsDir, 'settings.json'), JSON.stringify({
  url: '', oscIp: '127.0.0.1', oscPort: String(targetPort), conformArgsToFloat: false, rateLimitStrategy: 'none',
  rateLimitMs: 16, rateLimitMaxQueueSize: 1000, messageTypeMappings: [], wsServerEnabled: false, wsServerPort: 80,
  oscServerEnabled: false, oscServerPort: 9001, httpPollerEnabled: false, httpPollerUrl: '', httpPollerIntervalMs: 100,
  rateLimiterEnabled: false, projectId: '',
}));
let failed = false;
try {
  const s = await driver.session();
  // The interface pushes its own settings once it has loaded them; ours come after.
  await waitFor('the interface', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null || !document.querySelector("main")')) ? true : undefined), 20000);
  await sleep(500);
  const limiter = await s.invoke('set_rate_limiter_config', { strategy: 'none', rateMs: 16, maxQueueSize: 1000, messageTypeMappings: [] });
  if (limiter.err !== undefined) throw new Error(`set_rate_limiter_config: ${limiter.err}`);
  const registered = await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__bench = { incoming: 0, outgoing: 0 };
    Promise.all([
      window.__PELLIX__.listen('incoming-osc', () => { window.__bench.incoming++; }),
      window.__PELLIX__.listen('outgoing-osc', () => { window.__bench.outgoing++; }),
    ]).then(() => done(true), (e) => done(String(e)));`);
  if (registered !== true) throw new Error(`listen: ${registered}`);

  const lines = [];
  lines.push(row(['run', 'rate/s', 'count', 'lost', 'p50 ms', 'p99 ms', 'max ms', 'delivered/s', 'page events in/out', 'worst call ms',
    'program cores', 'program CPU µs/action', 'web process cores', 'web process CPU µs/action', 'map rows/lit']));
  lines.push(row(Array(15).fill('---')));
  if (!options.smoke) await actionRun(s, options.rates[0], options.rates[0] * 6);
  const steady = [...options.rates.map((r) => [r, Math.round(r * options.seconds)]), [0, options.smoke ? 1000 : 100000]];
  let burst;
  if (!options.smoke) steady.push([-1, 8]);
  for (const [rate, count] of steady) {
    const r = await actionRun(s, rate === -1 ? 2 : rate, count);
    const label = rate === 0 ? 'burst' : rate === -1 ? 'quiet' : String(rate);
    for (const f of [r.program, r.bare]) {
      const own = f.name === 'program';
      lines.push(row([f.name, label, f.count, f.lost, fmtMs(f.p50_ms), fmtMs(f.p99_ms), fmtMs(f.max_ms), Math.round(f.per_s),
        own ? `${r.events.incoming}/${r.events.outgoing}` : '', own ? fmtMs(r.calls.worst) : '',
        own ? r.cpu.program.cores.toFixed(2) : '', own ? r.cpu.program.perAction.toFixed(1) : '',
        own ? r.cpu.web.cores.toFixed(2) : '', own ? r.cpu.web.perAction.toFixed(1) : '', own && r.shown ? `${r.shown.rows}/${r.shown.lit}` : '']));
    }
    if (rate === 0) burst = r;
    console.error(lines.slice(-2).join('\n'));
  }
  if (!options.smoke) {
    const idle = await idleRun(s, 3);
    lines.push('');
    lines.push(`idle, connected (3 s): program ${idle.cpu.program.cores.toFixed(3)} cores, web process ${idle.cpu.web.cores.toFixed(3)} cores, map rows ${idle.shown.rows}; ` +
      `with the call probe: program ${idle.probed.program.cores.toFixed(3)}, web process ${idle.probed.web.cores.toFixed(3)} cores`);
    console.error(lines.at(-1));
  }
  const osc = await oscRun(s, options.oscRate, Math.round(options.oscRate * options.seconds));
  lines.push('');
  lines.push(row(['OSC listener rate/s', 'sent', 'reported', 'worst call ms']));
  lines.push(row(Array(4).fill('---')));
  lines.push(row([options.oscRate, osc.sent.sent, osc.events.incoming, fmtMs(osc.calls.worst)]));
  if (options.pipeline && !options.smoke) {
    const p = await pipelineBench(options.pipeline);
    lines.push('');
    lines.push(`burst: program ${Math.round(burst.program.per_s)}/s, windowless pipeline ${Math.round(p.pipeline)}/s ` +
      `(ratio ${(p.pipeline / burst.program.per_s).toFixed(2)}), bare sendto ${Math.round(p.sendto)}/s ` +
      `(program/sendto ${(burst.program.per_s / p.sendto).toFixed(2)})`);
  }
  console.log(lines.join('\n'));
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await driver.stop();
}
process.exit(failed ? 1 : 0);
