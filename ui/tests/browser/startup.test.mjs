import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, consoleCounter, consoleRows, screenshot, setFilter, until, useBrowser } from './harness.mjs';

const env = useBrowser({ before, after });

const defaults = {
  url: '', oscIp: '127.0.0.1', oscPort: '9000', conformArgsToFloat: false, rateLimitStrategy: 'none',
  rateLimitMs: 16, rateLimitMaxQueueSize: 1000, messageTypeMappings: [], wsServerEnabled: false, wsServerPort: 8080,
  oscServerEnabled: false, oscServerPort: 9001, httpPollerEnabled: false, httpPollerUrl: '', httpPollerIntervalMs: 100,
  rateLimiterEnabled: false, projectId: '',
};

const savedFile = (page) => page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json']);

const withPage = env.withPage;

test('first start with an empty store: defaults shown and saved, pushes made, no connection', async () => {
  for (const colorScheme of ['light', 'dark']) {
    await withPage({ colorScheme }, async ({ page, logs }) => {
      await until('the first save', () => savedFile(page));
      assert.deepEqual(await savedFile(page), defaults);
      assert.equal(await page.getByTestId('layout-id').innerText(), 'No Layout');
      assert.equal(await page.getByLabel('OSC IP').inputValue(), '127.0.0.1');
      assert.equal(await page.getByLabel('OSC Port').inputValue(), '9000');
      assert.equal(await page.getByLabel('Reformat as Floats').isChecked(), false);
      assert.equal(await page.getByTestId('project-select').inputValue(), '');
      assert.equal(await page.locator('[data-section]').count(), 0);
      assert.equal((await calls(page, 'set_osc_settings')).length, 1);
      assert.deepEqual((await calls(page, 'set_rate_limiter_config')).map((c) => c.args), [
        { strategy: 'none', rateMs: 16, maxQueueSize: 1000, messageTypeMappings: [] },
        { strategy: 'none', rateMs: 16, maxQueueSize: 1000, messageTypeMappings: [] },
      ]);
      assert.deepEqual(await calls(page, 'ws_connect'), []);
      // The results are "app-state" lines, hidden until "State" is ticked.
      await until('three console lines', async () => (await consoleCounter(page)) === '0 / 3');
      await screenshot(page, `first-start-${colorScheme}`);
      await setFilter(page, 'State');
      const rows = await until('the rows', async () => ((await consoleRows(page)).length === 3 ? consoleRows(page) : undefined));
      assert.deepEqual(rows.map((r) => r.message).sort(), [
        'Rate Limiter: Rate limiter config updated: None, 16ms, max 1000',
        'Rate Limiter: Rate limiter config updated: None, 16ms, max 1000',
        'Settings: OSC to 127.0.0.1: 9000: false',
      ]);
      assert.ok(rows.every((r) => r.label === 'STATE'));
      const lines = logs.lines.map((l) => l.text);
      assert.ok(lines.includes('Initial connection state: disconnected'));
      assert.equal(lines.filter((l) => l === '[Settings] Loading settings...').length, 1);
      assert.ok(lines.some((l) => l.startsWith('No stored token found: Failed to retrieve token')));
      assert.deepEqual(logs.errors, []);
    });
  }
});

test('the start-up runs its steps in order: menu, state, eight listeners, settings, pushes, token', async () => {
  await withPage({}, async ({ page }) => {
    await until('the token step', async () => (await calls(page, 'retrieve_qe_token')).length === 1);
    const order = (await calls(page)).map((c) => (c.cmd === 'plugin:event|listen' ? `listen ${c.args.event}` : c.cmd));
    const at = (name) => order.indexOf(name);
    assert.deepEqual(order.filter((c) => c.startsWith('listen ')), [
      'listen menu-event', 'listen connection-state-changed', 'listen incoming-osc', 'listen incoming-message',
      'listen app-state', 'listen outgoing-osc', 'listen output-window-closed', 'listen rate-limiter-stats',
      'listen store-notice',
    ]);
    assert.ok(at('plugin:menu|set_as_app_menu') < at('ws_get_state'));
    assert.ok(at('ws_get_state') < at('listen connection-state-changed'));
    assert.ok(at('listen store-notice') < at('plugin:store|load'));
    assert.ok(at('plugin:menu|set_checked') > order.lastIndexOf('plugin:store|get'));
    assert.ok(at('set_rate_limiter_config') > at('plugin:menu|set_checked'));
    assert.ok(at('retrieve_qe_token') > at('set_rate_limiter_config'));
  });
});

