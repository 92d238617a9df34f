// The control map of a long layout in the real window, where a row's cells are laid out by the
// program's web view: with a random half of the controls showing a value and the others "—",
// the map stands still wherever it is scrolled, and a scroll moves it by what was scrolled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from './harness.mjs';
import { connectLayout, countPageEvents, startProgramWithShow } from './layout-storm.mjs';
import { audienceAction } from './ws-peer.mjs';

let driver;
let s;
let show;
let service;
let client;
let pageEvents;
let actionsSent = 0;

const address = (i) => `/storm/control/${String(i).padStart(4, '0')}`;
const indexOf = (a) => (a == null ? null : Number(a.split('/').at(-1)));

// A seeded shuffle, so that a failure names the half it was seen with.
function randomHalf(count, seed) {
  let x = seed >>> 0;
  const next = () => {
    x = (x + 0x6d2b79f5) >>> 0;
    let t = Math.imul(x ^ (x >>> 15), 1 | x);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  const order = Array.from({ length: count }, (_, i) => i);
  for (let i = count - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order.slice(0, count / 2);
}

async function saveScreenshot(name) {
  const dir = join(process.env.PELLIX_BINARY_DIR ?? '.', 'gui-artifacts');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await s.get('/screenshot'), 'base64'));
}

before(async () => {
  ({ show, driver, s } = await startProgramWithShow());
  pageEvents = await countPageEvents(s);
});

after(async () => {
  await service?.close();
  await driver?.stop();
  await show?.close();
});

// A new connection with a map of `count` controls, the given ones with a value: a float, or a
// text too long for its column.
async function showMap(count, withValue) {
  if (service) {
    await s.invoke('ws_disconnect', {});
    await waitFor('the old map to go', async () =>
      ((await s.run('return document.querySelector("[data-testid=control-map]") === null')) ? true : undefined), 10000);
    await service.close();
  }
  const layout = await connectLayout(s, count);
  ({ service, client } = layout);
  for (const i of withValue) {
    client.send(audienceAction(address(i), i % 3 === 0 ? [`a text value far too long for its column, sent to ${i}`] : [{ f: i / count }]));
  }
  actionsSent += withValue.length;
  await waitFor('the values at the page', async () => ((await pageEvents()).incoming === actionsSent ? true : undefined), 20000, 100);
  // Past the light of the last value, and a draw.
  await sleep(800);
}

// Scrolls the window to `y`, lets the map place its rows (its scroll listener asks for a frame,
// which comes before the two frames waited for here), then watches it for `watchMs`: answers
// what stood at the start (the first drawn row, the page's height, the row under the point
// (x, py) of the window) and every change of those seen in the watch, with the heights of the
// drawn rows and how many of them show a value.
const probe = (y, watchMs) => s.runAsync(`const [y, watchMs, done] = arguments;
  const body = document.querySelector('[data-testid="control-map"] tbody');
  const x = body.getBoundingClientRect().left + 40;
  const py = Math.round(innerHeight * 0.6);
  const state = () => ({
    first: body.querySelector('tr.map-row')?.dataset.address ?? null,
    pageHeight: document.documentElement.scrollHeight,
    scrollY,
    under: document.elementFromPoint(x, py)?.closest('tr.map-row')?.dataset.address ?? null,
  });
  const same = (a, b) => a.first === b.first && a.pageHeight === b.pageHeight && a.scrollY === b.scrollY && a.under === b.under;
  const watch = () => {
    const start = state();
    const rows = [...body.querySelectorAll('tr.map-row')];
    const heights = [...new Set(rows.map((r) => r.getBoundingClientRect().height))];
    const valued = rows.filter((r) => r.querySelector('[data-testid="live-value"]')).length;
    const changes = [];
    const began = performance.now();
    const look = () => {
      const now = state();
      if (!same(now, changes.at(-1) ?? start)) changes.push(now);
      if (performance.now() - began < watchMs && changes.length < 50) setTimeout(look, 20);
      else done({ start, changes, heights, drawn: rows.length, valued, py });
    };
    look();
  };
  const placed = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(watch, 100)));
  if (scrollY === y) {
    placed();
  } else {
    // A scroll event that never comes is waited for 5 s at most.
    const timer = setTimeout(() => { removeEventListener('scroll', scrolled); placed(); }, 5000);
    function scrolled() { clearTimeout(timer); removeEventListener('scroll', scrolled); placed(); }
    addEventListener('scroll', scrolled);
    scrollTo(0, y);
  }`, y, watchMs);

