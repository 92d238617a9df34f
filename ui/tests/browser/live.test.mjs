// The live sections: the View menu's endpoints with their starts, stops and status polls, the
// Rate Limiter section with its address aggregator, the control map and the audience indicator.
// The fake bridge gets a small scripted back end for the endpoint commands in each page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, consoleRows, emit, pauseAhead, screenshot, setFilter, until, useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });
// A test that hangs fails on its own instead of holding up the run.
const limit = { timeout: 60000 };

// Runs in the page after the fake bridge: endpoint commands that behave like the program's
// (a start marks the endpoint running on its values, the dispatcher refuses a port that is not
// a 16-bit number), and a layout session that is not connected.
function installBackEnd(initial) {
  const fake = window.__PELLIX_FAKE__;
  const ip = '192.0.2.10';
  const st = {
    osc: { running: false, port: 9001, localIp: ip },
    ws: { running: false, port: 80, clientCount: 0, localIp: ip },
    http: { running: false, url: '', intervalMs: 100, messagesReceived: 0, lastError: null },
    token: true,
    ...initial,
  };
  window.__backEnd = st;
  const port = (cmd, args) => {
    if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) {
      throw `invalid args \`port\` for command \`${cmd}\`: invalid type: ${JSON.stringify(args.port)}, expected u16`;
    }
    return args.port;
  };
  Object.assign(fake.handlers, {
    osc_server_start: (args) => {
      st.osc = { ...st.osc, running: true, port: port('osc_server_start', args) };
      return `OSC server started on port ${args.port}`;
    },
    osc_server_stop: () => ((st.osc = { ...st.osc, running: false }), 'OSC server stopped'),
    osc_server_status: () => ({ ...st.osc }),
    ws_server_start: (args) => {
      st.ws = { ...st.ws, running: true, port: port('ws_server_start', args) };
      return `WebSocket server started on port ${args.port}`;
    },
    ws_server_stop: () => ((st.ws = { ...st.ws, running: false, clientCount: 0 }), 'WebSocket server stopped'),
    ws_server_status: () => ({ ...st.ws }),
    http_poller_start: (args) => {
      if (!st.token) throw 'No token available. Please connect first. (Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage)';
      st.http = { ...st.http, running: true, url: args.url, intervalMs: args.intervalMs, messagesReceived: 0, lastError: null };
      return `HTTP poller started for ${args.url}`;
    },
    http_poller_stop: () => ((st.http = { ...st.http, running: false }), 'HTTP poller stopped'),
    http_poller_status: () => ({ ...st.http }),
    ws_send_to_layout: (args) => {
      if (!st.connected) throw 'Not connected to layout';
      return `Sent to layout: ${args.message}`;
    },
    ws_get_state: () => (st.connected ? 'connected' : 'disconnected'),
  });
}

async function withLive({ settings = {}, backEnd = {}, ...options }, fn) {
  const opened = await env.open({ ...options, load: false, fake: { files: { 'settings.json': settings } } });
  const { page, context } = opened;
  try {
    await page.addInitScript({ content: `(${installBackEnd})(${JSON.stringify(backEnd)});` });
    // The clock stands still unless a test moves it, so every timer of the page is the test's.
    await pauseAhead(page);
    await page.goto(env.server.url);
    await until('the start-up', async () => {
      await page.clock.runFor(1);
      return page.locator('[data-ready="true"]').count();
    }, 10000);
    await fn(opened);
  } finally {
    await context.close();
  }
}

const names = async (page, prefix) => (await calls(page)).map((c) => c.cmd).filter((c) => c.startsWith(prefix));
const section = (page, name) => page.locator(`[data-section="${name}"]`);
const statusLine = (page, name) => section(page, name).getByTestId('status-line').innerText();
const click = (page, id) => page.evaluate((i) => window.__PELLIX_FAKE__.menu.click(i), id);
// Lets the page's pending answers and effects run without moving the clock.
async function settle(page) {
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
}
// The console draws once a frame: a frame passes before its rows are read.
const stateMessages = async (page) => (await page.clock.runFor(20), await consoleRows(page)).filter((r) => r.label === 'STATE').map((r) => r.message);

test('an enabled WebSocket server starts once at load and is then polled every 2 seconds', limit, async () => {
  await withLive({ settings: { wsServerEnabled: true, wsServerPort: 8080 } }, async ({ page, logs }) => {
    await until('the status line', async () => (await statusLine(page, 'ws-server')).includes('ws://'));
    assert.equal(await statusLine(page, 'ws-server'), 'ws://192.0.2.10:8080\nClients: 0');
    assert.deepEqual(
      (await calls(page)).filter((c) => c.cmd.startsWith('ws_server')),
      [{ cmd: 'ws_server_start', args: { port: 8080 } }, { cmd: 'ws_server_status', args: {} }],
    );
    await page.clock.runFor(1990);
    assert.equal((await names(page, 'ws_server')).length, 2);
    await page.clock.runFor(10);
    await page.clock.runFor(2000);
    assert.deepEqual(await names(page, 'ws_server'), ['ws_server_start', 'ws_server_status', 'ws_server_status', 'ws_server_status']);
    // A client connects: the next poll shows it.
    await page.evaluate(() => (window.__backEnd.ws.clientCount = 2));
    await page.clock.runFor(2000);
    await until('the client count', async () => (await statusLine(page, 'ws-server')).endsWith('Clients: 2'));
    await setFilter(page, 'State');
    assert.ok((await stateMessages(page)).includes('WebSocket server started on port 8080'));
    assert.deepEqual(logs.errors, []);
  });
});

