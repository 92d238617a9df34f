import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, consoleCounter, consoleRows, emit, screenshot, setFilter, until, useBrowser, waitForRow } from './harness.mjs';

const env = useBrowser({ before, after });

const withPage = env.withPage;

const events = ['connection-state-changed', 'incoming-osc', 'incoming-message', 'app-state', 'outgoing-osc',
  'output-window-closed', 'rate-limiter-stats', 'store-notice'];

test('each of the eight events has one handler, and each visible one adds its console line', async () => {
  await withPage({}, async ({ page, logs }) => {
    for (const event of events) {
      assert.equal(await page.evaluate((e) => window.__PELLIX_FAKE__.listenerCount(e), event), 1, event);
    }
    await setFilter(page, 'State');
    const cases = [
      ['connection-state-changed', 'connecting', 'CONN', 'Connecting'],
      ['incoming-osc', '{"address":"/fader/1","args":[0.30000001192092896]}', 'IN-OSC', '{"address":"/fader/1","args":[0.30000001192092896]}'],
      ['incoming-message', 'setLayoutState: {"audienceSize":3}', 'IN', 'setLayoutState: {"audienceSize":3}'],
      ['incoming-message', 'not json at all', 'IN', 'not json at all'],
      ['app-state', '{"audienceSize":3}', 'STATE', '{"audienceSize":3}'],
      ['outgoing-osc', '/fader/1 [Float(0.3)]', 'OUT', '/fader/1 [Float(0.3)]'],
      ['store-notice', 'The settings file /d/settings.json is saved again', 'STATE', 'The settings file /d/settings.json is saved again'],
    ];
    for (const [event, payload, label, message] of cases) {
      await emit(page, event, payload);
      const row = await waitForRow(page, message);
      assert.equal(row.label, label, event);
      assert.equal((await consoleRows(page))[0].message, message, `${event} shows on top`);
    }
    assert.ok(logs.lines.some((l) => l.text === 'Connection state changed: connecting'));
    assert.equal(await page.getByTestId('connection-button').innerText(), 'Connecting');

    // Events without a console line change nothing visible here and add nothing.
    const before = await consoleCounter(page);
    await emit(page, 'output-window-closed', null);
    await emit(page, 'rate-limiter-stats', { strategy: 'none', rateMs: 16, queueSize: 0, messagesQueued: 0, messagesSent: 0, messagesDiscarded: 0, messagesAggregated: 0 });
    // An app-state text that is not JSON is only reported on the developer console.
    await emit(page, 'app-state', '{broken');
    await page.waitForTimeout(100);
    assert.equal(await consoleCounter(page), before);
    assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith('Failed to parse app state:')));
    assert.deepEqual(logs.errors, []);
  });
});

test('the connection button in its four states', async () => {
  await withPage({}, async ({ page }) => {
    const button = page.getByTestId('connection-button');
    const states = [
      ['connecting', 'Connecting', 'btn btn-sm btn-warning', true],
      ['connected', 'Connected', 'btn btn-sm btn-success', false],
      ['error', 'Connect', 'btn btn-sm btn-error', false],
      ['disconnected', 'Connect', 'btn btn-sm', false],
    ];
    for (const [state, label, className, spinner] of states) {
      await emit(page, 'connection-state-changed', state);
      await until(`the ${state} look`, async () => ((await button.getAttribute('class')) === className ? true : undefined));
      assert.equal((await button.innerText()).trim(), label);
      assert.equal(await button.locator('.loading.loading-spinner').count(), spinner ? 1 : 0);
      assert.equal(await button.locator('..').getAttribute('data-tip'), `Connection status: ${state}`);
      assert.equal(await page.locator('[data-section="control-map"]').count(), state === 'connected' ? 1 : 0);
    }
    // Any state but "connected" opens the connect dialog's flag (the dialog itself comes later).
    await button.click();
  });
});

