// A storm of layout states in the real program: a layout service on loopback sends the state
// of a 1,000-control layout 1,000 times a second, the audience size changing in each, while
// audience actions flow. The program and its web process stay near their idle memory, the
// page goes on answering calls, the last state is the one it shows, and every action reaches
// the show and the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from './harness.mjs';
import {
  audienceShownFor, callProbe, connectLayout, countPageEvents, layoutShown, rssMb, rssSampler, runStorm, startProgramWithShow,
} from './layout-storm.mjs';
import { webProcessOf } from '../../bench/process_cpu.mjs';

let driver;
let s;
let show;
let service;

before(async () => {
  ({ show, driver, s } = await startProgramWithShow());
});

after(async () => {
  await service?.close();
  await driver?.stop();
  await show?.close();
});

test('a storm of layout states grows neither process, keeps the page answering and ends on the last state', async () => {
  const pageEvents = await countPageEvents(s);
  const controls = 1000;
  const layout = await connectLayout(s, controls);
  service = layout.service;
  const program = s.pid();
  const web = webProcessOf(program);
  assert.ok(web, 'the web process');
  // The first drawing of a large map costs the web view's renderer for a while.
  await sleep(2000);
  const idle = { program: rssMb(program), web: rssMb(web) };

  const sampler = rssSampler([program, web]);
  const probe = callProbe(s);
  const last = { audience: 777, controls: controls - 1 };
  const sent = await runStorm(layout.client, layout.map, { statesPerSecond: 1000, actionsPerSecond: 200, seconds: 8, controls, last });
  const expected = { controls: `${last.controls} controls`, audience: audienceShownFor(last.audience) };
  await waitFor('the last state to be shown', async () => {
    const shown = await layoutShown(s);
    return shown.controls === expected.controls && shown.audience === expected.audience ? true : undefined;
  }, 20000, 100).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await layoutShown(s))}`); });
  // What piled up would show after the flow too.
  await sleep(2000);
  const calls = await probe.stop();
  const [programPeak, webPeak] = sampler.stop();
  const counts = await waitFor('every action at the show and the page', async () => {
    const c = await pageEvents();
    return c.incoming === sent.actions && c.outgoing === sent.actions && show.received === sent.actions ? c : undefined;
  }, 10000, 200).catch(async (e) => { throw new Error(`${e.message}: ${show.received} ${JSON.stringify(await pageEvents())} of ${sent.actions}`); });
  const figures = `program ${idle.program.toFixed(0)} → ${programPeak.toFixed(0)} MB, web process ${idle.web.toFixed(0)} → ` +
    `${webPeak.toFixed(0)} MB, calls ${calls.calls} median ${calls.median.toFixed(0)} worst ${calls.worst.toFixed(0)} ms, states received ${counts.states} of ${sent.states}`;
  assert.ok(sent.states > 2000, `the service sent ${sent.states} states`);
  assert.ok(calls.calls >= 5, figures);
  // The bench holds the tight figures; these leave room for a busy machine, where the page's
  // process, niced, waits behind every other.
  assert.ok(calls.median < 1000, figures);
  assert.ok(calls.worst < 10000, figures);
  assert.ok(programPeak - idle.program < 150, figures);
  assert.ok(webPeak - idle.web < 500, figures);
  assert.deepEqual(counts.notes, [], 'nothing was dropped at this rate');
});
