// The real program's page under a big layout: a loopback layout service gives the session a
// control map of 5,000 controls ("/map/1" to "/map/5000") and then audience actions spread
// over all of them, one after the other, at a steady rate; the program runs under Xvfb through
// WebKitWebDriver as the window tests run it, in its own window size. Each action carries one
// int32, the milliseconds from the start of the run to the moment it was sent, so a value
// shown in the map tells its own age. Measured in the page, for each rate:
//   - the main thread's gaps: a 10 ms interval timer in the page, the longest time between two
//     of its ticks (and how many exceeded 250 ms);
//   - a click answered: every 2 s a WebDriver click on the audience indicator, the time from
//     before the click to the popover in the page (then closed with a second click);
//   - a value shown: for each value text that changes in a map row on screen, the time from
//     its action's sending to the change;
//   - the CPU of the web process, as cores.
//
//   PELLIX_PROGRAM=build/x/norvu-pellix bash scripts/with-keyring.sh node bench/control_map.mjs
//     [--controls N] [--rates a,b] [--seconds S] [--screenshots DIR]
import { createSocket } from 'node:dgram';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, waitFor } from '../tests/gui/harness.mjs';
import { audienceAction, startLayoutService } from '../tests/gui/ws-peer.mjs';
import { cpuSeconds, webProcessOf } from './process_cpu.mjs';

const options = { controls: 5000, rates: [5000, 20000], seconds: 15, screenshots: undefined };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--controls') options.controls = Number(process.argv[++i]);
  else if (arg === '--rates') options.rates = process.argv[++i].split(',').map(Number);
  else if (arg === '--seconds') options.seconds = Number(process.argv[++i]);
  else if (arg === '--screenshots') options.screenshots = process.argv[++i];
  else throw new Error(`unknown argument ${arg}`);
}

const address = (k) => `/map/${(k % options.controls) + 1}`;
const quantile = (sorted, q) => (sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);

// The page's probes, installed once: the gap timer and the watch on the map's value texts.
const installProbes = `
  const bench = (window.__mapBench = { start: 0, lastTick: performance.now(), worstGap: 0, gaps: 0, ages: [], popoverAt: 0 });
  setInterval(() => {
    const now = performance.now();
    const gap = now - bench.lastTick;
    bench.lastTick = now;
    if (bench.start === 0) return;
    bench.worstGap = Math.max(bench.worstGap, gap);
    if (gap > 250) bench.gaps++;
  }, 10);
  new MutationObserver((records) => {
    if (bench.start === 0) return;
    const now = Date.now();
    const seen = new Set();
    for (const r of records) {
      const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      const cell = node?.closest('[data-testid="live-value"]') ?? node?.querySelector?.('[data-testid="live-value"]');
      if (!cell || seen.has(cell)) continue;
      seen.add(cell);
      const box = cell.getBoundingClientRect();
      if (box.bottom < 0 || box.top > innerHeight) continue;
      const sentAt = Number(cell.textContent);
      if (Number.isFinite(sentAt)) bench.ages.push(now - (bench.start + sentAt));
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  new MutationObserver(() => {
    if (document.querySelector('[data-testid="audience-popover"]') && bench.popoverAt === 0) bench.popoverAt = Date.now();
  }).observe(document.body, { subtree: true, childList: true });
  return true;`;

// Clicks the audience indicator every 2 s until stopped; the times to its popover.
function clickProbe(s, button) {
  let running = true;
  const times = [];
  const done = (async () => {
    for (let i = 0; running && i < 1000; i++) {
      await s.run('window.__mapBench.popoverAt = 0;');
      const before = Date.now();
      await s.click(button);
      const at = await waitFor('the popover', async () => (await s.run('return window.__mapBench.popoverAt')) || undefined, 20000, 10);
      times.push(at - before);
      await s.click(button);
      await waitFor('the popover to close', async () =>
        ((await s.run('return document.querySelector(\'[data-testid="audience-popover"]\') === null')) ? true : undefined), 20000, 20);
      await sleep(2000);
    }
  })();
  return { stop: async () => { running = false; await done; return times; } };
}

// Sends `rate` actions a second for `seconds` over every control in turn, each carrying its
// sending moment in ms from `start`. Sleeps between slices of 5 ms, never spins.
async function pushActions(client, rate, seconds, start) {
  const total = Math.round(rate * seconds);
  let sent = 0;
  while (sent < total) {
    const due = Math.min(total, Math.floor(((performance.now() - start) / 1000) * rate) + 1);
    for (; sent < due; sent++) client.send(audienceAction(address(sent), [Math.round(performance.now() - start)]));
    await sleep(5);
  }
  return sent;
}