// The geometry of the table on the page: its body's top, from the page's top, and height.
const tableGeometry = () => s.run(`const body = document.querySelector('[data-testid="control-map"] tbody');
  const box = body.getBoundingClientRect();
  return { top: box.top + scrollY, height: box.height, row: body.querySelector('tr.map-row').getBoundingClientRect().height,
    maxScroll: document.documentElement.scrollHeight - innerHeight };`);

// Maps of 300 and 2,000 controls, scrolled in equal steps of 1,000 px from the table's top to
// its end: at each step the page is as tall as before, the row under a point of the window is
// the one the whole table holds there (so it moves forward by the step's rows), and nothing
// changes while the map stands; at some of the steps it stands for 2 s.
for (const [count, seed] of [[300, 300], [2000, 2000]]) {
  test(`a map of ${count} controls, half of them with a value, stands still and scrolls by the rows scrolled`, async () => {
    const withValue = randomHalf(count, seed);
    await showMap(count, withValue);
    const what = `${count} controls, values at seed ${seed}`;
    const { top, height, row, maxScroll } = await tableGeometry();
    const step = 1000;
    const first = await probe(0, 0);
    // The point's row at the first step is the second row of the table.
    const start = Math.round(top - first.py + 1.5 * row);
    const positions = [];
    for (let y = start; y <= maxScroll && y + first.py < top + height - row; y += step) positions.push(y);
    assert.ok(positions.length >= Math.floor((count * row) / step) - 2, `${what}: ${positions.length} steps`);
    const standing = new Set(positions.filter((_, k) => k % Math.ceil(positions.length / 5) === 2));
    let pageHeight;
    let before;
    for (const [k, y] of positions.entries()) {
      const seen = await probe(y, standing.has(y) ? 2000 : 150);
      const at = `${what}, scrolled to ${y}`;
      pageHeight ??= seen.start.pageHeight;
      assert.deepEqual(seen.changes, [], `${at}: the map moved while it stood, from ${JSON.stringify(seen.start)}`);
      assert.equal(seen.start.pageHeight, pageHeight, `${at}: the page's height`);
      assert.equal(seen.start.scrollY, y, `${at}: where the window stands`);
      const under = indexOf(seen.start.under);
      assert.equal(under, Math.floor((y + seen.py - top) / row), `${at}: the row under the point`);
      if (before !== undefined) {
        assert.ok([Math.floor(step / row), Math.ceil(step / row)].includes(under - before), `${at}: ${under - before} rows forward`);
      }
      before = under;
      // Every drawn row one height, with a value or without.
      assert.deepEqual(seen.heights, [row], `${at}: the drawn rows' heights`);
      assert.ok(seen.valued > 0 && seen.valued < seen.drawn, `${at}: ${seen.valued} of ${seen.drawn} drawn rows with a value`);
      if (k === Math.floor(positions.length / 2)) {
        // New values for the rows about the point, lit as the window is taken.
        const near = withValue.filter((i) => Math.abs(i - under) <= 4);
        for (const i of near) client.send(audienceAction(address(i), [{ f: 0.75 }]));
        actionsSent += near.length;
        await sleep(100);
        await saveScreenshot(`control-map-${count}-scrolled`);
      }
    }
    const table = await tableGeometry();
    assert.ok(Math.abs(table.height - count * row) < 1, `${what}: the table is ${table.height} px for ${count} rows of ${row} px`);
  });
}
