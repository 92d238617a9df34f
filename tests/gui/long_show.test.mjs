// A few minutes of a show in the real window: 5,000 audience actions a second over a layout of
// 200 controls, a layout state every 10 s, 500 votes a second to the OSC listener, the voting
// game polling the service, and a drop of the link near the end, with the game's panel and the
// map in view (the console takes every line below them). The web process that runs the page
// must not grow while it draws all that: it once kept its scripts' old garbage for good, growing
// by megabytes a second until the page froze. The page answers every call meanwhile.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { runLongShow, sampleHeader, sampleLine, startLongShow } from './long-show.mjs';

const seconds = 240;
// Flat is within some 15 MB here; the page that kept its old garbage grew by 50 to 120 MB
// within two minutes of the first.
const growthMb = 40;
// The page's live objects take a few MB; the kept garbage took tens within the first minute.
const heapMb = 30;
const callMs = 2000;

let show;
after(async () => { await show?.close(); });

test('the web process stays flat through minutes of a show with the game and the map in view', async (t) => {
  show = await startLongShow({ dropEveryMs: 200000, view: 'game', env: { JSC_logGC: '1' } });
  const result = await runLongShow(show, { seconds, sampleSeconds: 30, viewSeconds: Infinity });
  const rows = result.samples;
  const table = [...sampleHeader(), ...rows.map(sampleLine)].join('\n');
  for (const line of table.split('\n')) t.diagnostic(line);
  const base = rows.find((r) => r.minute >= 1 - 1e-6);
  assert.ok(base && rows.at(-1).minute > base.minute + 2.5, table);
  // The load ran as a show's: every span took the actions, the game was answered, and the link
  // came back after its drop.
  assert.ok(rows.every((r) => r.actionsPerSecond > 3000), table);
  assert.ok(result.polls > 100 && result.drops === 1 && show.service.sessions === 2, `${result.polls} polls\n${table}`);
  for (const r of rows.filter((r) => r.minute >= base.minute)) {
    assert.ok(r.webMb - base.webMb < growthMb,
      `the web process grew from ${base.webMb.toFixed(0)} MB at minute ${base.minute.toFixed(1)} to ${r.webMb.toFixed(0)} MB at minute ${r.minute.toFixed(1)}\n${table}`);
  }
  // Where the engine logged its collections, the page's heap after them holds no more than its
  // live objects.
  for (const r of rows.filter((r) => Number.isFinite(r.heapMb))) {
    assert.ok(r.heapMb < heapMb, `the page's heap was ${r.heapMb.toFixed(1)} MB at minute ${r.minute.toFixed(1)}\n${table}`);
  }
  assert.ok(rows.every((r) => r.callWorstMs < callMs && r.failedCalls === 0), table);
  // The page still follows the show at the end.
  assert.deepEqual(await show.s.invoke('ws_get_state', {}), { ok: 'connected' });
});