test('outside text is shown as text on every path, never as markup', async () => {
  const probe = (where) => `<img src=x onerror="window.__xss=(window.__xss||[]).concat('${where}')"><b>${where}</b>`;
  const handlers = {
    set_osc_settings: () => `<img src=x onerror="window.__xss=(window.__xss||[]).concat('osc')">`,
    set_rate_limiter_config: () => `<img src=x onerror="window.__xss=(window.__xss||[]).concat('rl')">`,
    retrieve_qe_token: () => ({ token: 't', payload: { properties: { layoutId: `<img src=x onerror="window.__xss=(window.__xss||[]).concat('layout')">` } }, socket_url: null }),
  };
  await withPage({ handlers }, async ({ page }) => {
    await setFilter(page, 'State');
    await emit(page, 'connection-state-changed', probe('state'));
    await emit(page, 'incoming-osc', probe('osc-in'));
    await emit(page, 'incoming-message', probe('message'));
    await emit(page, 'app-state', JSON.stringify({ audienceSize: 1, note: probe('app') }));
    await emit(page, 'outgoing-osc', probe('osc-out'));
    await waitForRow(page, probe('osc-out'));
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    // The only image is the logo; the texts stand as typed.
    assert.equal(await page.locator('img').count(), 1);
    assert.equal(await page.locator('b').count(), 0);
    assert.match(await page.getByTestId('layout-id').innerText(), /^<img src=x/);
    const tip = await page.getByTestId('connection-button').locator('..').getAttribute('data-tip');
    assert.equal(tip, `Connection status: ${probe('state').toLowerCase()}`);
    const messages = (await consoleRows(page)).map((r) => r.message);
    for (const where of ['osc-in', 'message', 'osc-out']) assert.ok(messages.includes(probe(where)), where);
    assert.ok(messages.some((m) => m.startsWith('Settings: <img')));
    assert.ok(messages.some((m) => m.startsWith('Rate Limiter: <img')));
  });
});

test('no developer-console line and no console entry holds the token', async () => {
  const token = 'eyJhbGciOiJIUzI1NiJ9.eyJ0eXBlIjoicWUifQ.S3cr3tS1gn4tur3';
  const handlers = {
    retrieve_qe_token: () => ({ token: 'eyJhbGciOiJIUzI1NiJ9.eyJ0eXBlIjoicWUifQ.S3cr3tS1gn4tur3', payload: { properties: { layoutId: 'L9' } }, socket_url: 'wss://layout.invalid/socket' }),
    // A refusal that quotes what it was given.
    ws_connect: (args) => { throw `invalid args \`qeToken\` for command \`ws_connect\`: unexpected ${args.qeToken}`; },
  };
  await withPage({ handlers }, async ({ page, logs }) => {
    assert.equal((await calls(page, 'ws_connect')).length, 1);
    await setFilter(page, 'State');
    for (const event of ['connection-state-changed', 'incoming-message', 'app-state']) {
      await emit(page, event, event === 'app-state' ? '{"audienceSize":2}' : 'connected');
    }
    await page.waitForTimeout(200);
    const lines = logs.lines.map((l) => l.text);
    assert.ok(lines.some((l) => l.startsWith('No stored token found: invalid args')));
    for (const line of lines) assert.ok(!line.includes(token) && !line.includes('S3cr3tS1gn4tur3'), line);
    assert.ok(!(await page.getByTestId('console').innerText()).includes('S3cr3tS1gn4tur3'));
  });
});

test('screenshot: the console with a line of every type', async () => {
  await withPage({ colorScheme: 'light' }, async ({ page }) => {
    await setFilter(page, 'State');
    await emit(page, 'connection-state-changed', 'connected');
    await emit(page, 'incoming-message', 'setLayoutState: {"audienceIds":["a1","a2"],"audienceSize":2,"controlMap":{},"activePageId":"p1","updatedAt":null,"createdAt":null,"layoutId":"KLD-123","destinationConnectionIds":null}');
    await emit(page, 'app-state', '{"audienceSize":2}');
    await emit(page, 'incoming-osc', '{"address":"/fader/1","args":[0.30000001192092896]}');
    await emit(page, 'outgoing-osc', '/fader/1 [Float(0.3)]');
    await waitForRow(page, '/fader/1 [Float(0.3)]');
    const labels = (await consoleRows(page)).map((r) => r.label);
    for (const label of ['CONN', 'IN', 'STATE', 'IN-OSC', 'OUT']) assert.ok(labels.includes(label), label);
    await screenshot(page, 'console-every-type');
  });
});
