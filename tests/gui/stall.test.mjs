// A page that stalls in the real program: its main thread held for ten seconds (as a long
// collection, a heavy draw or a busy machine holds it) while 20,000 audience actions a second
// come through the session beside 200 layout states a second (the benchmark sends 1,000, which
// a busy machine's session cannot read beside the actions), and again while 20,000
// datagrams a second come to the OSC listener. Once it runs again the page is told of every
// action and every datagram, once and in order, it shows the last layout state, and the
// program stays near its idle memory meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from './harness.mjs';
import {
  audienceShownFor, connectLayout, countPageEvents, layoutShown, numberedActions, rssMb, rssSampler, runDatagrams, runStorm, stallPage,
  startOscListener, startProgramWithShow,
} from './layout-storm.mjs';

const stallMs = 10000;
const rate = 20000;
// Generous beside the 15 s a quiet machine needs: a shared CI machine runs the niced page
// behind everything else.
const catchUpMs = 60000;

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

// Waits until the page has been told of `count` numbered actions; resolves with the time
// from `since` and the page's counts.
async function caughtUp(pageEvents, count, since, also = async () => true) {
  return waitFor(`the page to be told of all ${count}`, async () => {
    const c = await pageEvents();
    return c.incoming >= count && (await also(c)) ? { ms: performance.now() - since, counts: c } : undefined;
  }, catchUpMs, 200).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await pageEvents())}`); });
}

test('a page that stalls for ten seconds under 20,000 actions a second through the session is told of every one', async () => {
  const pageEvents = await countPageEvents(s, { sequenced: true });
  const controls = 1000;
  const layout = await connectLayout(s, controls);
  service = layout.service;
  const program = s.pid();
  await sleep(2000);
  const idle = rssMb(program);

  const seconds = stallMs / 1000 + 1;
  const numbered = numberedActions(rate * seconds + 1);
  const sampler = rssSampler([program]);
  const stallEnds = await stallPage(s, stallMs);
  const last = { audience: 777, controls: controls - 1 };
  const sent = await runStorm(layout.client, layout.map, {
    statesPerSecond: 200, actionsPerSecond: rate, seconds, controls, last, numbered,
  });
  const expected = { controls: `${last.controls} controls`, audience: audienceShownFor(last.audience) };
  const done = await caughtUp(pageEvents, sent.actions, stallEnds, async (c) => {
    if (c.outgoing < sent.actions) return false;
    const shown = await layoutShown(s);
    return shown.controls === expected.controls && shown.audience === expected.audience;
  });
  const [peak] = sampler.stop();
  const figures = `${sent.actions} actions and ${sent.states} states sent (${sent.backlog} bytes left unsent); caught up ${done.ms.toFixed(0)} ms after the stall; ` +
    `program ${idle.toFixed(0)} → ${peak.toFixed(0)} MB; page ${JSON.stringify(done.counts)}`;
  // A busy machine sends less than the rate; even half of it is many times what the page
  // could be sent before.
  assert.ok(sent.actions >= 0.5 * rate * (stallMs / 1000), figures);
  assert.equal(done.counts.incoming, sent.actions, figures);
  assert.equal(done.counts.next, sent.actions, `every action once and in order: ${figures}`);
  assert.equal(done.counts.outOfOrder, 0, figures);
  assert.deepEqual(done.counts.notes, [], figures);
  assert.equal(done.counts.outgoing, sent.actions, figures);
  await waitFor('every action at the show', async () => (show.received >= sent.actions ? true : undefined), 10000, 100)
    .catch(() => assert.fail(`${show.received} of ${sent.actions} at the show`));
  assert.ok(peak - idle < 300, figures);
  await s.invoke('ws_disconnect', {});
  await service.close();
  service = undefined;
});

test('a page that stalls for ten seconds under 20,000 datagrams a second to the OSC listener is told of every one', async () => {
  const port = await startOscListener(s);
  const pageEvents = await countPageEvents(s, { sequenced: true });
  const program = s.pid();
  const idle = rssMb(program);

  const sampler = rssSampler([program]);
  const stallEnds = await stallPage(s, stallMs);
  const { sent } = await runDatagrams(port, { perSecond: rate, seconds: stallMs / 1000 + 1 });
  const done = await caughtUp(pageEvents, sent, stallEnds);
  const [peak] = sampler.stop();
  const figures = `${sent} datagrams sent; caught up ${done.ms.toFixed(0)} ms after the stall; ` +
    `program ${idle.toFixed(0)} → ${peak.toFixed(0)} MB; page ${JSON.stringify(done.counts)}`;
  assert.ok(sent >= 0.5 * rate * (stallMs / 1000), figures);
  assert.equal(done.counts.incoming, sent, figures);
  assert.equal(done.counts.next, sent, `every datagram once and in order: ${figures}`);
  assert.deepEqual(done.counts.notes, [], figures);
  assert.ok(peak - idle < 300, figures);
  await s.invoke('osc_server_stop', {});
});
