// A show's length in the real program, driven as the window tests drive it: a 1600x1000 window
// with the voting game chosen, connected to a layout of 200 controls whose audience acts 5,000
// times a second, a new layout state every 10 s with the audience size changing, 500 votes a
// second to the OSC listener, the game polling a service that answers with growing totals, the
// service dropping the link every 3 minutes, and the view moving every 30 s between the game's
// panel above the map and the map's end above the console. Printed per minute: the web
// process's and the program's memory and CPU, the page's script heap and collections, its
// element count and the times of trivial calls through the page's bridge; then the figures of
// the whole show against the web process's figure at minute 2.
//
//   PELLIX_PROGRAM=build/x/norvu-pellix node bench/long_show.mjs [--minutes M] [--actions R]
//     [--datagrams R] [--smoke]
// --smoke runs it for a few seconds and checks only that it ran.
import { loadavg } from 'node:os';
import { runLongShow, sampleHeader, sampleLine, startLongShow } from '../tests/gui/long-show.mjs';

const options = { minutes: 30, actions: 5000, datagrams: 500, smoke: false };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--smoke') options.smoke = true;
  else if (arg === '--minutes') options.minutes = Number(process.argv[++i]);
  else if (arg === '--actions') options.actions = Number(process.argv[++i]);
  else if (arg === '--datagrams') options.datagrams = Number(process.argv[++i]);
  else throw new Error(`unknown argument ${arg}`);
}
const seconds = options.smoke ? 4 : options.minutes * 60;
const sampleSeconds = options.smoke ? 2 : 60;

const show = await startLongShow({ env: { JSC_logGC: '1' } });
let failed = false;
try {
  console.log(`load average at the start: ${loadavg().map((v) => v.toFixed(1)).join(', ')}`);
  console.log(sampleHeader().join('\n'));
  const result = await runLongShow(show, {
    seconds, actionsPerSecond: options.actions, datagramsPerSecond: options.datagrams, sampleSeconds,
    onSample: (row) => console.log(sampleLine(row)),
  });
  const rows = result.samples;
  const atTwo = rows.find((r) => r.minute >= 2 - 1e-6) ?? rows[0];
  const webPeak = Math.max(...rows.map((r) => r.webMb));
  const worstCall = Math.max(...rows.map((r) => r.callWorstMs));
  console.log([
    '',
    `sent ${result.actions} actions (${result.skipped} skipped while the link was down, ${result.drops} drops) and ` +
      `${result.datagrams} votes to the OSC listener; the show received ${show.show.received} datagrams; ` +
      `the service answered ${result.polls} polls`,
    `web process: ${atTwo.webMb.toFixed(0)} MB at minute ${atTwo.minute.toFixed(1)}, peak ${webPeak.toFixed(0)} MB, ` +
      `last ${rows.at(-1).webMb.toFixed(0)} MB (target: within 100 MB of minute 2)`,
    `program: ${rows[0].programMb.toFixed(0)} MB at the first sample, last ${rows.at(-1).programMb.toFixed(0)} MB`,
    `page calls: worst ${worstCall.toFixed(0)} ms (target 1,000), failed ${rows.reduce((n, r) => n + r.failedCalls, 0)}`,
    `load average at the end: ${loadavg().map((v) => v.toFixed(1)).join(', ')}`,
  ].join('\n'));
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await show.close();
}
process.exit(failed ? 1 : 0);