test('settings persist across a reload, and edits save all 17 keys and push both settings', async () => {
  await withPage({}, async ({ page }) => {
    await until('the first save', () => savedFile(page));
    const ip = page.getByLabel('OSC IP');
    await ip.fill('');
    await ip.pressSequentially('10.0.0.7');
    await page.getByLabel('OSC Port').fill('7001');
    await page.getByLabel('Reformat as Floats').check();
    await until('the last save', async () => (await savedFile(page))?.conformArgsToFloat === true);
    const oscCalls = await calls(page, 'set_osc_settings');
    assert.ok(oscCalls.length >= 11, `one push per keystroke, got ${oscCalls.length}`);
    assert.deepEqual(oscCalls.at(-1).args, { ip: '10.0.0.7', port: '7001', conformArgsToFloat: true });
    assert.equal((await calls(page, 'set_rate_limiter_config')).length, oscCalls.length + 1);
    await until('the file to settle', async () => {
      const sets = await calls(page, 'plugin:store|set');
      const saves = await calls(page, 'plugin:store|save');
      return sets.length === saves.length * 17 ? true : undefined;
    });
    assert.deepEqual(await savedFile(page), { ...defaults, oscIp: '10.0.0.7', oscPort: '7001', conformArgsToFloat: true });

    await page.reload();
    await page.waitForSelector('[data-ready="true"]');
    assert.equal(await page.getByLabel('OSC IP').inputValue(), '10.0.0.7');
    assert.equal(await page.getByLabel('OSC Port').inputValue(), '7001');
    assert.equal(await page.getByLabel('Reformat as Floats').isChecked(), true);
    const pushed = await until('the push after the reload', async () => (await calls(page, 'set_osc_settings'))[0]);
    assert.deepEqual(pushed.args, { ip: '10.0.0.7', port: '7001', conformArgsToFloat: true });
  });
});

test('stored values of odd shape load as stored and are saved back unchanged', async () => {
  const files = { 'settings.json': { oscPort: 9000, rateLimitMs: null, projectId: 'no-such-project', extra: 'kept' } };
  await withPage({ fake: { files } }, async ({ page }) => {
    await until('the first push', async () => (await calls(page, 'set_osc_settings'))[0]);
    // Pushed as the text the field shows; the file keeps the number.
    assert.equal((await calls(page, 'set_osc_settings'))[0].args.port, '9000');
    assert.equal((await calls(page, 'set_rate_limiter_config'))[0].args.rateMs, 16);
    // An id that names no project selects no option and stays as it is.
    assert.equal(await page.getByTestId('project-select').evaluate((s) => s.selectedIndex), -1);
    await until('the save', async () => (await savedFile(page))?.url === '');
    const file = await savedFile(page);
    assert.equal(file.projectId, 'no-such-project');
    assert.equal(file.extra, 'kept');
    assert.equal(file.oscPort, 9000);
  });
});

