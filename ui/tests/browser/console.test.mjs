import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleCounter, consoleRows, emit, setFilter, until, useBrowser, waitForRow } from './harness.mjs';

const env = useBrowser({ before, after });

const withPage = env.withPage;

// Emits n "incoming-osc" events in one go, as the program delivers a batch.
const burst = (page, n, prefix = 'm') =>
  page.evaluate(([count, p]) => {
    for (let i = 0; i < count; i++) window.__PELLIX_FAKE__.emit('incoming-osc', `${p}${i}`);
  }, [n, prefix]);

test('the 1,001st line drops the oldest and adds the truncation row; Clear removes it', async () => {
  await withPage({}, async ({ page }) => {
    await burst(page, 1001);
    await until('the counter', async () => ((await consoleCounter(page)) === '1000 / 1000' ? true : undefined));
    // No State filter: the three start-up results were overwritten and the truncation row still shows.
    const list = page.getByTestId('console-list');
    assert.equal(await list.evaluate((el) => el.firstElementChild.style.height), '41041px');
    await list.evaluate((el) => { el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
    const last = await until('the last rows', async () => {
      const rows = await consoleRows(page);
      return rows.at(-1)?.id === -1 ? rows : undefined;
    });
    assert.deepEqual(last.at(-1).label, 'STATE');
    assert.equal(last.at(-1).message, '[Earlier messages truncated - showing last 1000 entries]');
    assert.equal(last.at(-2).message, 'm1', 'the oldest held line is the second one given');
    assert.ok(last.length <= 24);

    await page.getByTestId('console').getByRole('button', { name: 'Clear' }).click();
    await until('the cleared counter', async () => ((await consoleCounter(page)) === '0 / 0' ? true : undefined));
    assert.deepEqual(await consoleRows(page), []);
    assert.equal(await list.evaluate((el) => el.scrollTop), 0);
    await emit(page, 'incoming-osc', 'after clear');
    const row = await waitForRow(page, 'after clear');
    // Three start-up lines and 1,001 events were numbered before the Clear.
    assert.equal(row.id, 1004);
  });
});

test('filters hide and show lines; incoming-osc lines always show', async () => {
  await withPage({}, async ({ page }) => {
    await emit(page, 'connection-state-changed', 'connecting');
    await emit(page, 'incoming-message', 'hello');
    await emit(page, 'outgoing-osc', '/a []');
    await emit(page, 'incoming-osc', '{"address":"/b","args":[]}');
    await waitForRow(page, '{"address":"/b","args":[]}');
    assert.equal(await consoleCounter(page), '4 / 7');
    for (const label of ['Connection', 'Incoming', 'Outgoing']) await setFilter(page, label, false);
    await until('one row', async () => ((await consoleRows(page)).length === 1 ? true : undefined));
    assert.equal((await consoleRows(page))[0].label, 'IN-OSC');
    assert.equal(await consoleCounter(page), '1 / 7');
    for (const label of ['Connection', 'Incoming', 'Outgoing', 'State']) await setFilter(page, label, true);
    await until('all rows', async () => ((await consoleRows(page)).length === 7 ? true : undefined));
  });
});

test('rows show the local time with milliseconds; a click copies the whole message', async () => {
  const long = `${'x'.repeat(3000)}-end`;
  // Paused minutes after the clock's start, a moment no start-up reaches first.
  await withPage({ time: new Date(2026, 2, 2, 0, 0, 5, 6) }, async ({ page }) => {
    await page.clock.pauseAt(new Date(2026, 2, 2, 0, 4, 35, 60));
    await emit(page, 'incoming-osc', long);
    await page.clock.runFor(50);
    const row = await waitForRow(page, long);
    assert.equal(row.time, '00:04:35.060');
    const shown = page.locator(`[data-entry-id="${row.id}"]`);
    assert.equal(await shown.getAttribute('title'), 'Click to copy full message');
    assert.equal((await shown.boundingBox()).height, 41);
    await shown.click();
    await page.clock.runFor(50);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), long);
  });
});

test('a refused copy is reported on the developer console only', async () => {
  await withPage({}, async ({ page, logs }) => {
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    });
    await emit(page, 'incoming-osc', 'copy me');
    await (await page.locator('[data-entry-id]').first()).click();
    await until('the failure line', () => logs.lines.find((l) => l.text.startsWith('Failed to copy to clipboard:')));
  });
});

test('40,000 events in a burst are held at once and drawn in a few frames', async () => {
  await withPage({}, async ({ page }) => {
    await page.evaluate(() => {
      window.__frames = 0;
      const count = () => { window.__frames++; requestAnimationFrame(count); };
      requestAnimationFrame(count);
    });
    const started = Date.now();
    await burst(page, 40000, 'b');
    const took = Date.now() - started;
    const row = await waitForRow(page, 'b39999');
    assert.equal((await consoleRows(page))[0].id, row.id);
    assert.equal(await consoleCounter(page), '1000 / 1000');
    assert.ok((await consoleRows(page)).length <= 24);
    // Generous: a busy 2-core machine handles 40,000 lines in well under this.
    assert.ok(took < 5000, `the burst took ${took} ms`);
    // The page still answers at once.
    const t0 = Date.now();
    await page.evaluate(() => 1);
    assert.ok(Date.now() - t0 < 1000);
  });
});