test('a poller with a blank URL only polls; a typed URL starts it once committed, and further typing does not restart it', limit, async () => {
  await withLive({ settings: { httpPollerEnabled: true, httpPollerUrl: '  ' } }, async ({ page }) => {
    assert.equal(await section(page, 'http-poller').count(), 1);
    await page.clock.runFor(4000);
    assert.deepEqual(await names(page, 'http_poller'), ['http_poller_status', 'http_poller_status']);
    const url = page.locator('#http-poller-url');
    assert.equal(await url.getAttribute('placeholder'), 'https://example.com/osc');
    await url.fill('');
    await url.pressSequentially('http://127.0.0.1:9/osc');
    // Every keystroke is a saved setting; the start waits for the pause.
    await until('the saved URL', async () =>
      (await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json']?.httpPollerUrl)) === 'http://127.0.0.1:9/osc');
    assert.deepEqual(await calls(page, 'http_poller_start'), []);
    await page.clock.runFor(1000);
    await until('the start', async () => (await calls(page, 'http_poller_start')).length === 1);
    assert.deepEqual((await calls(page, 'http_poller_start'))[0].args, { url: 'http://127.0.0.1:9/osc', intervalMs: 100 });
    await until('the status line', async () => (await statusLine(page, 'http-poller')) === 'Received: 0');
    await url.press('End');
    await url.pressSequentially('x');
    await url.press('Enter');
    await page.clock.runFor(3000);
    assert.equal((await calls(page, 'http_poller_start')).length, 1);
    // A poll error shows "Error" with the text as its tooltip, and goes with the next clean poll.
    await page.evaluate(() => Object.assign(window.__backEnd.http, { messagesReceived: 4, lastError: 'HTTP poll error: refused' }));
    await page.clock.runFor(2000);
    const error = section(page, 'http-poller').getByText('Error', { exact: true });
    await until('the error mark', async () => (await error.count()) === 1);
    assert.equal(await error.getAttribute('data-tip'), 'HTTP poll error: refused');
    assert.match(await statusLine(page, 'http-poller'), /^Received: 4/);
    await page.evaluate(() => (window.__backEnd.http.lastError = ''));
    await page.clock.runFor(2000);
    await until('no error mark', async () => (await error.count()) === 0);
  });
});

test('an empty port is refused at each poll, and the typed port starts the server once committed', limit, async () => {
  // A stored port outside 0..65535 is refused by the command, as an emptied field is.
  await withLive({ settings: { oscServerEnabled: true, oscServerPort: 70000 } }, async ({ page, logs }) => {
    await until('the refused start', async () => (await calls(page, 'osc_server_start')).length === 1);
    await settle(page);
    await page.clock.runFor(1990);
    // No loop: the next attempt waits for the poll.
    assert.equal((await calls(page, 'osc_server_start')).length, 1);
    await page.clock.runFor(10);
    await until('the second start', async () => (await calls(page, 'osc_server_start')).length === 2);
    const port = page.locator('#osc-server-port');
    // Leaving the emptied field commits it: a start with a null port, refused.
    await port.fill('');
    await port.blur();
    await until('the start with the empty port', async () => (await calls(page, 'osc_server_start')).length === 3);
    await port.pressSequentially('8080');
    await page.clock.runFor(999);
    assert.equal((await calls(page, 'osc_server_start')).length, 3);
    await page.clock.runFor(1);
    await until('the start on 8080', async () => (await calls(page, 'osc_server_start')).length === 4);
    assert.deepEqual((await calls(page, 'osc_server_start')).map((c) => c.args), [{ port: 70000 }, { port: 70000 }, { port: null }, { port: 8080 }]);
    await until('the address', async () => (await statusLine(page, 'osc-server')) === 'osc://192.0.2.10:8080');
    // A new port on a running server changes nothing but the saved value.
    await port.fill('9100');
    await port.press('Enter');
    await page.clock.runFor(4000);
    assert.equal((await calls(page, 'osc_server_start')).length, 4);
    assert.equal(await statusLine(page, 'osc-server'), 'osc://192.0.2.10:8080');
    assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].oscServerPort), 9100);
    await setFilter(page, 'State');
    // Each refusal gives a console line (the newest are on screen) and a developer-console error.
    const refusal = (v) => `OSC server error: invalid args \`port\` for command \`osc_server_start\`: invalid type: ${v}, expected u16`;
    const shown = (await stateMessages(page)).filter((m) => m.startsWith('OSC server error: '));
    assert.equal(shown[0], refusal(null));
    assert.deepEqual(logs.lines.filter((l) => l.text.startsWith('Failed to start OSC server:')).map((l) => l.type), ['error', 'error', 'error']);
  });
});

test('the Enter key commits a port at once; a port below the field minimum is sent as typed', limit, async () => {
  await withLive({ settings: { wsServerEnabled: true, wsServerPort: 70000 } }, async ({ page }) => {
    await until('the refused start', async () => (await calls(page, 'ws_server_start')).length === 1);
    const port = page.locator('#ws-server-port');
    await port.fill('');
    await port.pressSequentially('79');
    await port.press('Enter');
    await until('the start on 79', async () => (await calls(page, 'ws_server_start')).length === 2);
    assert.deepEqual((await calls(page, 'ws_server_start'))[1].args, { port: 79 });
  });
});