// settings.json written by hand or by another build. Each field shows the stored value in its own
// form, each push carries exactly that in the type its command reads (the fake refuses any other
// type with the program's words), and the file keeps every value as stored until its field is
// edited.
test('stored values of another type are applied as their fields show them, and stay as stored', async () => {
  const cases = [
    {
      stored: { oscPort: 7000, conformArgsToFloat: 'true', rateLimitMs: '50', rateLimitMaxQueueSize: 1e20,
        rateLimitStrategy: 'Discard', rateLimiterEnabled: true },
      shown: { port: '7000', floats: true, strategy: 'none', rate: null },
      osc: { ip: '127.0.0.1', port: '7000', conformArgsToFloat: true },
      limiter: { strategy: 'none', rateMs: 50, maxQueueSize: 1000, messageTypeMappings: [] },
      notes: ['Rate Limiter: the stored queue size 100000000000000000000 cannot be used; 1000 is in force'],
    },
    {
      stored: { oscIp: 10, conformArgsToFloat: 0, rateLimitMs: '50', rateLimitMaxQueueSize: '500',
        rateLimitStrategy: 'discard', rateLimiterEnabled: true },
      shown: { port: '9000', floats: false, strategy: 'discard', rate: '50' },
      osc: { ip: '10', port: '9000', conformArgsToFloat: false },
      limiter: { strategy: 'discard', rateMs: 50, maxQueueSize: 500, messageTypeMappings: [] },
      notes: [],
    },
  ];
  for (const [i, { stored, shown, osc, limiter, notes }] of cases.entries()) {
    const name = JSON.stringify(stored);
    await withPage({ fake: { files: { 'settings.json': stored } } }, async ({ page, logs }) => {
      await until(`${name}: the pushes`, async () => (await calls(page, 'set_rate_limiter_config')).length === 2);
      assert.deepEqual((await calls(page, 'set_osc_settings')).map((c) => c.args), [osc], name);
      assert.deepEqual((await calls(page, 'set_rate_limiter_config')).map((c) => c.args), [limiter, limiter], name);
      assert.equal(await page.getByLabel('OSC Port').inputValue(), shown.port, name);
      assert.equal(await page.getByLabel('Reformat as Floats').isChecked(), shown.floats, name);
      assert.equal(await page.locator('#rate-limit-strategy').inputValue(), shown.strategy, name);
      const rate = page.locator('#rate-limit-ms');
      assert.equal(shown.rate === null ? await rate.count() : await rate.inputValue(), shown.rate ?? 0, name);
      // The program's answers show that both pushes were taken.
      await setFilter(page, 'State');
      const display = { none: 'None', discard: 'Discard' }[limiter.strategy];
      const taken = `Rate Limiter: Rate limiter config updated: ${display}, ${limiter.rateMs}ms, max ${limiter.maxQueueSize}`;
      await until(`${name}: the answers`, async () => ((await consoleRows(page)).length === 3 + notes.length ? true : undefined));
      assert.deepEqual((await consoleRows(page)).map((r) => r.message).sort(),
        [taken, taken, `Settings: OSC to ${osc.ip}: ${osc.port}: ${osc.conformArgsToFloat}`, ...notes].sort(), name);
      assert.equal(logs.lines.some((l) => l.text.startsWith('Failed to set')), false, name);
      await screenshot(page, `stored-types-${i + 1}`);
      await until(`${name}: the save`, async () => (await savedFile(page))?.url === '');
      assert.deepEqual(Object.entries(await savedFile(page)).filter(([k]) => k in stored), Object.entries(stored), name);

      // An edit writes its own field only; the others stay as stored.
      await page.getByLabel('OSC Port').fill('7002');
      await until(`${name}: the edit saved`, async () => (await savedFile(page))?.oscPort === '7002');
      assert.deepEqual(Object.entries(await savedFile(page)).filter(([k]) => k in stored && k !== 'oscPort'),
        Object.entries(stored).filter(([k]) => k !== 'oscPort'), name);
      await until(`${name}: the edit pushed`, async () => (await calls(page, 'set_osc_settings')).at(-1).args.port === '7002');
      assert.deepEqual((await calls(page, 'set_rate_limiter_config')).at(-1).args, limiter, name);
      assert.deepEqual(logs.errors, [], name);
    });
  }
});

