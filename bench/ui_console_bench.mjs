// Benchmark (not a test): the real program under Xvfb with its interface's console shown, fed
// audience actions by a loopback layout service at fixed rates. Reports how far the page falls
// behind the events (when a handler sees an event, and when the console draws it), the longest
// gap between the page's animation frames, and the CPU used by the program's main thread and by
// its web process.
//
//   PELLIX_PROGRAM=build/dev/norvu-pellix bash scripts/with-keyring.sh node bench/ui_console_bench.mjs
//   options: --rates=5000,20000 --seconds=5 --smoke (one short pass at 1,000 a second)
//            --env='{"WEBKIT_DISABLE_DMABUF_RENDERER":"1"}' (added to the program's environment)
import { createSocket } from 'node:dgram';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, waitFor } from '../tests/gui/harness.mjs';
import { cpuSeconds, webProcessOf } from './process_cpu.mjs';
import { audienceAction, startLayoutService, textFrame } from '../tests/gui/ws-peer.mjs';

const option = (name, fallback) => {
  const arg = process.argv.find((a) => a === `--${name}` || a.startsWith(`--${name}=`));
  if (!arg) return fallback;
  return arg.includes('=') ? arg.split('=')[1] : true;
};
const smoke = option('smoke', false);
const rates = smoke ? [1000] : String(option('rates', '5000,20000')).split(',').map(Number);
const seconds = smoke ? 1 : Number(option('seconds', 5));
const percentile = (values, p) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

const driver = await startDriver({ env: JSON.parse(option('env', '{}')) });
const service = await startLayoutService();
const sink = createSocket('udp4');
await new Promise((ok) => sink.bind(0, '127.0.0.1', ok));
let datagrams = 0;
sink.on('message', () => datagrams++);

try {
  const s = await driver.session();
  const pid = s.pid();
  await waitFor('the interface', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  // The show's target is a socket here, so every action also comes back as an "outgoing-osc".
  await s.invoke('set_osc_settings', { ip: '127.0.0.1', port: String(sink.address().port), conformArgsToFloat: false });
  await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'bench' });
  const client = await waitFor('the session', () => service.clients[0], 10000);

  // In the page: a second listener notes when each action reaches the page's script; a frame
  // loop notes which action the console's top row shows and the gaps between frames.
  await s.runAsync(`const done = arguments[arguments.length - 1];
    window.__bench = { handled: [], drawn: [], gaps: [], lastSeq: -1, frames: 0, batches: 0, batchEvents: 0, batchMs: 0, maxBatchMs: 0 };
    const b = window.__bench;
    let inBatch = false, batchStart = 0, batchCount = 0;
    const endBatch = () => {
      const ms = performance.now() - batchStart;
      b.batches++; b.batchEvents += batchCount; b.batchMs += ms; b.maxBatchMs = Math.max(b.maxBatchMs, ms);
      inBatch = false;
    };
    window.__PELLIX__.listen('incoming-osc', (e) => {
      if (!inBatch) { inBatch = true; batchStart = performance.now(); batchCount = 0; queueMicrotask(endBatch); }
      batchCount++;
      const args = JSON.parse(e.payload).args;
      if (args.length !== 2) return;
      b.lastSeq = args[0];
      if (args[0] % 10 === 0) b.handled.push(Date.now() - Number(args[1]));
    }).then(() => {
      let last = performance.now();
      const frame = (t) => {
        b.frames++;
        b.gaps.push(t - last);
        last = t;
        const top = document.querySelector('[data-testid="console-list"] [data-entry-id] span:last-child');
        // The top row is the action's "incoming-osc" or "outgoing-osc" line; both hold its send time.
        const m = top && top.textContent.match(/\\/bench\\/fader.*?(\\d{13})/);
        if (m) b.drawn.push(Date.now() - Number(m[1]));
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      done(true);
    });`);

  const results = [];
  let seq = 0;
  for (const rate of rates) {
    await s.run('const b = window.__bench; b.handled.length = 0; b.drawn.length = 0; b.gaps.length = 0; b.frames = 0; b.batches = 0; b.batchEvents = 0; b.batchMs = 0; b.maxBatchMs = 0;');
    const web = webProcessOf(pid);
    const cpuMain0 = cpuSeconds(`/proc/${pid}/task/${pid}/stat`);
    const cpuWeb0 = web ? cpuSeconds(`/proc/${web}/stat`) : NaN;
    const datagrams0 = datagrams;
    const start = Date.now();
    const total = rate * seconds;
    let sent = 0;
    for (let i = 0; i < seconds * 1000 + 1000 && sent < total; i++) {
      const due = Math.min(total, Math.floor(((Date.now() - start) * rate) / 1000));
      if (due > sent) {
        const frames = [];
        const now = String(Date.now());
        for (; sent < due; sent++) frames.push(textFrame(audienceAction('/bench/fader', [seq++, now])));
        client.sendRaw(Buffer.concat(frames));
      }
      await sleep(2);
    }
    const sendEnd = Date.now();
    const lastSeq = seq - 1;
    await waitFor('the page to see the last action', async () =>
      ((await s.run('return window.__bench.lastSeq')) >= lastSeq ? true : undefined), 60000, 20).catch(() => {});
    const caughtUp = Date.now() - sendEnd;
    await sleep(300);
    const wall = (Date.now() - start) / 1000;
    const cpuMain = cpuSeconds(`/proc/${pid}/task/${pid}/stat`) - cpuMain0;
    const cpuWeb = web ? cpuSeconds(`/proc/${web}/stat`) - cpuWeb0 : NaN;
    const b = await s.run('return window.__bench');
    results.push({
      rate,
      sent,
      seconds: Number(((sendEnd - start) / 1000).toFixed(2)),
      datagrams: datagrams - datagrams0,
      handledLagMs: { p50: percentile(b.handled, 50), p95: percentile(b.handled, 95), max: Math.max(...b.handled) },
      drawnLagMs: { p50: percentile(b.drawn, 50), p95: percentile(b.drawn, 95), max: Math.max(...b.drawn) },
      caughtUpMsAfterLastSend: caughtUp,
      frames: b.frames,
      batches: b.batches,
      actionsPerBatch: Number((b.batchEvents / Math.max(1, b.batches)).toFixed(1)),
      scriptMsPerBatch: Number((b.batchMs / Math.max(1, b.batches)).toFixed(2)),
      maxScriptMsPerBatch: Math.round(b.maxBatchMs),
      maxFrameGapMs: Math.round(Math.max(...b.gaps)),
      mainThreadCpu: `${((cpuMain / wall) * 100).toFixed(0)}%`,
      webProcessCpu: `${((cpuWeb / wall) * 100).toFixed(0)}%`,
    });
    await sleep(500);
  }
  await s.invoke('ws_disconnect', {});
  console.log(JSON.stringify({ seconds, results }, null, 2));
} finally {
  sink.close();
  await service.close();
  await driver.stop();
}