test('quick toggles settle, and switching off stops once with no further polls', limit, async () => {
  await withLive({}, async ({ page }) => {
    await page.evaluate(() => window.__PELLIX_FAKE__.hold('ws_server_start'));
    await click(page, 'toggle-ws-server');
    await until('the start', async () => (await calls(page, 'ws_server_start')).length === 1);
    assert.equal(await section(page, 'ws-server').count(), 1);
    await click(page, 'toggle-ws-server');
    await until('the section to go', async () => (await section(page, 'ws-server').count()) === 0);
    await page.evaluate(() => {
      window.__PELLIX_FAKE__.unhold('ws_server_start');
      window.__PELLIX_FAKE__.release('ws_server_start');
    });
    // The start's status refresh says running: one stop follows, and its refresh.
    await until('the stop', async () => (await names(page, 'ws_server')).length === 4);
    assert.deepEqual(await names(page, 'ws_server'), ['ws_server_start', 'ws_server_status', 'ws_server_stop', 'ws_server_status']);
    // Switched on again while a stop is unanswered: started again after the stop's refresh.
    await click(page, 'toggle-ws-server');
    await until('running', async () => (await statusLine(page, 'ws-server')).includes('Clients'));
    await page.evaluate(() => window.__PELLIX_FAKE__.hold('ws_server_stop'));
    await click(page, 'toggle-ws-server');
    await click(page, 'toggle-ws-server');
    await page.evaluate(() => {
      window.__PELLIX_FAKE__.unhold('ws_server_stop');
      window.__PELLIX_FAKE__.release('ws_server_stop');
    });
    await until('started again', async () => (await names(page, 'ws_server')).filter((n) => n === 'ws_server_start').length === 3);
    await until('running again', async () => (await page.evaluate(() => window.__backEnd.ws.running)) === true);
    // Off: the section goes at once, one stop, and the poll timer is gone.
    await click(page, 'toggle-ws-server');
    await until('stopped', async () => (await page.evaluate(() => window.__backEnd.ws.running)) === false);
    assert.equal(await section(page, 'ws-server').count(), 0);
    const before = await names(page, 'ws_server');
    await page.clock.runFor(6000);
    await settle(page);
    assert.deepEqual(await names(page, 'ws_server'), before);
    assert.equal(before.filter((n) => n === 'ws_server_stop').length, 3);
  });
});

test('the rate limiter section shows what its strategy needs; statistics follow the page strategy', limit, async () => {
  await withLive({ settings: { rateLimiterEnabled: true } }, async ({ page }) => {
    const rl = section(page, 'rate-limiter');
    const strategy = page.locator('#rate-limit-strategy');
    assert.deepEqual(await strategy.locator('option').allInnerTexts(), ['None', 'Discard', 'Aggregate']);
    await emit(page, 'rate-limiter-stats', { strategy: 'aggregate', rateMs: 16, queueSize: 2, messagesQueued: 9, messagesSent: 7, messagesDiscarded: 3, messagesAggregated: 4 });
    await settle(page);
    assert.equal(await page.locator('#rate-limit-ms').count(), 0);
    assert.equal(await rl.locator('[data-stat]').count(), 0);
    assert.equal(await rl.getByTestId('address-aggregator').count(), 0);
    await strategy.selectOption('discard');
    await until('the statistics', async () => (await rl.locator('[data-stat]').count()) === 3);
    assert.deepEqual(await rl.locator('[data-stat]').allInnerTexts(), ['Queue: 2', 'Sent: 7', 'Discarded: 3']);
    assert.equal(await page.locator('#rate-limit-ms').inputValue(), '16');
    assert.equal(await rl.getByTestId('address-aggregator').count(), 0);
    await strategy.selectOption('aggregate');
    await until('the aggregated count', async () => (await rl.locator('[data-stat]').allInnerTexts()).includes('Aggregated: 4'));
    assert.deepEqual(await rl.locator('[data-stat]').allInnerTexts(), ['Queue: 2', 'Sent: 7', 'Aggregated: 4']);
    assert.equal(await rl.getByTestId('address-aggregator').getByRole('heading').innerText(), 'Address Aggregator');
    // An emptied rate is saved and pushed as null, which the program refuses.
    await page.locator('#rate-limit-ms').fill('');
    await until('the null rate', async () => (await calls(page, 'set_rate_limiter_config')).at(-1).args.rateMs === null);
    assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].rateLimitMs), null);
    // The flag only hides the section; the settings are still pushed.
    await click(page, 'toggle-rate-limiter');
    await until('the section to go', async () => (await rl.count()) === 0);
    const pushes = (await calls(page, 'set_rate_limiter_config')).length;
    await page.getByLabel('OSC IP').fill('127.0.0.2');
    await until('a push', async () => (await calls(page, 'set_rate_limiter_config')).length > pushes);
    assert.equal((await calls(page, 'set_rate_limiter_config')).at(-1).args.strategy, 'aggregate');
  });
});