// A stored number the program cannot take as a bound (a fraction, one below zero) is shown and
// pushed as the value in force, and said once in the console; the strategy and rows stored are in
// force with it. A fraction the user types is pushed as typed, for the program to refuse.
test('stored rate limiter numbers the program cannot take: shown and pushed as the values in force, said once', async () => {
  const rows = [{ oscAddress: '/a', messageType: 'postcard' }];
  const cases = [
    { stored: { rateLimitStrategy: 'aggregate', rateLimitMs: 20.5, rateLimitMaxQueueSize: 50.5, messageTypeMappings: rows },
      notes: ['Rate Limiter: the stored queue size 50.5 cannot be used; 1000 is in force',
        'Rate Limiter: the stored rate (ms) 20.5 cannot be used; 16 is in force'] },
    { stored: { rateLimitStrategy: 'discard', rateLimitMs: -5, messageTypeMappings: rows },
      notes: ['Rate Limiter: the stored rate (ms) -5 cannot be used; 16 is in force'] },
  ];
  for (const { stored, notes } of cases) {
    const name = JSON.stringify(stored);
    const files = { 'settings.json': { ...stored, rateLimiterEnabled: true } };
    await withPage({ fake: { files } }, async ({ page, logs }) => {
      await until(`${name}: the pushes`, async () => (await calls(page, 'set_rate_limiter_config')).length === 2);
      const limiter = { strategy: stored.rateLimitStrategy, rateMs: 16, maxQueueSize: 1000,
        messageTypeMappings: [['/a', 'postcard']] };
      assert.deepEqual((await calls(page, 'set_rate_limiter_config')).map((c) => c.args), [limiter, limiter], name);
      assert.equal(await page.locator('#rate-limit-strategy').inputValue(), stored.rateLimitStrategy, name);
      assert.equal(await page.locator('#rate-limit-ms').inputValue(), '16', name);
      await setFilter(page, 'State');
      const display = { discard: 'Discard', aggregate: 'Aggregate' }[stored.rateLimitStrategy];
      const taken = `Rate Limiter: Rate limiter config updated: ${display}, 16ms, max 1000`;
      const expected = [taken, taken, 'Settings: OSC to 127.0.0.1: 9000: false', ...notes].sort();
      await until(`${name}: the answers`, async () => ((await consoleRows(page)).length === expected.length ? true : undefined));
      assert.deepEqual((await consoleRows(page)).map((r) => r.message).sort(), expected, name);
      assert.equal(logs.lines.some((l) => l.text.startsWith('Failed to set')), false, name);
      await screenshot(page, `stored-rate-${stored.rateLimitStrategy}`);
      // The file keeps the values as stored, through an edit of another field too.
      await page.getByLabel('OSC Port').fill('7002');
      await until(`${name}: the edit saved`, async () => (await savedFile(page))?.oscPort === '7002');
      assert.deepEqual(Object.entries(await savedFile(page)).filter(([k]) => k in stored), Object.entries(stored), name);
      await until(`${name}: the third answer`, async () => ((await consoleRows(page)).length === expected.length + 2 ? true : undefined));
      assert.equal((await consoleRows(page)).filter((r) => notes.includes(r.message)).length, notes.length, `${name}: each note once`);

      // A fraction or a negative number typed in the field is the user's: pushed as typed, and
      // its refusal said, so the field never shows one rate while the default is in force.
      const refusals = () => logs.lines.filter((l) => l.text.startsWith('Failed to set rate limiter config:')).length;
      for (const [typed, rateMs] of [['12.5', 12.5], ['-5', -5]]) {
        const refused = refusals();
        await page.locator('#rate-limit-ms').fill(typed);
        await until(`${name}: the typed push of ${typed}`, async () => (await calls(page, 'set_rate_limiter_config')).at(-1).args.rateMs === rateMs);
        await until(`${name}: the refusal of ${typed}`, async () => refusals() > refused);
        assert.equal(await page.locator('#rate-limit-ms').inputValue(), typed, name);
      }
      assert.deepEqual(logs.errors, [], name);
    });
  }
});

