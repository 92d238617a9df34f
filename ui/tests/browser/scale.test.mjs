// The page at a big show's scale, in the 800x600 window: a layout of 5,000 controls under a
// stream of values, and audiences up to a million.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { emit, pauseAhead, resultsDir, screenshot, until, useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });
const limit = { timeout: 60000 };
const viewport = { width: 800, height: 600 };

// A connected page whose every timer is the test's.
async function withConnected(fn) {
  const opened = await env.open({ viewport, load: false, handlers: { ws_get_state: () => 'connected' } });
  try {
    await pauseAhead(opened.page);
    await opened.page.goto(env.server.url);
    await until('the start-up', async () => {
      await opened.page.clock.runFor(1);
      return opened.page.locator('[data-ready="true"]').count();
    }, 10000);
    await fn(opened);
  } finally {
    await opened.context.close();
  }
}

const layoutState = (controlMap) =>
  `setLayoutState: ${JSON.stringify({ audienceIds: null, audienceSize: 0, controlMap, activePageId: null, updatedAt: null, createdAt: null, layoutId: 'KLD-4Q7ZP2MX', destinationConnectionIds: null })}`;

// The drawn rows of the map: their address, value cell and light, with where each stands.
const drawnRows = (page) => page.locator('[data-testid="control-map"] tbody tr.map-row').evaluateAll((rows) =>
  rows.map((r) => ({ address: r.dataset.address, label: r.cells[0].textContent.trim(), value: r.cells[4].innerText.replace(/\s+/g, ' ').trim(),
    lit: r.classList.contains('map-row-active'), top: r.getBoundingClientRect().top })));

