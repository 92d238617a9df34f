// A storm of layout states against the real program, driven as the window tests drive it:
// a layout of 1,000 controls whose state comes 1,000 times a second, the audience size
// changing in every state, for 60 seconds, while audience actions flow. Reported: the RSS of
// the program and of its web process (the child that runs the page) at their peak, during the
// flow and the ten seconds after it, against their idle figures with the layout shown; the
// page's answer to a call, timed all along; whether the last state is the one the page shows;
// and whether every action reached the show and the page.
//
//   PELLIX_PROGRAM=build/x/norvu-pellix node bench/layout_storm.mjs [--seconds S] [--states R]
//     [--controls N] [--actions R] [--smoke]
// --smoke runs the flow for a second and checks only that it ran to its last state.
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from '../tests/gui/harness.mjs';
import {
  audienceShownFor, callProbe, connectLayout, countPageEvents, layoutShown, rssMb, rssSampler, runStorm, startProgramWithShow,
} from '../tests/gui/layout-storm.mjs';
import { webProcessOf } from './process_cpu.mjs';

const options = { seconds: 60, states: 1000, controls: 1000, actions: 200, smoke: false };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--smoke') options.smoke = true;
  else if (arg === '--seconds') options.seconds = Number(process.argv[++i]);
  else if (arg === '--states') options.states = Number(process.argv[++i]);
  else if (arg === '--controls') options.controls = Number(process.argv[++i]);
  else if (arg === '--actions') options.actions = Number(process.argv[++i]);
  else throw new Error(`unknown argument ${arg}`);
}
if (options.smoke) options.seconds = 1;
const after = options.smoke ? 1 : 10;
const last = { audience: 777, controls: options.controls - 1 };

const { show, driver, s } = await startProgramWithShow({ conformArgsToFloat: false, rateLimitMs: 16, rateLimitMaxQueueSize: 1000 });
let failed = false;
let service;
try {
  const pageEvents = await countPageEvents(s);
  const layout = await connectLayout(s, options.controls);
  service = layout.service;
  const program = s.pid();
  const web = webProcessOf(program);
  // Long enough for the drawing that connecting brought to end.
  await sleep(options.smoke ? 500 : 3000);
  const idle = { program: rssMb(program), web: rssMb(web) };

  const sampler = rssSampler([program, web]);
  const probe = callProbe(s);
  const sent = await runStorm(layout.client, layout.map, {
    statesPerSecond: options.states, actionsPerSecond: options.actions, seconds: options.seconds, controls: options.controls, last,
  });
  const flowEnded = performance.now();
  const expected = { controls: `${last.controls} controls`, audience: audienceShownFor(last.audience) };
  const lastShownAfter = await waitFor('the last state', async () => {
    const shown = await layoutShown(s);
    return shown.controls === expected.controls && shown.audience === expected.audience ? performance.now() - flowEnded : undefined;
  }, 60000, 100).catch(() => NaN);
  const remaining = after * 1000 - (performance.now() - flowEnded);
  if (remaining > 0) await sleep(remaining);
  const calls = await probe.stop();
  const [programPeak, webPeak] = sampler.stop();
  const counts = await waitFor('the actions', async () => {
    const c = await pageEvents();
    return c.incoming >= sent.actions && c.outgoing >= sent.actions && show.received >= sent.actions ? c : undefined;
  }, 10000, 200).catch(() => pageEvents());
  const shown = await layoutShown(s);

  const row = (cells) => `| ${cells.join(' | ')} |`;
  const mb = (v) => v.toFixed(0);
  const lines = [
    `${options.states} states/s of ${options.controls} controls for ${options.seconds} s, ${options.actions} actions/s; ` +
      `sent ${sent.states} states and ${sent.actions} actions (left unsent in the service's socket: ${sent.backlog} bytes)`,
    '',
    row(['', 'idle MB', 'peak MB (flow and 10 s after)', 'growth MB', 'target']),
    row(Array(5).fill('---')),
    row(['program', mb(idle.program), mb(programPeak), mb(programPeak - idle.program), 'within 100']),
    row(['web process', mb(idle.web), mb(webPeak), mb(webPeak - idle.web), 'within 300']),
    '',
    `page calls during the flow: ${calls.calls}, median ${calls.median.toFixed(0)} ms, worst ${calls.worst.toFixed(0)} ms (target 500 ms)` +
      (calls.slow.length ? `; over 500 ms: ${calls.slow.join(', ')}` : ''),
    `last state shown: ${shown.controls === expected.controls && shown.audience === expected.audience ? 'yes' : 'no'} ` +
      `(${shown.controls}, audience icons ${shown.audience}; ${lastShownAfter.toFixed(0)} ms after the flow ended)`,
    `layout states the page received: ${counts.states} of ${sent.states}`,
    `actions at the show: ${show.received} of ${sent.actions}; told to the page: incoming ${counts.incoming}, outgoing ${counts.outgoing}`,
    `notes of dropped events: ${counts.notes.length ? counts.notes.join(' / ') : 'none'}`,
    `load average at the end: ${loadavg().map((v) => v.toFixed(1)).join(', ')}`,
  ];
  console.log(lines.join('\n'));
  if (!(sent.states > 1 && calls.calls > 0 && Number.isFinite(lastShownAfter))) throw new Error('the storm did not run to its end');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await service?.close();
  await driver.stop();
  await show.close();
}
process.exit(failed ? 1 : 0);