test('a poller URL or a View flag stored with another type: the page starts and draws the stored project', async () => {
  const handlers = {
    http_poller_status: () => ({ running: false, url: '', intervalMs: 100, messagesReceived: 0, lastError: null }),
    osc_server_start: (args, fake) => ((fake.oscPort = args.port), `OSC server started on port ${args.port}`),
    osc_server_status: (args, fake) => ({ running: fake.oscPort !== undefined, port: fake.oscPort ?? 9001, localIp: null }),
  };
  for (const stored of [{ httpPollerUrl: 8080 }, { httpPollerUrl: 8080, httpPollerEnabled: true }, { oscServerEnabled: 1 }]) {
    const name = JSON.stringify(stored);
    const files = { 'settings.json': { ...stored, projectId: 'tarvex' } };
    await withPage({ fake: { files }, handlers }, async ({ page, logs }) => {
      await page.getByTestId('voting-panel').waitFor({ timeout: 5000 });
      // Past the first status poll of an enabled endpoint.
      await page.clock.runFor(2100);
      await until(`${name}: the game's first poll`, async () => (await calls(page, 'ws_send_to_layout')).length > 0);
      // A URL that is not text is no URL: the poller is not started.
      assert.deepEqual(await calls(page, 'http_poller_start'), [], name);
      if (stored.oscServerEnabled) {
        assert.equal(await page.locator('[data-section="osc-server"]').count(), 1, name);
        assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.menu.find('toggle-osc-server').checked), true, name);
        assert.deepEqual((await calls(page, 'osc_server_start')).map((c) => c.args), [{ port: 9001 }], name);
      }
      // The file keeps the value as stored.
      await until(`${name}: the save`, async () => (await savedFile(page))?.url === '');
      assert.deepEqual(Object.entries(await savedFile(page)).filter(([k]) => k in stored), Object.entries(stored), name);
      assert.deepEqual(logs.errors, [], name);
    });
  }
});

test('aggregator rows stored as no list load as none: every edit is saved and both pushes go out', async () => {
  for (const stored of [{}, 'x', 5, [null, { oscAddress: '/a', messageType: 'postcard' }]]) {
    const name = JSON.stringify(stored);
    // A list keeps its rows in the file, the one that is no row included; only the row is pushed.
    const rows = Array.isArray(stored) ? [{ oscAddress: '/a', messageType: 'postcard' }] : [];
    await withPage({ fake: { files: { 'settings.json': { messageTypeMappings: stored } } } }, async ({ page, logs }) => {
      await until(`${name}: the first save`, async () => (await savedFile(page))?.oscIp);
      assert.deepEqual((await savedFile(page)).messageTypeMappings, Array.isArray(stored) ? stored : [], name);
      await page.getByLabel('OSC IP').fill('10.0.0.7');
      await until(`${name}: the edit saved`, async () => (await savedFile(page))?.oscIp === '10.0.0.7');
      await until(`${name}: the OSC push`, async () => (await calls(page, 'set_osc_settings')).some((c) => c.args.ip === '10.0.0.7'));
      const pushes = await calls(page, 'set_rate_limiter_config');
      assert.ok(pushes.length >= 3, `${name}: start-up, first run and the edit push the rate limiter`);
      assert.deepEqual(pushes.at(-1).args.messageTypeMappings, rows.map((r) => [r.oscAddress, r.messageType]), name);
      assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith('[Settings] ') && l.text.includes('messageTypeMappings')), name);
      assert.deepEqual(logs.errors, [], name);
    });
  }
});

test('a stored token without a socket URL shows its layout and makes no connection', async () => {
  const handlers = {
    retrieve_qe_token: () => ({ token: 'a.b.c', payload: { type: 'qe', properties: { layoutId: 'KLD-123', permissions: [] } }, socket_url: null }),
  };
  await withPage({ handlers }, async ({ page }) => {
    await until('the layout id', async () => ((await page.getByTestId('layout-id').innerText()) === 'KLD-123' ? true : undefined));
    await page.waitForSelector('[data-ready="true"]');
    assert.deepEqual(await calls(page, 'ws_connect'), []);
  });
});