test('a layout of 5,000 controls draws the rows in the window, each where the whole table puts it', limit, async () => {
  await withConnected(async ({ page, logs }) => {
    await until('the map\'s listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    const controls = Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`/map/${i + 1}`, i % 2 ? 'Button' : 'Slider']));
    await emit(page, 'incoming-message', layoutState(controls));
    await until('the rows', async () => (await drawnRows(page)).length > 0);
    await page.clock.runFor(50);
    const map = page.getByTestId('control-map');
    assert.equal(await map.getByTestId('control-count').innerText(), '5000 controls');
    let rows = await drawnRows(page);
    assert.ok(rows.length <= 150, `${rows.length} rows drawn of 5,000`);
    assert.deepEqual(rows.slice(0, 2).map((r) => r.label), ['Slider 1', 'Button 2']);
    // The table is as tall as all its rows: the page scrolls as far as it would with each drawn.
    const geometry = () => page.evaluate(() => {
      const body = document.querySelector('[data-testid="control-map"] tbody');
      const row = body.querySelector('tr.map-row');
      return { top: body.getBoundingClientRect().top + scrollY, height: body.getBoundingClientRect().height, row: row.getBoundingClientRect().height };
    });
    const { top, height, row } = await geometry();
    assert.ok(Math.abs(height - 5000 * row) < 5000 * 0.01, `${height} px for 5,000 rows of ${row} px`);

    // The browser sends its scroll events on its own frames, which the page's clock does not
    // hold; the rows are placed on the frame after.
    const placed = (fn) => until('the rows placed', async () => (await page.clock.runFor(20), await fn()));

    // Values for every row, on screen or not: one a millisecond for 5 s of the clock.
    const stream = async (from, to, value) => {
      await page.evaluate(([a, b, v]) => {
        for (let i = a; i <= b; i++) window.__PELLIX_FAKE__.emit('incoming-osc', `{"address":"/map/${i}","args":[${v}]}`);
      }, [from, to, value]);
    };
    for (let i = 0; i < 5; i++) {
      await stream(i * 1000 + 1, i * 1000 + 1000, 0.25);
      await page.clock.runFor(1000);
    }
    await stream(1, 3, 0.5);
    await page.clock.runFor(250);
    rows = await drawnRows(page);
    assert.deepEqual(rows.slice(0, 4).map((r) => [r.value, r.lit]), [['0.50 (2)', true], ['0.50 (2)', true], ['0.50 (2)', true], ['0.25 (1)', false]]);
    // The same row elements, their value and light changed in place.
    await page.evaluate(() => document.querySelector('tr[data-address="/map/1"]').setAttribute('data-kept', ''));
    await stream(1, 1, 0.75);
    await page.clock.runFor(250);
    assert.equal(await page.locator('tr[data-address="/map/1"][data-kept]').count(), 1);
    assert.equal((await drawnRows(page))[0].value, '0.75 (3)');

    // Scrolled to the middle: the row under a point of the window is the one the whole table
    // would hold there, with its value, and lit when a value came for it in the last 500 ms.
    await stream(2500, 2520, 1);
    const scrolled = 2490;
    await page.evaluate((y) => window.scrollTo(0, y), top + scrolled * row);
    await placed(() => drawnRows(page).then((r) => r.some((x) => x.address === '/map/2510')));
    const probeY = 400;
    const under = await page.evaluate((y) => document.elementFromPoint(200, y)?.closest('tr')?.dataset.address ?? null, probeY);
    // The table's top now stands at the window's top, the row after `scrolled` there.
    const expected = scrolled + Math.floor(probeY / row) + 1;
    assert.ok(under !== null, 'a drawn row under the point');
    assert.ok(Math.abs(Number(under.split('/')[2]) - expected) <= 1, `${under} under y ${probeY}, expected /map/${expected}`);
    rows = await drawnRows(page);
    assert.ok(rows.length <= 150, `${rows.length} rows drawn`);
    const at = (address) => rows.find((r) => r.address === address);
    assert.deepEqual([at('/map/2510').value, at('/map/2510').lit], ['1.00 (2)', true]);
    assert.deepEqual([at('/map/2530').value, at('/map/2530').lit], ['0.25 (1)', false]);
    // The window only: the whole page is 5,000 rows tall.
    await page.screenshot({ path: join(resultsDir, 'control-map-5000-scrolled.png') });
    await page.clock.runFor(600);
    assert.equal((await drawnRows(page)).filter((r) => r.lit).length, 0, 'dark 500 ms after the last value');
    // The end of the list.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await placed(() => drawnRows(page).then((r) => r.some((x) => x.label === 'Button 5000')));
    assert.deepEqual(logs.errors, []);
  });
});

// What a screen reader is told of the map's table: how many rows it has, and each row it is
// given with its place among them; the spacers are hidden from it.
const tableRows = (page) => page.evaluate(() => {
  const table = document.querySelector('[data-testid="control-map"] table');
  const rows = [...table.rows].filter((r) => r.getAttribute('aria-hidden') !== 'true');
  return {
    rowCount: table.getAttribute('aria-rowcount'),
    rows: rows.map((r) => [r.getAttribute('aria-rowindex'), r.cells[0].textContent.trim()]),
  };
});

test('the table of a 1,000-control map says its 1,001 rows, and each drawn row its place, wherever it is scrolled', limit, async () => {
  await withConnected(async ({ page, logs }) => {
    await until('the map\'s listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    const controls = Object.fromEntries(Array.from({ length: 1000 }, (_, i) => [`/map/${i + 1}`, 'Slider']));
    await emit(page, 'incoming-message', layoutState(controls));
    await until('the rows', async () => (await drawnRows(page)).length > 0);
    // The header row is row 1, control n (labelled "Slider n") row n + 1.
    const check = async (where) => {
      const { rowCount, rows } = await tableRows(page);
      assert.equal(rowCount, '1001', where);
      assert.deepEqual(rows[0], ['1', 'Label'], where);
      assert.ok(rows.length > 1 && rows.length < 200, `${where}: ${rows.length} rows drawn`);
      for (const [index, label] of rows.slice(1)) assert.equal(index, String(Number(label.split(' ')[1]) + 1), `${where}: ${label}`);
      return rows.slice(1).map(([, label]) => label);
    };
    assert.equal((await check('at the top'))[0], 'Slider 1');
    const placed = (fn) => until('the rows placed', async () => (await page.clock.runFor(20), await fn()));
    await page.evaluate(() => window.scrollTo(0, document.querySelector('tr[data-address="/map/1"]').getBoundingClientRect().top + scrollY + 438 * 35));
    await placed(() => drawnRows(page).then((r) => r[0].label !== 'Slider 1'));
    assert.ok(!(await check('scrolled')).includes('Slider 1'));
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await placed(() => drawnRows(page).then((r) => r.at(-1).label === 'Slider 1000'));
    assert.equal((await check('at the end')).at(-1), 'Slider 1000');
    // A shorter list says its own count.
    await emit(page, 'incoming-message', layoutState({ '/a/1': 'Button', '/a/2': 'Toggle' }));
    await placed(() => drawnRows(page).then((r) => r.length === 2));
    assert.deepEqual(await tableRows(page), { rowCount: '3', rows: [['1', 'Label'], ['2', 'Button 1'], ['3', 'Toggle 2']] });
    assert.deepEqual(logs.errors, []);
  });
});

// Where the audience indicator's parts stand in the window, for one size.
async function indicatorBoxes(page, size) {
  await emit(page, 'app-state', JSON.stringify({ audienceSize: size }));
  await page.clock.runFor(300);
  return page.evaluate(() => {
    const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const box = document.querySelector('[data-testid="layout-box"]');
    const label = document.querySelector('[data-testid="audience-scale"]');
    return {
      box: rect(box),
      glyphs: Array.from(document.querySelectorAll('[data-glyph]')).map(rect),
      label: label ? rect(label) : null,
      sticky: rect(document.querySelector('main > .sticky')).bottom,
      scrollWidth: document.documentElement.scrollWidth,
      width: innerWidth,
    };
  });
}

test('at every audience size up to the cap, the icons and their label stay inside the layout box', limit, async () => {
  await withConnected(async ({ page, logs }) => {
    const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
    const window = { left: 0, top: 0, right: viewport.width, bottom: viewport.height };
    const tenIcons = await indicatorBoxes(page, 100000);
    for (const size of [1, 10, 99999, 110000, 250000, 400000, 555555, 999999, 1000000, 1234567]) {
      const shown = await indicatorBoxes(page, size);
      const what = `audience ${size}`;
      assert.ok(shown.glyphs.length > 0, what);
      for (const g of shown.glyphs) assert.ok(inside(g, shown.box), `${what}: an icon at ${JSON.stringify(g)} outside the box ${JSON.stringify(shown.box)}`);
      if (size > 10) {
        assert.ok(shown.label && inside(shown.label, shown.box) && inside(shown.label, window), `${what}: label at ${JSON.stringify(shown.label)}`);
      }
      assert.ok(inside(shown.box, window), `${what}: the box ${JSON.stringify(shown.box)} leaves the window`);
      assert.ok(shown.scrollWidth <= shown.width, `${what}: the page scrolls sideways (${shown.scrollWidth} px)`);
      assert.ok(shown.sticky <= tenIcons.sticky + 0.5, `${what}: the sticky part ends at ${shown.sticky} px, at ten icons ${tenIcons.sticky} px`);
    }
    for (const [size, name] of [[0, '0'], [9, '9'], [10000, '10k'], [400000, '400k'], [1000000, '1m']]) {
      await indicatorBoxes(page, size);
      await screenshot(page, `audience-${name}-800x600`);
    }
    assert.deepEqual(logs.errors, []);
  });
});

test('an audience size that changes every millisecond draws no more icons than the cap, and ends on the newest size', limit, async () => {
  await withConnected(async ({ page, logs }) => {
    // Every animation the page starts, counted: the fades are the page's CSS, none is made per change.
    await page.evaluate(() => {
      window.__animations = 0;
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (...args) {
        window.__animations++;
        return animate.apply(this, args);
      };
    });
    let most = 0;
    for (let batch = 0; batch < 20; batch++) {
      most = Math.max(most, await page.evaluate((b) => {
        let drawn = 0;
        for (let i = 0; i < 100; i++) {
          window.__PELLIX_FAKE__.emit('app-state', JSON.stringify({ audienceSize: ((b * 100 + i) * 7919) % 1300000 }));
          drawn = Math.max(drawn, document.querySelectorAll('[data-glyph]').length);
        }
        return drawn;
      }, batch));
      await page.clock.runFor(30);
    }
    await emit(page, 'app-state', JSON.stringify({ audienceSize: 250 }));
    await page.clock.runFor(300);
    await until('the icons of the newest size', async () => (await page.locator('[data-glyph]').count()) === 3);
    assert.ok(most <= 100, `${most} icons drawn`);
    assert.equal(await page.getByTestId('audience-scale').innerText(), 'x100');
    assert.equal(await page.evaluate(() => window.__animations), 0, 'animations started for the icons');
    assert.deepEqual(logs.errors, []);
  });
});