// Rows of another shape in settings.json are neither shown nor sent (the program refuses a push with
// a pair that is not two texts), and every edit keeps them in their place in the file.
test('aggregator rows of another shape stay in the file through every edit, unshown and unsent', limit, async () => {
  const a = { oscAddress: '/a', messageType: 'postcard' };
  const odd = [{ oscAddress: '/b', messageType: 5 }, null];
  const c = { oscAddress: '/c', messageType: 'default' };
  const empty = { oscAddress: '', messageType: 'default' };
  const file = (page) => page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json']?.messageTypeMappings);
  const fileIs = (page, what, rows) => until(what, async () => JSON.stringify(await file(page)) === JSON.stringify(rows));
  const lastPairs = async (page) => (await calls(page, 'set_rate_limiter_config')).at(-1).args.messageTypeMappings;
  const settings = { rateLimiterEnabled: true, rateLimitStrategy: 'aggregate' };
  await withLive({ settings: { ...settings, messageTypeMappings: [a, ...odd, c] } }, async ({ page, logs }) => {
    const rows = section(page, 'rate-limiter').getByTestId('aggregator-row');
    await fileIs(page, 'the first save', [a, ...odd, c]);
    assert.deepEqual(await rows.locator('input').evaluateAll((i) => i.map((x) => x.value)), ['/a', '/c']);
    assert.deepEqual(await lastPairs(page), [['/a', 'postcard'], ['/c', 'default']]);
    await screenshot(page, 'aggregator-rows-kept');
    await rows.nth(1).locator('input').fill('/cc');
    await fileIs(page, 'the address edited', [a, ...odd, { ...c, oscAddress: '/cc' }]);
    await rows.nth(0).getByRole('button', { name: 'Add address' }).click();
    await fileIs(page, 'a row inserted after /a', [a, empty, ...odd, { ...c, oscAddress: '/cc' }]);
    await rows.nth(0).getByRole('button', { name: 'Remove address' }).click();
    await fileIs(page, '/a removed', [empty, ...odd, { ...c, oscAddress: '/cc' }]);
    await until('the last push', async () => (await lastPairs(page)).length === 2);
    assert.deepEqual(await lastPairs(page), [['', 'default'], ['/cc', 'default']]);
    assert.equal(logs.lines.some((l) => l.text.startsWith('Failed to set rate limiter config')), false);
  });
  // Only rows of another shape: the placeholder shows, and the row it turns into goes after them.
  await withLive({ settings: { ...settings, messageTypeMappings: odd } }, async ({ page }) => {
    const rl = section(page, 'rate-limiter');
    await fileIs(page, 'the first save', odd);
    await rl.getByTestId('aggregator-placeholder').locator('input').focus();
    await until('one row', async () => (await rl.getByTestId('aggregator-row').count()) === 1);
    await page.keyboard.type('/p');
    await fileIs(page, 'the new row', [...odd, { oscAddress: '/p', messageType: 'default' }]);
    assert.deepEqual(await lastPairs(page), [['/p', 'default']]);
  });
});

test('the address aggregator: placeholder focus, "+", "−" and the pushed pairs', limit, async () => {
  await withLive({ settings: { rateLimiterEnabled: true, rateLimitStrategy: 'aggregate' } }, async ({ page }) => {
    const rl = section(page, 'rate-limiter');
    const lastPairs = async () => (await calls(page, 'set_rate_limiter_config')).at(-1).args.messageTypeMappings;
    const placeholder = rl.getByTestId('aggregator-placeholder');
    assert.equal(await placeholder.count(), 1);
    assert.equal(await placeholder.locator('input').getAttribute('placeholder'), 'OSC Address (e.g., /postcard)');
    assert.equal(await placeholder.locator('select').isDisabled(), true);
    assert.deepEqual(await placeholder.getByRole('button').evaluateAll((b) => b.map((x) => [x.textContent, x.disabled])), [['−', true], ['+', true]]);
    // Focus by keyboard turns it into a real row, and typing goes on there.
    await page.locator('#rate-limit-ms').focus();
    await page.keyboard.press('Tab');
    await until('one row', async () => (await rl.getByTestId('aggregator-row').count()) === 1);
    await page.keyboard.type('/postcard');
    await until('the typed address', async () => JSON.stringify(await lastPairs()) === '[["/postcard","default"]]');
    const rows = rl.getByTestId('aggregator-row');
    await rows.nth(0).locator('select').selectOption('postcard');
    await rows.nth(0).getByRole('button', { name: 'Add address' }).click();
    await rows.nth(1).locator('input').fill('/b');
    await rows.nth(1).getByRole('button', { name: 'Add address' }).click();
    await rows.nth(2).locator('input').fill('/c');
    // "+" on the second of three rows inserts an empty default row as the new third.
    await rows.nth(1).getByRole('button', { name: 'Add address' }).click();
    await until('four rows', async () => (await lastPairs()).length === 4);
    assert.deepEqual(await lastPairs(), [['/postcard', 'postcard'], ['/b', 'default'], ['', 'default'], ['/c', 'default']]);
    assert.deepEqual(await rows.locator('input').evaluateAll((i) => i.map((x) => x.value)), ['/postcard', '/b', '', '/c']);
    await rows.nth(1).getByRole('button', { name: 'Remove address' }).click();
    await until('three rows', async () => (await lastPairs()).length === 3);
    assert.deepEqual(await lastPairs(), [['/postcard', 'postcard'], ['', 'default'], ['/c', 'default']]);
    // Leaving "aggregate" keeps the rows; coming back shows them.
    await page.locator('#rate-limit-strategy').selectOption('none');
    await until('no aggregator', async () => (await rl.getByTestId('address-aggregator').count()) === 0);
    assert.equal((await lastPairs()).length, 3);
    await page.locator('#rate-limit-strategy').selectOption('aggregate');
    await until('the rows back', async () => (await rows.count()) === 3);
    for (let i = 0; i < 3; i++) await rows.nth(0).getByRole('button', { name: 'Remove address' }).click();
    await until('the placeholder back', async () => (await placeholder.count()) === 1);
    assert.deepEqual(await lastPairs(), []);
    // A click into the placeholder's field makes a row with "Default" and the focus in it.
    await placeholder.locator('input').click();
    await until('one row again', async () => (await rows.count()) === 1);
    assert.equal(await rows.nth(0).locator('select').inputValue(), 'default');
    assert.equal(await rows.nth(0).locator('input').evaluate((el) => el === document.activeElement), true);
  });
});

const layoutState = (controlMap) =>
  `setLayoutState: ${JSON.stringify({ audienceIds: null, audienceSize: 3, controlMap, activePageId: null, updatedAt: null, createdAt: null, layoutId: 'KLD-4Q7ZP2MX', destinationConnectionIds: null })}`;
const osc = (address, args) => JSON.stringify({ address, args });