test('a stored token with a socket URL connects once the settings are pushed', async () => {
  const handlers = {
    ws_get_state: () => 'connected',
    retrieve_qe_token: () => ({ token: 'x.y.z', payload: { properties: { layoutId: 'L1' } }, socket_url: 'wss://layout.invalid/socket' }),
  };
  await withPage({ handlers }, async ({ page, logs }) => {
    await page.waitForSelector('[data-ready="true"]');
    assert.deepEqual((await calls(page, 'ws_connect')).map((c) => c.args), [{ socketUrl: 'wss://layout.invalid/socket', qeToken: 'x.y.z' }]);
    assert.ok(logs.lines.some((l) => l.text === '[Pellix] Auto-connecting with stored token'));
    // The state read at start-up shows at once and adds no console line.
    assert.equal(await page.getByTestId('connection-button').innerText(), 'Connected');
    assert.equal(await page.locator('[data-section="control-map"]').count(), 1);
    await setFilter(page, 'State');
    await until('the results', async () => ((await consoleRows(page)).length === 3 ? true : undefined));
    assert.ok((await consoleRows(page)).every((r) => r.label === 'STATE'));
  });
});

test('failures of guarded steps are logged and the start-up goes on', async () => {
  const handlers = {
    'plugin:menu|create_default': () => { throw 'no menus here'; },
    ws_get_state: () => { throw 'state unavailable'; },
    set_rate_limiter_config: () => { throw 'invalid args `rateMs` for command `set_rate_limiter_config`'; },
  };
  await withPage({ handlers }, async ({ page, logs }) => {
    await page.waitForSelector('[data-ready="true"]');
    const line = (text) => logs.lines.find((l) => l.text.startsWith(text));
    assert.equal(line('Failed to create native menu:')?.type, 'warning');
    assert.equal(line('Failed to get connection state:')?.text, 'Failed to get connection state: state unavailable');
    assert.ok(line('Failed to set rate limiter config:'));
    assert.equal((await calls(page, 'retrieve_qe_token')).length, 1);
    assert.ok(await savedFile(page));
    // The check marks are skipped for items that were never made, and no push failure shows.
    await setFilter(page, 'State');
    await until('the OSC result', async () => ((await consoleRows(page)).length === 1 ? true : undefined));
    assert.match((await consoleRows(page))[0].message, /^Settings: /);
  });
});

test('an unguarded step that fails stops the start-up: nothing is saved, pushed or connected', async () => {
  await withPage({ handlers: { 'plugin:event|listen': (args) => { if (args.event === 'app-state') throw 'listen refused'; return null; } } }, async ({ page, logs }) => {
    await page.waitForSelector('[data-ready="true"]');
    assert.ok(logs.lines.some((l) => l.type === 'error' && l.text === 'Start-up stopped: listen refused'));
    await page.getByLabel('OSC IP').fill('1.1.1.1');
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, 'plugin:store|load'), []);
    assert.deepEqual(await calls(page, 'set_osc_settings'), []);
    assert.deepEqual(await calls(page, 'retrieve_qe_token'), []);
  });
});

test('edits before the settings have loaded are overwritten by the loaded values', async () => {
  const files = { 'settings.json': { oscIp: '192.168.1.50' } };
  await withPage({ fake: { files }, load: false }, async ({ page }) => {
    await page.addInitScript(() => window.__PELLIX_FAKE__.hold('plugin:store|load'));
    await page.goto(env.server.url);
    const ip = page.getByLabel('OSC IP');
    await until('the store to be asked', async () => ((await page.evaluate(() => window.__PELLIX_FAKE__.heldCount('plugin:store|load'))) === 1 ? true : undefined));
    await ip.fill('9.9.9.9');
    await page.evaluate(() => window.__PELLIX_FAKE__.release('plugin:store|load'));
    await until('the loaded value', async () => ((await ip.inputValue()) === '192.168.1.50' ? true : undefined));
    await until('the save', async () => (await savedFile(page))?.oscIp);
    assert.ok((await calls(page, 'set_osc_settings')).every((c) => c.args.ip === '192.168.1.50'));
    assert.equal((await savedFile(page)).oscIp, '192.168.1.50');
  });
});
