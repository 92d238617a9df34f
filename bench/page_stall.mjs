// A page that stalls in the real program, driven as the window tests drive it: the page's main
// thread is held for ten seconds while audience actions come through the session (20,000 a
// second, beside the state of a 1,000-control layout 1,000 times a second, the audience size
// changing in each), and then while datagrams come to the OSC listener (20,000 a second).
// Reported for each: what was sent, the program's RSS at its peak against its idle figure, how
// long after the stall the page had been told of every action (in order) and showed the last
// state, and the notes of dropped events.
//
//   PELLIX_PROGRAM=build/x/norvu-pellix node bench/page_stall.mjs [--stall S] [--actions R]
//     [--states R] [--osc-rate R] [--controls N] [--smoke]
// --smoke stalls the page for a second under a light load and checks only that it ran.
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from '../tests/gui/harness.mjs';
import {
  audienceShownFor, connectLayout, countPageEvents, layoutShown, numberedActions, rssMb, rssSampler, runDatagrams,
  runStorm, stallPage, startOscListener, startProgramWithShow,
} from '../tests/gui/layout-storm.mjs';
import { webProcessOf } from './process_cpu.mjs';

const options = { stall: 10, actions: 20000, states: 1000, oscRate: 20000, controls: 1000, smoke: false };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--smoke') options.smoke = true;
  else if (arg === '--stall') options.stall = Number(process.argv[++i]);
  else if (arg === '--actions') options.actions = Number(process.argv[++i]);
  else if (arg === '--states') options.states = Number(process.argv[++i]);
  else if (arg === '--osc-rate') options.oscRate = Number(process.argv[++i]);
  else if (arg === '--controls') options.controls = Number(process.argv[++i]);
  else throw new Error(`unknown argument ${arg}`);
}
if (options.smoke) Object.assign(options, { stall: 1, actions: 2000, states: 100, oscRate: 2000 });
const seconds = options.stall + 1;

const mb = (v) => v.toFixed(0);
const row = (cells) => `| ${cells.join(' | ')} |`;
const memoryTable = (idle, programPeak, webPeak) => [
  row(['', 'idle MB', 'peak MB', 'growth MB', 'target']),
  row(Array(5).fill('---')),
  row(['program', mb(idle.program), mb(programPeak), mb(programPeak - idle.program), 'within 300']),
  row(['web process', mb(idle.web), mb(webPeak), mb(webPeak - idle.web), '']),
];

// Waits until the page has been told of the `count` numbered actions, each once and in order
// (the page's count of those that came in their turn), and `also` holds; the time from
// `since`, or NaN when it never was.
async function caughtUp(pageEvents, count, since, also = async () => true) {
  return waitFor('the page to catch up', async () => {
    const c = await pageEvents();
    return c.next >= count && (await also(c)) ? performance.now() - since : undefined;
  }, 120000, 100).catch(() => NaN);
}

const { show, driver, s } = await startProgramWithShow({ conformArgsToFloat: false, rateLimitMs: 16, rateLimitMaxQueueSize: 1000 });
let failed = false;
let service;
const lines = [];
try {
  const program = s.pid();

  // Through the session, beside a storm of layout states.
  let pageEvents = await countPageEvents(s, { sequenced: true });
  const layout = await connectLayout(s, options.controls);
  service = layout.service;
  const web = webProcessOf(program);
  await sleep(options.smoke ? 500 : 3000);
  let idle = { program: rssMb(program), web: rssMb(web) };
  const numbered = numberedActions(Math.ceil(options.actions * seconds) + 1);
  let sampler = rssSampler([program, web]);
  let stallEnds = await stallPage(s, options.stall * 1000);
  const last = { audience: 777, controls: options.controls - 1 };
  const sent = await runStorm(layout.client, layout.map, {
    statesPerSecond: options.states, actionsPerSecond: options.actions, seconds, controls: options.controls, last, numbered,
  });
  const expected = { controls: `${last.controls} controls`, audience: audienceShownFor(last.audience) };
  const sessionMs = await caughtUp(pageEvents, sent.actions, stallEnds, async (c) => {
    if (c.outgoing < sent.actions) return false;
    const shown = await layoutShown(s);
    return shown.controls === expected.controls && shown.audience === expected.audience;
  });
  let [programPeak, webPeak] = sampler.stop();
  let counts = await pageEvents();
  lines.push(
    `page stalled ${options.stall} s; through the session ${options.actions} actions/s and ${options.states} states/s of ` +
      `${options.controls} controls for ${seconds} s: sent ${sent.actions} actions and ${sent.states} states ` +
      `(left unsent in the service's socket: ${sent.backlog} bytes)`,
    '',
    ...memoryTable(idle, programPeak, webPeak),
    '',
    `caught up (every action told, in order, and the last state shown): ${sessionMs.toFixed(0)} ms after the stall ended (target 15,000)`,
    `told to the page: incoming ${counts.incoming} (in order: ${counts.next}), outgoing ${counts.outgoing}, states ${counts.states}; ` +
      `at the show: ${show.received}`,
    `notes: ${counts.notes.length ? counts.notes.join(' / ') : 'none'}`,
    `load average: ${loadavg().map((v) => v.toFixed(1)).join(', ')}`,
    '',
  );
  await s.invoke('ws_disconnect', {});
  await service.close();
  service = undefined;

  // To the OSC listener.
  const port = await startOscListener(s);
  pageEvents = await countPageEvents(s, { sequenced: true });
  idle = { program: rssMb(program), web: rssMb(web) };
  sampler = rssSampler([program, web]);
  stallEnds = await stallPage(s, options.stall * 1000);
  const datagrams = await runDatagrams(port, { perSecond: options.oscRate, seconds });
  const oscMs = await caughtUp(pageEvents, datagrams.sent, stallEnds);
  [programPeak, webPeak] = sampler.stop();
  counts = await pageEvents();
  lines.push(
    `page stalled ${options.stall} s; ${options.oscRate} datagrams/s to the OSC listener for ${seconds} s: sent ${datagrams.sent}`,
    '',
    ...memoryTable(idle, programPeak, webPeak),
    '',
    `caught up (every datagram told, in order): ${oscMs.toFixed(0)} ms after the stall ended`,
    `told to the page: ${counts.incoming} (in order: ${counts.next})`,
    `notes: ${counts.notes.length ? counts.notes.join(' / ') : 'none'}`,
    `load average: ${loadavg().map((v) => v.toFixed(1)).join(', ')}`,
  );
  await s.invoke('osc_server_stop', {});
  console.log(lines.join('\n'));
  if (!(Number.isFinite(sessionMs) && Number.isFinite(oscMs))) throw new Error('the page did not catch up');
} catch (e) {
  failed = true;
  console.log(lines.join('\n'));
  console.error(e);
} finally {
  await service?.close();
  await driver.stop();
  await show.close();
}
process.exit(failed ? 1 : 0);