async function mapRows(page) {
  return page.locator('[data-testid="control-map"] tbody tr').evaluateAll((rows) =>
    rows.map((r) => ({ cells: Array.from(r.cells).map((c) => c.innerText.replace(/\s+/g, ' ').trim()), lit: r.classList.contains('map-row-active') })));
}

test('the control map: rows from the layout state, live values, lit rows going dark after 500 ms', limit, async () => {
  await withLive({ backEnd: { connected: true } }, async ({ page, logs }) => {
    const map = page.getByTestId('control-map');
    await until('the control map', async () => (await map.count()) === 1);
    await until('its listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    assert.equal(await map.getByTestId('control-count').innerText(), '0 controls');
    assert.ok((await map.innerText()).includes('No controls detected. Connect to a layout with controls to see the map.'));
    // A value for an address no row has yet is kept for the rows that come later.
    await emit(page, 'incoming-osc', osc('/slider/12', [0.25]));
    await emit(page, 'incoming-message', layoutState({ '/slider/12': 'Slider', '/button/3': 'Button', '/misc': 'Knob', '/xy/007': 'XYPad' }));
    await until('the rows', async () => (await mapRows(page)).length === 4);
    assert.equal((await mapRows(page))[3].lit, true);
    await page.clock.runFor(600);
    assert.equal(await map.getByTestId('control-count').innerText(), '4 controls');
    assert.deepEqual(await map.locator('thead th').allInnerTexts(), ['LABEL', 'TYPE', 'OSC ADDRESS', 'SCHEMA', 'LIVE VALUE']);
    const rows = await mapRows(page);
    assert.deepEqual(rows.map((r) => r.cells), [
      ['Knob 0', 'Knob', '/misc', '—', '—'],
      ['Button 3', 'Button', '/button/3', 'impulse', '—'],
      ['XYPad 7', 'XYPad', '/xy/007', 'float: x, float: y', '—'],
      ['Slider 12', 'Slider', '/slider/12', 'float: 0-1', '0.25 (1)'],
    ]);
    // Three more messages for /button/3; the fourth reads with (4).
    for (const args of [[1], [0], [0.5, 'abc', true]]) await emit(page, 'incoming-osc', osc('/button/3', args));
    await page.clock.runFor(20);
    await emit(page, 'incoming-osc', osc('/button/3', [0.5, 'abc', true]));
    // Soon after a draw, the next one waits out the map's spacing: at most a quarter second.
    await page.clock.runFor(250);
    let lit = await mapRows(page);
    assert.deepEqual(lit[1].cells[4], '0.50, abc, true (4)');
    assert.deepEqual(lit.map((r) => r.lit), [false, true, false, false]);
    await screenshot(page, 'control-map-lit-row');
    // Lit while messages come less than 500 ms apart; dark 500 ms after the last one.
    await page.clock.runFor(400);
    await emit(page, 'incoming-osc', osc('/button/3', [1]));
    await page.clock.runFor(450);
    assert.equal((await mapRows(page))[1].lit, true);
    await page.clock.runFor(70);
    assert.equal((await mapRows(page))[1].lit, false);
    // null leaves the table; an empty object empties it.
    await emit(page, 'incoming-message', layoutState(null));
    await emit(page, 'incoming-message', 'setLayoutState: {not json');
    await page.clock.runFor(20);
    assert.equal((await mapRows(page)).length, 4);
    await emit(page, 'incoming-message', layoutState({}));
    await until('the empty text', async () => (await map.getByTestId('control-count').innerText()) === '0 controls');
    // A disconnect removes the map and its listeners; a reconnect starts from nothing.
    await emit(page, 'connection-state-changed', 'disconnected');
    await until('the map to go', async () => (await map.count()) === 0);
    await until('its listeners to go', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 1);
    assert.deepEqual(logs.errors, []);
  });
});

test('a step of the system clock neither keeps a map row lit nor darkens it early', limit, async () => {
  await withLive({ backEnd: { connected: true } }, async ({ page, logs }) => {
    await until('the map\'s listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    await emit(page, 'incoming-message', layoutState({ '/slider/1': 'Slider', '/slider/2': 'Slider' }));
    await until('the rows', async () => (await mapRows(page)).length === 2);
    const lit = async () => (await mapRows(page)).map((r) => r.lit);
    // A time service steps the system clock; the page's timers and monotonic clock go on.
    const stepWall = async (ms) => page.clock.setSystemTime((await page.evaluate(() => Date.now())) + ms);

    await emit(page, 'incoming-osc', osc('/slider/1', [0.5]));
    await page.clock.runFor(100);
    assert.deepEqual(await lit(), [true, false]);
    await stepWall(-600000);
    await page.clock.runFor(600);
    assert.deepEqual(await lit(), [false, false], 'dark 500 ms after the value, not 10 minutes later');

    // After that quiet moment a value is drawn on the next frame; the next one after the map's
    // spacing, some 230 ms later.
    await emit(page, 'incoming-osc', osc('/slider/1', [0.25]));
    await page.clock.runFor(100);
    await stepWall(600000);
    await emit(page, 'incoming-osc', osc('/slider/2', [1]));
    await page.clock.runFor(200);
    assert.deepEqual(await lit(), [true, true], 'still lit 300 ms after its value');
    await page.clock.runFor(270);
    assert.deepEqual(await lit(), [false, true]);
    assert.deepEqual((await mapRows(page)).map((r) => r.cells[4]), ['0.25 (2)', '1.00 (1)']);
    assert.deepEqual(logs.errors, []);
  });
});

test('a control map made as the session opens starts from the layout state the session sent then', limit, async () => {
  await withLive({}, async ({ page, logs }) => {
    const map = page.getByTestId('control-map');
    const count = () => map.getByTestId('control-count').innerText();
    const fake = (fn, arg) => page.evaluate(fn, arg);
    // The service sends its layout state as the session opens: in the same turn as "connected",
    // before the new map has begun to listen.
    await fake((text) => {
      window.__PELLIX_FAKE__.emit('connection-state-changed', 'connected');
      window.__PELLIX_FAKE__.emit('incoming-message', text);
    }, layoutState({ '/slider/12': 'Slider', '/button/3': 'Button' }));
    await until('the map', async () => (await map.count()) === 1);
    await until('its rows', async () => (await mapRows(page)).length === 2);
    assert.deepEqual((await mapRows(page)).map((r) => r.cells[0]), ['Button 3', 'Slider 12']);

    // The next connection starts from nothing of the last one; a state sent while the new map's
    // listeners are being registered still reaches it.
    await emit(page, 'connection-state-changed', 'disconnected');
    await until('the map to go', async () => (await map.count()) === 0);
    await fake(() => window.__PELLIX_FAKE__.hold('plugin:event|listen'));
    await emit(page, 'connection-state-changed', 'connecting');
    await emit(page, 'connection-state-changed', 'connected');
    await until('the new map', async () => (await map.count()) === 1);
    assert.equal(await count(), '0 controls');
    await until('its registration', async () => (await fake(() => window.__PELLIX_FAKE__.heldCount('plugin:event|listen'))) === 1);
    await emit(page, 'incoming-message', layoutState({ '/xy/7': 'XYPad' }));
    // A state that leaves the list as it is does not undo it.
    await emit(page, 'incoming-message', layoutState(null));
    await fake(() => {
      window.__PELLIX_FAKE__.unhold('plugin:event|listen');
      window.__PELLIX_FAKE__.release('plugin:event|listen');
    });
    await until('the second registration', async () => (await fake(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    await until('the rows of the new layout', async () => (await count()) === '1 control');
    assert.deepEqual((await mapRows(page)).map((r) => r.cells.slice(0, 3)), [['XYPad 7', 'XYPad', '/xy/7']]);
    // The map's own listeners work on: the next state and values reach it.
    await emit(page, 'incoming-osc', osc('/xy/7', [0.5, 0.25]));
    await page.clock.runFor(100);
    assert.equal((await mapRows(page))[0].cells[4], '0.50, 0.25 (1)');
    await emit(page, 'incoming-message', layoutState({ '/xy/7': 'XYPad', '/button/1': 'Button' }));
    await until('the next state', async () => (await count()) === '2 controls');
    assert.deepEqual(logs.errors, []);
  });
});

test('the control map keeps up with 20,000 audience actions in a second, drawing a few times a second', limit, async (t) => {
  await withLive({ backEnd: { connected: true } }, async ({ page }) => {
    await until('its listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    const controls = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`/slider/${i + 1}`, 'Slider']));
    await emit(page, 'incoming-message', layoutState(controls));
    await until('the rows', async () => (await mapRows(page)).length === 40);
    // Count the redraws of the table, and the times a row lit, while 20,000 actions arrive
    // over 1 s of the clock.
    await page.evaluate(() => {
      window.__draws = 0;
      window.__litSeen = new Set();
      const body = document.querySelector('[data-testid="control-map"] tbody');
      new MutationObserver(() => window.__draws++).observe(body, { subtree: true, characterData: true, childList: true });
      new MutationObserver((records) => {
        for (const r of records) if (r.target.classList.contains('map-row-active')) window.__litSeen.add(r.target.dataset.address);
      }).observe(body, { subtree: true, attributes: true, attributeFilter: ['class'] });
    });
    const started = Date.now();
    let scriptMs = 0;
    for (let ms = 0; ms < 1000; ms += 50) {
      // The page's own clock stands still; the time of a batch is taken here.
      const t0 = performance.now();
      await page.evaluate(() => {
        const fake = window.__PELLIX_FAKE__;
        for (let i = 0; i < 1000; i++) fake.emit('incoming-osc', `{"address":"/slider/${(i % 40) + 1}","args":[${i / 1000}]}`);
      });
      scriptMs += performance.now() - t0;
      await page.clock.runFor(50);
    }
    const wall = Date.now() - started;
    const draws = await page.evaluate(() => window.__draws);
    // The latest value of every row is on screen within a quarter second of the burst, each
    // row lit; the rows go dark 500 ms after their last value.
    await page.clock.runFor(250);
    const rows = await mapRows(page);
    assert.ok(rows.every((r) => r.cells[4].endsWith('(500)')), rows[0].cells[4]);
    assert.equal(rows[0].cells[4], '0.96 (500)');
    assert.equal(rows[39].cells[4], '1.00 (500)');
    assert.ok(rows.every((r) => r.lit), 'lit after the burst');
    assert.equal(await page.evaluate(() => window.__litSeen.size), 40, 'every row lit while its values came');
    await page.clock.runFor(300);
    assert.ok((await mapRows(page)).every((r) => !r.lit), 'dark 500 ms after the last value');
    // One second of the clock is about 60 frames; while values keep coming the map is drawn
    // at most once per 200 ms.
    t.diagnostic(`20,000 actions: ${draws} redraws of the table, ${Math.round(scriptMs)} ms for the batches of events (the page's handlers, console and control map, and the round trips), ${wall} ms of wall time`);
    assert.ok(draws >= 3 && draws <= 7, `${draws} redraws`);
    assert.ok(wall < 20000, `${wall} ms for 20,000 events`);
  });
});

test('the audience indicator: scale, popover with the exact size, "Verify Size" and outside clicks', limit, async () => {
  await withLive({}, async ({ page, logs }) => {
    const indicator = page.getByTestId('audience-indicator');
    assert.equal(await indicator.getByTestId('audience-zero').count(), 1);
    assert.equal(await indicator.getByTestId('audience-scale').count(), 0);
    for (const [size, icons, label] of [[10, 10, null], [11, 2, 'x10'], [250000, 25, 'x10k'], [5000000, 100, 'x10k'], [-4, 0, null]]) {
      await emit(page, 'app-state', JSON.stringify({ audienceSize: size }));
      await page.clock.runFor(300);
      // The fade of leaving icons runs on the document's own timeline.
      await until(`${icons} icons for ${size}`, async () => (await indicator.locator('[data-glyph]').count()) === icons);
      assert.equal(await indicator.getByTestId('audience-scale').count(), label ? 1 : 0);
      if (label) assert.equal(await indicator.getByTestId('audience-scale').innerText(), label);
    }
    await emit(page, 'app-state', JSON.stringify({ audienceSize: 12345 }));
    await page.clock.runFor(300);
    await indicator.getByRole('button', { name: 'Audience size' }).click();
    const popover = page.getByTestId('audience-popover');
    await until('the popover', async () => (await popover.count()) === 1);
    const expected = await page.evaluate(() => new Intl.NumberFormat().format(12345));
    assert.equal(await popover.getByTestId('audience-size').innerText(), expected);
    assert.ok((await popover.innerText()).startsWith('Audience Size'));
    await until('the fade-in', async () => (await popover.evaluate((el) => getComputedStyle(el).opacity)) === '1');
    await screenshot(page, 'audience-popover');
    // A click inside stays open; a second click on the indicator closes it.
    await popover.getByText('Audience Size').click();
    await page.clock.runFor(200);
    assert.equal(await popover.count(), 1);
    await indicator.getByRole('button', { name: 'Audience size' }).click();
    await page.clock.runFor(200);
    await until('closed', async () => (await popover.count()) === 0);
    // An outside click closes it, and does what it does there.
    await indicator.getByRole('button', { name: 'Audience size' }).click();
    await page.clock.runFor(10);
    await page.getByLabel('OSC IP').click();
    await page.clock.runFor(200);
    await until('closed by the outside click', async () => (await popover.count()) === 0);
    assert.equal(await page.getByLabel('OSC IP').evaluate((el) => el === document.activeElement), true);
    // "Verify Size" while disconnected: the command's error reaches the console; the popover closes.
    await indicator.getByRole('button', { name: 'Audience size' }).click();
    await page.clock.runFor(10);
    await popover.getByRole('button', { name: 'Verify Size' }).click();
    await until('the request', async () => (await calls(page, 'ws_send_to_layout')).length === 1);
    assert.deepEqual((await calls(page, 'ws_send_to_layout'))[0].args, { message: '{"action":"getLayoutStateVerifyAudience","data":{}}' });
    await page.clock.runFor(200);
    await until('closed by verify', async () => (await popover.count()) === 0);
    await setFilter(page, 'State');
    await until('the error line', async () => (await stateMessages(page)).includes('Verification error: Not connected to layout'));
    assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith('Failed to send verification request:')));
    // Connected: the request is reported as sent.
    await page.evaluate(() => (window.__backEnd.connected = true));
    await indicator.getByRole('button', { name: 'Audience size' }).click();
    await page.clock.runFor(10);
    await popover.getByRole('button', { name: 'Verify Size' }).click();
    await until('the sent line', async () => (await stateMessages(page)).includes('Sent audience verification request'));
  });
});

test('all live sections open with their statuses, in light and dark', limit, async () => {
  for (const colorScheme of ['light', 'dark']) {
    const settings = {
      oscServerEnabled: true, oscServerPort: 9001, wsServerEnabled: true, wsServerPort: 8080,
      httpPollerEnabled: true, httpPollerUrl: 'http://127.0.0.1:9/osc', httpPollerIntervalMs: 100,
      rateLimiterEnabled: true, rateLimitStrategy: 'aggregate',
      messageTypeMappings: [{ oscAddress: '/postcard', messageType: 'postcard' }, { oscAddress: '/vote', messageType: 'default' }],
    };
    await withLive({ colorScheme, settings, backEnd: { connected: true } }, async ({ page }) => {
      assert.deepEqual(await page.locator('[data-section]').evaluateAll((s) => s.map((x) => x.dataset.section)),
        ['control-map', 'http-poller', 'rate-limiter', 'osc-server', 'ws-server']);
      await until('the statuses', async () => (await statusLine(page, 'ws-server')).includes('Clients'));
      await page.evaluate(() => Object.assign(window.__backEnd.http, { messagesReceived: 42, lastError: 'HTTP poll error: timed out' }));
      await page.evaluate(() => (window.__backEnd.ws.clientCount = 3));
      await emit(page, 'rate-limiter-stats', { strategy: 'aggregate', rateMs: 16, queueSize: 5, messagesQueued: 120, messagesSent: 118, messagesDiscarded: 0, messagesAggregated: 64 });
      await emit(page, 'app-state', JSON.stringify({ audienceSize: 137 }));
      await until('its listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
      await emit(page, 'incoming-message', layoutState({ '/slider/1': 'Slider', '/toggle/2': 'Toggle', '/tap/3': 'Tap' }));
      await emit(page, 'incoming-osc', osc('/slider/1', [0.731]));
      await page.clock.runFor(2000);
      await until('the poller error', async () => (await statusLine(page, 'http-poller')).includes('Error'));
      assert.equal(await statusLine(page, 'osc-server'), 'osc://192.0.2.10:9001');
      assert.equal(await statusLine(page, 'ws-server'), 'ws://192.0.2.10:8080\nClients: 3');
      assert.equal(await statusLine(page, 'http-poller'), 'Received: 42\nError');
      await screenshot(page, `live-sections-${colorScheme}`);
    });
  }
});

// Texts from outside with right-to-left letters and directional controls: each stands in an
// element of its own that takes its direction from the text and isolates it, so that nothing
// around it moves; the text itself is shown as it came.
test('texts from outside are isolated in their direction and shown as they came', limit, async () => {
  const hebrew = '\u05e9\u05dc\u05d5\u05dd';
  const override = '\u202eSlider';
  const value = '\u202egnp.exe\u202c';
  const layoutId = `\u202eKLD-${hebrew}`;
  const monitor = `${hebrew} Display`;
  const team = `${hebrew}\u202e`;
  const handlers = {
    retrieve_qe_token: () => ({ token: 'a.b.c', payload: { type: 'qe', properties: { layoutId: sessionStorage.getItem('layoutId'), permissions: [] } }, socket_url: null }),
    get_monitors: () => [{ name: sessionStorage.getItem('monitor'), position: [0, 0], size: [1920, 1080] }],
  };
  const settings = { url: 'https://app.norvu.example/output/KLD-1', projectId: 'tarvex' };
  await withLive({ settings, backEnd: { connected: true }, handlers }, async ({ page, logs }) => {
    // The page's handlers read the texts from the session's storage, which outlives the reload.
    await page.evaluate(([l, m]) => { sessionStorage.setItem('layoutId', l); sessionStorage.setItem('monitor', m); }, [layoutId, monitor]);
    await page.reload();
    await until('the start-up', async () => {
      await page.clock.runFor(1);
      return (await page.locator('[data-ready="true"]').count()) === 1 ? true : undefined;
    }, 10000);
    await until('the map\'s listeners', async () => (await page.evaluate(() => window.__PELLIX_FAKE__.listenerCount('incoming-osc'))) === 2);
    const state = layoutState({ '/a/7': hebrew, '/b/8': override, [`/${hebrew}/9`]: 'Knob' });
    await emit(page, 'incoming-message', state);
    await emit(page, 'incoming-osc', osc(`/${hebrew}/9`, [value]));
    await emit(page, 'incoming-osc', osc(`/vote/${team}`, []));
    await page.getByRole('button', { name: 'Advance Phase' }).click();
    await emit(page, 'incoming-osc', osc(`/vote/${team}`, []));
    await page.clock.runFor(600);
    await until('the rows', async () => (await mapRows(page)).length === 3);
    await page.getByTitle('Launch output window').click();
    await until('the monitors', async () => (await calls(page, 'get_monitors')).length === 1 ? true : undefined);
    await page.clock.runFor(50);
    await page.getByRole('menuitem', { name: /Display/ }).waitFor({ timeout: 5000 });
    await setFilter(page, 'Incoming');
    await page.clock.runFor(300);

    // Each outside text is the whole text of an isolating element with the direction of its own.
    const outside = [hebrew, override, `/${hebrew}/9`, value, layoutId, monitor, team, state];
    const isolated = await page.evaluate((texts) => texts.map((text) => {
      const holders = [...document.querySelectorAll('[dir="auto"]')].filter((e) => e.textContent === text);
      return [text, holders.length > 0 && holders.every((e) => getComputedStyle(e).unicodeBidi === 'isolate')];
    }), outside);
    assert.deepEqual(isolated, outside.map((text) => [text, true]));

    // What stands beside an outside text stays on its side: the label's number right of the
    // type, the monitor's size right of its name, the count right of the value.
    const sides = await page.evaluate(([hebrewType, overrideType, name]) => {
      // The box of characters [from, to) of an element's text, across its text nodes.
      const box = (el, from, to) => {
        const range = document.createRange();
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let at = 0;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const len = n.textContent.length;
          if (from >= at && from < at + len) range.setStart(n, from - at);
          if (to > at && to <= at + len) range.setEnd(n, to - at);
          at += len;
        }
        return range.getBoundingClientRect();
      };
      const after = (el, head) => {
        const text = el.textContent;
        const first = box(el, 0, head.length);
        const rest = box(el, head.length, text.length);
        return rest.left >= first.right - 1;
      };
      const labels = [...document.querySelectorAll('[data-testid="control-map"] tbody tr')].map((r) => r.cells[0]);
      const menuItem = [...document.querySelectorAll('[data-output-menu] [role="menuitem"]')].find((e) => e.textContent.startsWith(name));
      return {
        hebrewLabel: after(labels.find((c) => c.textContent.startsWith(hebrewType)), hebrewType),
        overrideLabel: after(labels.find((c) => c.textContent.startsWith(overrideType)), overrideType),
        monitor: after(menuItem, name),
      };
    }, [hebrew, override, monitor]);
    assert.deepEqual(sides, { hebrewLabel: true, overrideLabel: true, monitor: true });
    const valueCell = page.getByTestId('live-value');
    const [valueBox, countBox] = [await valueCell.boundingBox(), await page.getByTestId('live-count').boundingBox()];
    assert.ok(countBox.x >= valueBox.x + valueBox.width - 1, 'the count right of the value');
    // The texts as they came.
    assert.deepEqual((await mapRows(page)).map((r) => r.cells.slice(0, 3)).sort(), [
      [`${hebrew} 7`, hebrew, '/a/7'], [`${override} 8`, override, '/b/8'], ['Knob 9', 'Knob', `/${hebrew}/9`],
    ].sort());
    assert.equal(await valueCell.textContent(), value);
    assert.equal(await page.getByTestId('layout-id').textContent(), layoutId);
    await screenshot(page, 'outside-texts-isolated');
    assert.deepEqual(logs.errors, []);
  });
});