const driver = await startDriver();
const settingsDir = join(driver.env.XDG_DATA_HOME, 'com.norvuaudio.pellix');
mkdirSync(settingsDir, { recursive: true });
// The show's target: a socket of this bench that drops what it gets.
const sink = createSocket('udp4');
await new Promise((ok) => sink.bind(0, '127.0.0.1', ok));
writeFileSync(join(settingsDir, 'settings.json'), JSON.stringify({
  url: '', oscIp: '127.0.0.1', oscPort: String(sink.address().port), conformArgsToFloat: false, rateLimitStrategy: 'none',
  rateLimitMs: 16, rateLimitMaxQueueSize: 1000, messageTypeMappings: [], wsServerEnabled: false, wsServerPort: 80,
  oscServerEnabled: false, oscServerPort: 9001, httpPollerEnabled: false, httpPollerUrl: '', httpPollerIntervalMs: 100,
  rateLimiterEnabled: false, projectId: '',
}));
sink.on('message', () => {});
const service = await startLayoutService();
let failed = false;
try {
  const s = await driver.session();
  await waitFor('the interface', async () =>
    ((await s.run('return document.querySelector("main[data-ready=true]") !== null')) ? true : undefined), 20000);
  if ((await s.run(installProbes)) !== true) throw new Error('the probes did not install');
  const connected = await s.invoke('ws_connect', { socketUrl: service.url, qeToken: 'bench' });
  if (connected.err !== undefined) throw new Error(`ws_connect: ${connected.err}`);
  const client = await waitFor('the session', async () => service.clients[0], 10000);
  const controlMap = Object.fromEntries(Array.from({ length: options.controls }, (_, i) => [address(i), i % 2 ? 'Button' : 'Slider']));
  client.send(JSON.stringify({ action: 'setLayoutState', data: { audienceSize: 1234, layoutId: 'KLD-BENCHMAP', controlMap } }));
  await waitFor('the map', async () =>
    ((await s.run('return document.querySelector(\'[data-testid="control-count"]\')?.textContent')) === `${options.controls} controls` ? true : undefined), 30000);
  await sleep(2000);
  const button = await s.find('css selector', '[data-testid="audience-indicator"] button');
  const web = webProcessOf(s.pid());

  // The first seconds of drawing after the program starts cost its renderer far more than
  // later ones, once per start (see real_program.mjs): a few seconds of actions first, not
  // measured, with the screenshot, which holds the page's thread while the window is taken.
  {
    const start = performance.now();
    const warming = pushActions(client, options.rates[0], 4, start);
    await sleep(2000);
    if (options.screenshots) {
      mkdirSync(options.screenshots, { recursive: true });
      writeFileSync(join(options.screenshots, `control-map-${options.controls}.png`), Buffer.from(await s.get('/screenshot'), 'base64'));
    }
    await warming;
    await sleep(2000);
  }

  const lines = ['| rate/s | actions | worst gap ms | gaps > 250 ms | click ms (median / worst, n) | value age ms (p50 / p99 / max, n) | web process cores | map rows drawn |',
    '| --- | --- | --- | --- | --- | --- | --- | --- |'];
  for (const rate of options.rates) {
    const start = performance.now();
    // The page's wall clock and this one are both the system's: the run's start on it.
    const startEpoch = Date.now() - (performance.now() - start);
    await s.run(`Object.assign(window.__mapBench, { start: ${startEpoch}, lastTick: performance.now(), worstGap: 0, gaps: 0, ages: [] });`);
    const cpuStart = { at: performance.now(), web: cpuSeconds(`/proc/${web}/stat`) };
    const clicks = clickProbe(s, button);
    const sent = await pushActions(client, rate, options.seconds, start);
    const cpuEnd = { at: performance.now(), web: cpuSeconds(`/proc/${web}/stat`) };
    const clickTimes = (await clicks.stop()).sort((a, b) => a - b);
    await sleep(1000);
    const page = await s.run(`const b = window.__mapBench; const r = { worstGap: b.worstGap, gaps: b.gaps, ages: b.ages.slice() };
      b.start = 0; r.rows = document.querySelectorAll('[data-testid="control-map"] tbody tr.map-row').length; return r;`);
    const ages = page.ages.map(Math.round).sort((a, b) => a - b);
    const cores = (cpuEnd.web - cpuStart.web) / ((cpuEnd.at - cpuStart.at) / 1000);
    lines.push(`| ${rate} | ${sent} | ${page.worstGap.toFixed(0)} | ${page.gaps} | ${quantile(clickTimes, 0.5)} / ${clickTimes.at(-1)}, ${clickTimes.length} | ` +
      `${quantile(ages, 0.5)} / ${quantile(ages, 0.99)} / ${ages.at(-1)}, ${ages.length} | ${cores.toFixed(2)} | ${page.rows} |`);
    console.error(lines.at(-1));
    await sleep(2000);
  }
  console.log(`${options.controls} controls, ${options.seconds} s a rate\n${lines.join('\n')}`);
  await s.invoke('ws_disconnect', {});
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await service.close();
  sink.close();
  await driver.stop();
}
process.exit(failed ? 1 : 0);
