// The connect dialog, the connection flow and the output window menu in the built interface,
// over the fake bridge. The credential store is modelled per test in the page's session
// storage, so it outlives a reload as the real one outlives a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, consoleRows, emit, openPage, screenshot, setFilter, until, useBrowser, waitForRow } from './harness.mjs';

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const layoutId = 'KLD-BROWSER1';
const payload = { type: 'destination', properties: { id: 'dest-1', layoutId, permissions: ['layoutDestination'] } };
const token = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(payload)}.c2VjcmV0LXNpZ25hdHVyZQ`;
const socketUrl = 'wss://socket.example.com/socket';
const outputUrl = 'https://app.norvu.example/output/KLD-BROWSER1';
const missingEntry = 'Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage';

// The credential commands as the program answers them, over session storage. Handlers run in
// the page, so they read the test's values from window.__TEST__.
const credentialHandlers = {
  retrieve_qe_token: () => {
    const text = sessionStorage.getItem('__test_credentials__');
    if (text === null) throw window.__TEST__.missingEntry;
    return JSON.parse(text);
  },
  store_qe_token: (args) => {
    sessionStorage.setItem('__test_credentials__', JSON.stringify(args.response));
    return null;
  },
  clear_qe_token: () => {
    sessionStorage.removeItem('__test_credentials__');
    return null;
  },
  parse_token_direct: (args) => {
    if (args.token !== window.__TEST__.token) throw 'Invalid token format: JWT decode error: InvalidToken';
    const response = { token: args.token, payload: window.__TEST__.payload, socket_url: null };
    sessionStorage.setItem('__test_credentials__', JSON.stringify(response));
    return response;
  },
  fetch_token_from_url: () => {
    const response = { token: window.__TEST__.token, payload: window.__TEST__.payload, socket_url: window.__TEST__.socketUrl };
    sessionStorage.setItem('__test_credentials__', JSON.stringify(response));
    return response;
  },
  get_monitors: () => window.__TEST__.monitors,
  open_output_window: () => null,
  close_output_window: () => null,
};

const env = useBrowser({ before, after });

// Opens the page with the credential handlers; `stored` seeds the credential store once, before
// the first load; `state` is what ws_get_state answers.
async function open({ stored, state = 'disconnected', url = '', handlers = {}, fake = {}, init, ...options } = {}) {
  const monitors = [
    { name: 'Main Display (1)', position: [0, 0], size: [2560, 1440] },
    { name: 'Display 2', position: [2560, 0], size: [1080, 1920] },
  ];
  const seed = { token, payload, socketUrl, missingEntry, monitors, stored: stored ?? null, state };
  const files = { 'settings.json': { url }, ...(fake.files ?? {}) };
  const opened = await openPage(env.browser, env.server.url, {
    ...options,
    fake: { ...fake, files },
    handlers: {
      ...credentialHandlers,
      ws_get_state: () => sessionStorage.getItem('__test_state__') ?? window.__TEST__.state,
      ...handlers,
    },
    load: false,
  });
  await opened.page.addInitScript((s) => {
    window.__TEST__ = s;
    if (sessionStorage.getItem('__test_seeded__') === null) {
      sessionStorage.setItem('__test_seeded__', '1');
      if (s.stored) sessionStorage.setItem('__test_credentials__', JSON.stringify(s.stored));
    }
  }, seed);
  if (init) await opened.page.addInitScript(init);
  await load(opened.page);
  return opened;
}

// What the back end reports at the next start of the page.
function setBackendState(page, state) {
  return page.evaluate((s) => sessionStorage.setItem('__test_state__', s), state);
}

async function load(page, reload = false) {
  if (reload) await page.reload();
  else await page.goto(env.server.url);
  await page.waitForSelector('[data-ready="true"]', { timeout: 10000 });
}

const dialog = (page) => page.locator('.modal.modal-open');
const connectButton = (page) => dialog(page).getByRole('button', { name: 'Connect', exact: true });
const connectionButton = (page) => page.getByTestId('connection-button');
const errorLine = (page) => dialog(page).getByRole('alert');

async function openDialog(page) {
  await connectionButton(page).click();
  await dialog(page).waitFor();
}

// Every line of the developer console and every console entry (with "State" ticked), as text.
async function everythingWritten(page, logs) {
  await setFilter(page, 'State');
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  const entries = (await consoleRows(page)).map((r) => r.message);
  return [...logs.lines.map((l) => l.text), ...logs.errors, ...entries].join('\n');
}

describe('connect dialog', () => {
  test('both tabs refuse what they cannot use, with their texts, and invoke nothing', async () => {
    const { page, context } = await open();
    try {
      await openDialog(page);
      assert.equal(await dialog(page).getByRole('heading').textContent(), 'Connect to Layout');
      assert.ok(await connectButton(page).isDisabled(), 'an empty output URL disables Connect');

      // [tab, output URL, token, WebSocket URL, how, text]
      const cases = [
        ['url', '', '', '', 'Enter', 'Invalid URL format'],
        ['url', 'app.norvu.example/output/KLD-1', '', '', 'click', 'Invalid URL format'],
        ['url', 'https://app.norvu.example/view?page=output', '', '', 'click', 'URL must contain "output" in the path'],
        ['url', 'https://app.norvu.example/OUTPUT/KLD-1', '', '', 'Enter', 'URL must contain "output" in the path'],
        ['token', '', '   ', 'wss://a.example/socket', 'click', 'Please enter a token'],
        ['token', '', token, '  ', 'click', 'Please enter a WebSocket URL'],
        ['token', '', token, ' wss://a.example/socket', 'Enter', 'WebSocket URL must start with ws:// or wss://'],
        ['token', '', token, 'WSS://a.example/socket', 'click', 'WebSocket URL must start with ws:// or wss://'],
        ['token', '', token, 'https://a.example/socket', 'click', 'WebSocket URL must start with ws:// or wss://'],
      ];
      for (const [tab, url, tok, ws, how, text] of cases) {
        const name = `${tab} ${JSON.stringify([url, tok, ws])} by ${how}`;
        await dialog(page).getByRole('tab', { name: tab === 'url' ? 'URL' : 'Token' }).click();
        assert.equal(await errorLine(page).count(), 0, `${name}: a tab change clears the error`);
        if (tab === 'url') {
          await page.locator('#url-input').fill(url);
        } else {
          await page.locator('#token-input').fill(tok);
          await page.locator('#socket-url-input').fill(ws);
        }
        if (how === 'Enter') await page.locator(tab === 'url' ? '#url-input' : '#socket-url-input').press('Enter');
        else await connectButton(page).click();
        assert.equal(await errorLine(page).textContent(), text, name);
        assert.equal(await connectButton(page).isDisabled(), tab === 'url' && url === '', `${name}: not busy`);
      }
      // Enter in the token area is a line break, not a submit.
      await page.locator('#token-input').fill('');
      await page.locator('#token-input').press('Enter');
      assert.equal(await page.locator('#token-input').inputValue(), '\n');
      assert.equal(await errorLine(page).textContent(), 'WebSocket URL must start with ws:// or wss://');

      assert.deepEqual([...(await calls(page, 'fetch_token_from_url')), ...(await calls(page, 'parse_token_direct'))], []);

      await dialog(page).getByRole('tab', { name: 'URL' }).click();
      await page.locator('#url-input').fill('app.norvu.example/output');
      await page.locator('#url-input').press('Enter');
      await screenshot(page, 'connect-dialog-url-error');

      // Cancel keeps the texts and the tab; the error line is gone at the next opening.
      await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await dialog(page).count(), 0);
      await openDialog(page);
      assert.equal(await page.locator('#url-input').inputValue(), 'app.norvu.example/output');
      assert.equal(await errorLine(page).count(), 0);
      // The backdrop closes it as well.
      await page.mouse.click(5, 300);
      assert.equal(await dialog(page).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('while the fetch is under way the dialog is busy; a failure keeps it open with the text', async () => {
    const { page, context, logs } = await open({ url: 'https://app.norvu.example/output/OLD' });
    try {
      assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].url), 'https://app.norvu.example/output/OLD');
      await openDialog(page);
      assert.equal(await page.locator('#url-input').inputValue(), 'https://app.norvu.example/output/OLD', 'filled from the url setting');
      await page.evaluate(() => window.__PELLIX_FAKE__.hold('fetch_token_from_url'));
      const typed = ` ${outputUrl}`;
      await page.locator('#url-input').fill(typed);
      await connectButton(page).click();
      await until('the fetch', async () => (await calls(page, 'fetch_token_from_url')).length === 1);
      assert.deepEqual((await calls(page, 'fetch_token_from_url'))[0].args, { url: typed });

      assert.equal(await dialog(page).locator('.loading-spinner').count(), 1);
      for (const control of [
        page.locator('#url-input'),
        connectButton(page),
        dialog(page).getByRole('button', { name: 'Cancel' }),
        dialog(page).getByRole('tab', { name: 'URL' }),
        dialog(page).getByRole('tab', { name: 'Token' }),
      ]) {
        assert.ok(await control.isDisabled());
      }
      await page.mouse.click(5, 300);
      assert.equal(await dialog(page).count(), 1, 'the backdrop is inert while busy');

      await page.evaluate(() => window.__PELLIX_FAKE__.release('fetch_token_from_url', { error: 'Failed to fetch URL: 404 Not Found' }));
      await until('the error', async () => (await errorLine(page).count()) === 1);
      assert.equal(await errorLine(page).textContent(), 'Failed to fetch URL: 404 Not Found');
      assert.equal(await page.locator('#url-input').inputValue(), typed);
      assert.equal(await connectButton(page).isDisabled(), false);
      assert.equal(await dialog(page).locator('.loading-spinner').count(), 0);
      assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].url), 'https://app.norvu.example/output/OLD');

      // The second try succeeds: the setting holds the text exactly as typed and the dialog closes.
      await connectButton(page).click();
      await until('the second fetch', async () => (await calls(page, 'fetch_token_from_url')).length === 2);
      await page.evaluate(() => window.__PELLIX_FAKE__.release('fetch_token_from_url'));
      await until('the dialog to close', async () => (await dialog(page).count()) === 0);
      await until('the setting', async () =>
        (await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].url)) === typed);
      await until('the layout id', async () => (await page.getByTestId('layout-id').textContent()) === layoutId);
      assert.equal((await everythingWritten(page, logs)).includes(token), false);
    } finally {
      await context.close();
    }
  });

  test('each opening fills the Token tab from stored credentials that have a socket URL', async () => {
    const cases = [
      ['stored with a socket URL', { token, payload, socket_url: socketUrl }, [token, socketUrl]],
      ['stored without a socket URL', { token, payload, socket_url: null }, ['typed', 'wss://typed.example']],
      ['nothing stored', null, ['typed', 'wss://typed.example']],
    ];
    for (const [name, stored, expected] of cases) {
      const { page, context, logs } = await open({
        stored,
        // Keep the start-up from connecting, so only the dialog reads the store.
        handlers: { ws_connect: () => null },
      });
      try {
        await openDialog(page);
        await dialog(page).getByRole('tab', { name: 'Token' }).click();
        await page.locator('#token-input').fill('typed');
        await page.locator('#socket-url-input').fill('wss://typed.example');
        await dialog(page).getByRole('button', { name: 'Cancel' }).click();
        const before = (await calls(page, 'retrieve_qe_token')).length;
        await openDialog(page);
        await until('the pre-fill', async () => (await calls(page, 'retrieve_qe_token')).length === before + 1);
        await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
        assert.deepEqual(
          [await page.locator('#token-input').inputValue(), await page.locator('#socket-url-input').inputValue()],
          expected,
          name,
        );
        assert.ok(await dialog(page).getByRole('tab', { name: 'Token' }).evaluate((e) => e.classList.contains('tab-active')), name);
        if (stored === null) {
          assert.ok(logs.lines.some((l) => l.text === `No stored credentials to load: ${missingEntry}`), name);
        }
        if (name === 'stored with a socket URL') await screenshot(page, 'connect-dialog-token-tab');
        assert.equal(logs.lines.some((l) => l.text.includes(token)), false, name);
      } finally {
        await context.close();
      }
    }
  });

  test('the dialog holds the keyboard: focus moves in, Tab wraps, Escape closes, focus returns', async () => {
    const { page, context } = await open({ colorScheme: 'dark' });
    try {
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        const inside = !!el?.closest('.modal.modal-open .modal-box');
        return { inside, name: el?.id || el?.textContent?.trim() || el?.tagName };
      });
      // Opened from the keyboard, the dialog takes the focus into its first field.
      await connectionButton(page).focus();
      await page.keyboard.press('Enter');
      await dialog(page).waitFor();
      await until('the focus inside', async () => (await focused()).name === 'url-input');
      await page.keyboard.type('https://app.norvu.example/output/KLD-FOCUS');
      await screenshot(page, 'connect-dialog-focus');

      // Tab walks the dialog's controls and wraps at both ends; the page behind is never reached.
      const forward = [];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        const f = await focused();
        assert.ok(f.inside, `Tab ${i + 1} left the dialog for ${f.name}`);
        forward.push(f.name);
      }
      assert.deepEqual(forward, ['Cancel', 'Connect', 'URL', 'Token', 'url-input', 'Cancel']);
      const backward = [];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Shift+Tab');
        const f = await focused();
        assert.ok(f.inside, `Shift+Tab ${i + 1} left the dialog for ${f.name}`);
        backward.push(f.name);
      }
      assert.deepEqual(backward, ['url-input', 'Token', 'URL', 'Connect', 'Cancel', 'url-input']);

      // Escape is ignored while busy, and closes otherwise; the opener gets the focus back.
      await page.evaluate(() => window.__PELLIX_FAKE__.hold('fetch_token_from_url'));
      await page.keyboard.press('Enter');
      await until('the fetch', async () => (await calls(page, 'fetch_token_from_url')).length === 1);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Tab');
      assert.equal(await dialog(page).count(), 1, 'Escape while busy');
      assert.ok((await focused()).inside, 'Tab while busy keeps the focus in the dialog');
      await page.evaluate(() => {
        window.__PELLIX_FAKE__.unhold('fetch_token_from_url');
        window.__PELLIX_FAKE__.release('fetch_token_from_url', { error: 'Failed to fetch URL: 404 Not Found' });
      });
      await until('the error', async () => (await errorLine(page).count()) === 1);
      await page.keyboard.press('Escape');
      assert.equal(await dialog(page).count(), 0, 'Escape when not busy');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'connection-button');

      // A successful connect closes it and also gives the focus back.
      await connectionButton(page).click();
      await dialog(page).waitFor();
      await until('the focus inside again', async () => (await focused()).name === 'url-input');
      await page.keyboard.press('Enter');
      await until('the dialog to close', async () => (await dialog(page).count()) === 0);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'connection-button');
    } finally {
      await context.close();
    }
  });
});

describe('connection flow', () => {
  test('a token-tab connect stores the credentials before it connects, and keeps the url setting', async () => {
    const { page, context, logs } = await open({ url: 'https://app.norvu.example/output/KEEP' });
    try {
      await openDialog(page);
      await dialog(page).getByRole('tab', { name: 'Token' }).click();
      await page.locator('#token-input').fill(`\n  ${token}  \n`);
      await page.locator('#socket-url-input').fill(`${socketUrl} `);
      const before = (await calls(page)).length;
      await connectButton(page).click();
      await until('the connect', async () => (await calls(page, 'ws_connect')).length === 1);
      const flow = (await calls(page))
        .slice(before)
        .filter((c) => ['parse_token_direct', 'store_qe_token', 'ws_disconnect', 'ws_connect'].includes(c.cmd));
      assert.deepEqual(flow, [
        { cmd: 'parse_token_direct', args: { token } },
        { cmd: 'store_qe_token', args: { response: { token, payload, socket_url: socketUrl } } },
        { cmd: 'ws_connect', args: { socketUrl, qeToken: token } },
      ]);
      assert.equal(await dialog(page).count(), 0);
      assert.equal(await page.getByTestId('layout-id').textContent(), layoutId);
      assert.equal(await page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json'].url), 'https://app.norvu.example/output/KEEP');
      const lines = logs.lines.map((l) => l.text);
      assert.ok(lines.includes('[Pellix] Stored credentials for auto-connect'));
      assert.ok(lines.includes(`[Pellix] Connecting with token: ${socketUrl}`));
      assert.equal((await everythingWritten(page, logs)).includes(token), false);
    } finally {
      await context.close();
    }
  });

  test('a session that came up while the dialog was open is ended before the new layout connects', async () => {
    const { page, context, logs } = await open({ stored: { token: 'old.layout.token', payload, socket_url: 'wss://old.example/socket' } });
    try {
      await until('the auto-connect', async () => (await calls(page, 'ws_connect')).length === 1);
      await emit(page, 'connection-state-changed', 'connecting');
      await openDialog(page);
      await page.locator('#url-input').fill(outputUrl);
      // The old layout's session comes up while the technician pastes today's URL.
      await emit(page, 'connection-state-changed', 'connected');
      const before = (await calls(page)).length;
      await connectButton(page).click();
      await until('the connect', async () => (await calls(page, 'ws_connect')).length === 2);
      const flow = (await calls(page)).slice(before).map((c) => c.cmd)
        .filter((c) => ['store_qe_token', 'ws_disconnect', 'clear_qe_token', 'ws_connect'].includes(c));
      assert.deepEqual(flow, ['store_qe_token', 'ws_disconnect', 'ws_connect']);
      assert.deepEqual((await calls(page, 'ws_connect')).at(-1).args, { socketUrl, qeToken: token });
      assert.equal(await page.getByTestId('layout-id').textContent(), layoutId);
      // The new credentials stay stored for the next start.
      assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('__test_credentials__'))),
        { token, payload, socket_url: socketUrl });
      assert.equal((await everythingWritten(page, logs)).includes(token), false);
    } finally {
      await context.close();
    }
  });

  test('a refused store or connect is written to the developer console and the connect still goes out', async () => {
    const { page, context, logs } = await open({
      handlers: {
        store_qe_token: () => { throw 'Failed to store token: Could not store token: locked'; },
        ws_connect: () => { throw 'invalid args `socketUrl` for command `ws_connect`: bad'; },
      },
    });
    try {
      await openDialog(page);
      await page.locator('#url-input').fill(outputUrl);
      await connectButton(page).click();
      await until('the connect', async () => (await calls(page, 'ws_connect')).length === 1);
      await until('its line', async () => logs.lines.some((l) => l.text.startsWith('Failed to connect:')));
      const lines = logs.lines.map((l) => l.text);
      assert.ok(lines.includes('Failed to store credentials: Failed to store token: Could not store token: locked'));
      assert.ok(lines.includes('Failed to connect: invalid args `socketUrl` for command `ws_connect`: bad'));
      assert.deepEqual(logs.errors, [], 'no unhandled rejection');
    } finally {
      await context.close();
    }
  });

  test('the stored credentials connect at every start until the user disconnects', async () => {
    const { page, context, logs } = await open({ stored: { token, payload, socket_url: socketUrl } });
    try {
      await until('the auto-connect', async () => (await calls(page, 'ws_connect')).length === 1);
      assert.deepEqual((await calls(page, 'ws_connect'))[0].args, { socketUrl, qeToken: token });
      assert.equal(await page.getByTestId('layout-id').textContent(), layoutId);
      assert.ok(logs.lines.some((l) => l.text === '[Pellix] Auto-connecting with stored token'));
      assert.deepEqual(await calls(page, 'store_qe_token'), [], 'nothing is stored again at start-up');

      // The restart finds the same credentials.
      await setBackendState(page, 'connected');
      await load(page, true);
      await until('the auto-connect after the restart', async () => (await calls(page, 'ws_connect')).length === 1);
      assert.equal(await connectionButton(page).textContent().then((t) => t.trim()), 'Connected');

      // The disconnect deletes them: the next start connects nothing.
      await connectionButton(page).click();
      await until('the clear', async () => (await calls(page, 'clear_qe_token')).length === 1);
      assert.deepEqual((await calls(page)).filter((c) => ['ws_disconnect', 'close_output_window', 'clear_qe_token'].includes(c.cmd)).map((c) => c.cmd),
        ['ws_disconnect', 'clear_qe_token']);
      await emit(page, 'connection-state-changed', 'disconnected');
      await until('the layout box to empty', async () => (await page.getByTestId('layout-id').textContent()) === 'No Layout');
      await setBackendState(page, 'disconnected');
      await load(page, true);
      await until('the start-up to look', async () => (await calls(page, 'retrieve_qe_token')).length >= 1);
      assert.deepEqual(await calls(page, 'ws_connect'), []);
      assert.equal(await page.getByTestId('layout-id').textContent(), 'No Layout');
      assert.ok(logs.lines.some((l) => l.text === `No stored token found: ${missingEntry}`));
      assert.equal((await everythingWritten(page, logs)).includes(token), false);
    } finally {
      await context.close();
    }
  });

  test('the disconnect runs its three steps in order and deletes the credentials even when the first two fail', async () => {
    const cases = [
      ['all succeed', {}, []],
      ['disconnect and close refused', {
        ws_disconnect: () => { throw 'session gone'; },
        close_output_window: () => { throw 'no such window'; },
      }, ['Failed to disconnect: session gone', 'Failed to close output window: no such window']],
    ];
    for (const [name, handlers, entries] of cases) {
      const { page, context, logs } = await open({
        stored: { token, payload, socket_url: socketUrl }, state: 'connected', url: outputUrl, handlers,
      });
      try {
        await page.getByTitle('Launch output window').click();
        await page.getByRole('menuitem', { name: 'Floating Window', exact: true }).click();
        await page.getByTitle('Close output window').waitFor();
        const before = (await calls(page)).length;
        await connectionButton(page).click();
        await until('the clear', async () => (await calls(page, 'clear_qe_token')).length === 1, 5000);
        // The user's disconnect is written to the settings file first, apart from the keyring.
        assert.deepEqual((await calls(page)).slice(before).map((c) => c.cmd),
          ['plugin:store|set', 'plugin:store|save', 'ws_disconnect', 'close_output_window', 'clear_qe_token'], name);
        assert.deepEqual((await calls(page, 'plugin:store|set')).at(-1).args.key, 'userDisconnected', name);
        await emit(page, 'connection-state-changed', 'disconnected');
        await until('No Layout', async () => (await page.getByTestId('layout-id').textContent()) === 'No Layout');
        await setFilter(page, 'State');
        for (const entry of entries) await waitForRow(page, entry);
        assert.deepEqual(logs.errors, [], name);
        // The next start connects nothing.
        await setBackendState(page, 'disconnected');
        await load(page, true);
        await until('the start-up', async () => (await calls(page, 'retrieve_qe_token')).length >= 1);
        assert.deepEqual(await calls(page, 'ws_connect'), [], name);
      } finally {
        await context.close();
      }
    }
  });

  // The keyring that cannot forget the token: the disconnect is the user's all the same, kept in
  // the settings file, so the next start connects nothing until the user connects again.
  test('a refused clear keeps the layout id and says so in the console; no later start connects until the user does', async () => {
    const { page, context, logs } = await open({
      stored: { token, payload, socket_url: socketUrl }, state: 'connected',
      handlers: { clear_qe_token: () => { throw 'Failed to clear token: Could not clear token: locked'; } },
    });
    try {
      await connectionButton(page).click();
      await until('the clear', async () => (await calls(page, 'clear_qe_token')).length === 1);
      await emit(page, 'connection-state-changed', 'disconnected');
      await until('its line', async () => logs.lines.some((l) => l.text.startsWith('Failed to clear token:')));
      await setFilter(page, 'State');
      await waitForRow(page, 'Failed to clear token: Failed to clear token: Could not clear token: locked');
      assert.equal(await page.getByTestId('layout-id').textContent(), layoutId);
      const file = async () => page.evaluate(() => window.__PELLIX_FAKE__.files['settings.json']);
      await until('the disconnect saved', async () => (await file())?.userDisconnected === true);
      assert.equal(Object.keys(await file()).length, 18);
      for (let start = 0; start < 2; start++) {
        await setBackendState(page, 'disconnected');
        await load(page, true);
        await until('the start-up', async () => (await calls(page, 'retrieve_qe_token')).length >= 1);
        await page.clock.runFor(3000);
        assert.deepEqual(await calls(page, 'ws_connect'), [], `start ${start + 1}`);
        assert.equal(await connectionButton(page).textContent().then((t) => t.trim()), 'Connect');
      }
      // The user connects again: from then on a start connects with the stored token.
      await connectionButton(page).click();
      await dialog(page).getByRole('tab', { name: 'Token' }).click();
      await dialog(page).locator('#token-input').fill(token);
      await dialog(page).locator('#socket-url-input').fill(socketUrl);
      await dialog(page).getByRole('button', { name: 'Connect', exact: true }).click();
      await until('the connect', async () => (await calls(page, 'ws_connect')).length === 1);
      await until('the connect saved', async () => (await file())?.userDisconnected === false);
      await load(page, true);
      await until('the auto-connect', async () => (await calls(page, 'ws_connect')).length === 1);
      assert.deepEqual(logs.errors, []);
    } finally {
      await context.close();
    }
  });

  test('the connection button opens the dialog in every state but "connected"', async () => {
    const { page, context } = await open();
    try {
      for (const state of ['connecting', 'error', 'disconnected']) {
        await emit(page, 'connection-state-changed', state);
        await connectionButton(page).click();
        await dialog(page).waitFor();
        await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      }
      assert.deepEqual(await calls(page, 'ws_disconnect'), []);
      // A connect made while a session retries ends that session first, then connects anew.
      await emit(page, 'connection-state-changed', 'connecting');
      await openDialog(page);
      await page.locator('#url-input').fill(outputUrl);
      await connectButton(page).click();
      await until('the connect', async () => (await calls(page, 'ws_connect')).length === 1);
      assert.deepEqual((await calls(page)).filter((c) => ['store_qe_token', 'ws_disconnect', 'ws_connect'].includes(c.cmd)).map((c) => c.cmd),
        ['store_qe_token', 'ws_disconnect', 'ws_connect']);
    } finally {
      await context.close();
    }
  });
});

describe('output window menu', () => {
  test('the output button shows only while connected with an output URL', async () => {
    for (const url of ['', outputUrl]) {
      const { page, context } = await open({ url });
      try {
        for (const state of ['disconnected', 'connecting', 'connected', 'error', 'connected']) {
          await emit(page, 'connection-state-changed', state);
          const count = await page.getByTitle('Launch output window').count();
          assert.equal(count, state === 'connected' && url !== '' ? 1 : 0, `${state} with url ${JSON.stringify(url)}`);
        }
      } finally {
        await context.close();
      }
    }
  });

  test('each entry asks for its window, without the "studio" parameters', async () => {
    const url = 'https://app.norvu.example/output/KLD-1?studio=1&lang=en&studio=2';
    const expectedUrl = 'https://app.norvu.example/output/KLD-1?lang=en';
    const { page, context } = await open({ state: 'connected', url });
    try {
      const cases = [
        ['Floating Window', { mode: 'floating', monitorIndex: null, width: null, height: null }],
        ['Floating Window (1920x1080)', { mode: 'floating', monitorIndex: null, width: 1920, height: 1080 }],
        ['Floating Window (1080x1920)', { mode: 'floating', monitorIndex: null, width: 1080, height: 1920 }],
        ['Main Display (1) (2560x1440)', { mode: 'fullscreen', monitorIndex: 0, width: null, height: null }],
        ['Display 2 (1080x1920)', { mode: 'fullscreen', monitorIndex: 1, width: null, height: null }],
      ];
      for (const [index, [label, args]] of cases.entries()) {
        // The window is reported closed between the cases, so the button opens the menu again.
        await emit(page, 'output-window-closed', null);
        const monitorsBefore = (await calls(page, 'get_monitors')).length;
        await page.getByTitle('Launch output window').click();
        await until('the monitors', async () => (await calls(page, 'get_monitors')).length === monitorsBefore + 1);
        await page.getByRole('menuitem', { name: label, exact: true }).click();
        assert.equal(await page.locator('[data-output-menu]').count(), 0, `${label}: the menu closes`);
        await until(label, async () => (await calls(page, 'open_output_window')).length === index + 1);
        assert.deepEqual((await calls(page, 'open_output_window')).at(-1).args, { url: expectedUrl, ...args }, label);
        await page.getByTitle('Close output window').waitFor();
      }
      // The button of an open window closes it.
      await page.getByTitle('Close output window').click();
      await page.getByTitle('Launch output window').waitFor();
      assert.equal((await calls(page, 'close_output_window')).length, 1);
    } finally {
      await context.close();
    }
  });

  test('a window that cannot open leaves the flag off and tells the console', async () => {
    const { page, context, logs } = await open({
      state: 'connected', url: outputUrl,
      handlers: { open_output_window: () => { throw 'failed to build window'; }, get_monitors: () => { throw 'no display'; } },
    });
    try {
      await page.getByTitle('Launch output window').click();
      await page.locator('[data-output-menu]').waitFor();
      assert.equal(await page.locator('[data-output-menu]').getByRole('menuitem').count(), 4, 'no monitor entries');
      await page.getByRole('menuitem', { name: 'Floating Window', exact: true }).click();
      await until('the failure', async () => logs.lines.some((l) => l.text === 'Failed to open output window: failed to build window'));
      assert.ok(logs.lines.some((l) => l.text === 'Failed to get monitors: no display'));
      assert.equal(await page.getByTitle('Launch output window').count(), 1);
      await setFilter(page, 'State');
      await waitForRow(page, 'Failed to open output: failed to build window');
      const written = (await everythingWritten(page, logs))
        .split('\n')
        .filter((l) => l.includes(outputUrl));
      assert.deepEqual(written, [], 'the output URL is written by no line, the settings store\'s included');
    } finally {
      await context.close();
    }
  });

  test('custom sizes are validated, saved once, kept across a reload and removed by keyboard', async () => {
    const { page, context, logs } = await open({ state: 'connected', url: outputUrl });
    try {
      const openMenu = async () => {
        await page.getByTitle(/output window/).waitFor();
        if ((await page.getByTitle('Close output window').count()) === 1) await emit(page, 'output-window-closed', null);
        await page.getByTitle('Launch output window').click();
        await page.locator('[data-output-menu]').waitFor();
      };
      const custom = page.locator('dialog.modal[open]');
      await openMenu();
      await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
      await custom.waitFor();
      assert.equal(await page.locator('[data-output-menu]').count(), 0);
      assert.equal(await custom.getByRole('heading').textContent(), 'Custom Resolution');
      assert.deepEqual([await custom.getByLabel('Width').inputValue(), await custom.getByLabel('Height').inputValue()], ['1280', '720']);
      await screenshot(page, 'custom-resolution-dialog');

      // The browser's own validation refuses these; the page's action does not run.
      for (const [w, h] of [['0', '720'], ['7681', '720'], ['1280', '4321'], ['1280.5', '720']]) {
        await custom.getByLabel('Width').fill(w);
        await custom.getByLabel('Height').fill(h);
        await custom.getByRole('button', { name: 'Launch' }).click();
        assert.equal(await custom.count(), 1, `${w}x${h} keeps the dialog open`);
      }
      // An empty field passes the browser's validation but is still no size.
      await custom.getByLabel('Width').fill('');
      await custom.getByLabel('Height').press('Enter');
      assert.equal(await custom.count(), 1);
      assert.deepEqual(await calls(page, 'open_output_window'), []);

      for (let i = 0; i < 2; i++) {
        if (i === 1) {
          await openMenu();
          await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
          assert.deepEqual([await custom.getByLabel('Width').inputValue(), await custom.getByLabel('Height').inputValue()], ['2560', '1440'],
            'the last values typed');
        }
        await custom.getByLabel('Width').fill('2560');
        await custom.getByLabel('Height').fill('1440');
        await custom.getByLabel('Height').press('Enter');
        await until('the launch', async () => (await calls(page, 'open_output_window')).length === i + 1);
        assert.equal(await custom.count(), 0);
      }
      assert.deepEqual((await calls(page, 'open_output_window')).at(-1).args,
        { url: outputUrl, mode: 'floating', monitorIndex: null, width: 2560, height: 1440 });
      assert.equal(await page.evaluate(() => localStorage.getItem('customOutputResolutions')), '[{"width":2560,"height":1440}]');

      // Escape and the backdrop close the dialog without launching.
      await openMenu();
      await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
      await custom.getByLabel('Width').press('Escape');
      assert.equal(await custom.count(), 0);
      await openMenu();
      await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
      await page.mouse.click(5, 5);
      assert.equal(await custom.count(), 0);
      assert.equal((await calls(page, 'open_output_window')).length, 2);

      await page.evaluate(() => localStorage.setItem('customOutputResolutions', '[{"width":2560,"height":1440},{"width":800,"height":600}]'));
      await load(page, true);
      await openMenu();
      const saved = page.locator('[data-output-menu]').getByRole('menuitem', { name: /^Floating \(/ });
      assert.deepEqual(await saved.allTextContents().then((t) => t.map((s) => s.replace('✕', '').trim())), ['Floating (2560x1440)', 'Floating (800x600)']);
      await screenshot(page, 'output-menu-saved-sizes');

      // Enter on a focused remove control removes that size and opens nothing; Space too.
      const launches = (await calls(page, 'open_output_window')).length;
      await page.getByRole('button', { name: 'Remove Floating (2560x1440)' }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('[data-output-menu]').count(), 1, 'the menu stays open');
      assert.equal(await page.evaluate(() => localStorage.getItem('customOutputResolutions')), '[{"width":800,"height":600}]');
      await page.getByRole('button', { name: 'Remove Floating (800x600)' }).focus();
      await page.keyboard.press(' ');
      assert.equal(await page.evaluate(() => localStorage.getItem('customOutputResolutions')), '[]');
      assert.equal((await calls(page, 'open_output_window')).length, launches);
      assert.deepEqual(logs.errors, []);
    } finally {
      await context.close();
    }
  });

  test('web storage that is unavailable neither stops the start-up nor keeps a new size from launching', async () => {
    const cases = {
      'reaching the storage throws': () => {
        Object.defineProperty(window, 'localStorage', {
          configurable: true,
          get: () => { throw new DOMException('The operation is insecure.', 'SecurityError'); },
        });
      },
      'reading and writing it throw': () => {
        // Only the local storage: the fake bridge keeps its files in the session storage.
        const { getItem, setItem } = Storage.prototype;
        const guard = (real) => function (...args) {
          if (this === window.localStorage) throw new DOMException('The operation is insecure.', 'SecurityError');
          return real.apply(this, args);
        };
        Storage.prototype.getItem = guard(getItem);
        Storage.prototype.setItem = guard(setItem);
      },
    };
    for (const [name, breakStorage] of Object.entries(cases)) {
      const { page, context, logs } = await open({
        stored: { token, payload, socket_url: socketUrl }, state: 'connected', url: outputUrl,
        fake: { files: { 'settings.json': { url: outputUrl, oscIp: '10.0.0.3' } } },
        init: breakStorage,
      });
      try {
        // The start-up goes on past the saved sizes: settings saved and pushed, the auto-connect made.
        await until(`${name}: the auto-connect`, async () => (await calls(page, 'ws_connect')).length === 1);
        assert.ok((await calls(page, 'set_osc_settings')).some((c) => c.args.ip === '10.0.0.3'), name);
        assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith('Failed to load custom resolutions:')), name);
        assert.equal(logs.lines.some((l) => l.text.startsWith('Start-up stopped:')), false, name);

        await page.getByTitle('Launch output window').click();
        await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
        const custom = page.locator('dialog.modal[open]');
        await custom.getByLabel('Width').fill('2560');
        await custom.getByLabel('Height').fill('1440');
        await custom.getByRole('button', { name: 'Launch' }).click();
        await until(`${name}: the launch`, async () => (await calls(page, 'open_output_window')).length === 1);
        assert.deepEqual((await calls(page, 'open_output_window'))[0].args,
          { url: outputUrl, mode: 'floating', monitorIndex: null, width: 2560, height: 1440 }, name);
        await page.getByTitle('Close output window').waitFor();
        assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith('Failed to save custom resolutions:')), name);
        assert.deepEqual(logs.errors, [], name);
      } finally {
        await context.close();
      }
    }
  });

  // One saved entry that is no size neither hides the sizes nor is lost when a size is added or removed.
  test('saved entries that are no size stay saved beside the sizes the menu shows', async () => {
    const { page, context, logs } = await open({ state: 'connected', url: outputUrl });
    try {
      const stored = [{ width: 2560, height: 1440 }, { width: 0, height: 720 }, { width: '800', height: 600 }, { width: 1024, height: 768 }];
      const savedList = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('customOutputResolutions')));
      await page.evaluate((s) => localStorage.setItem('customOutputResolutions', s), JSON.stringify(stored));
      await load(page, true);
      const menu = page.locator('[data-output-menu]');
      const openMenu = async () => {
        await page.getByTitle('Launch output window').click();
        await menu.waitFor();
      };
      await openMenu();
      const saved = menu.getByRole('menuitem', { name: /^Floating \(/ });
      assert.deepEqual(await saved.allTextContents().then((t) => t.map((x) => x.replace('✕', '').trim())),
        ['Floating (2560x1440)', 'Floating (1024x768)']);
      await screenshot(page, 'output-menu-kept-entries');
      await saved.nth(1).click();
      await until('the launch', async () => (await calls(page, 'open_output_window')).length === 1);
      assert.deepEqual((await calls(page, 'open_output_window'))[0].args,
        { url: outputUrl, mode: 'floating', monitorIndex: null, width: 1024, height: 768 });
      await emit(page, 'output-window-closed', null);

      await openMenu();
      await page.getByRole('menuitem', { name: 'Floating Window Custom...' }).click();
      const custom = page.locator('dialog.modal[open]');
      await custom.getByLabel('Width').fill('1280');
      await custom.getByLabel('Height').fill('720');
      await custom.getByRole('button', { name: 'Launch' }).click();
      await until('the custom launch', async () => (await calls(page, 'open_output_window')).length === 2);
      assert.deepEqual(await savedList(), [...stored, { width: 1280, height: 720 }]);
      await emit(page, 'output-window-closed', null);

      await openMenu();
      await page.getByRole('button', { name: 'Remove Floating (1024x768)' }).click();
      assert.deepEqual(await savedList(), [...stored.slice(0, 3), { width: 1280, height: 720 }]);
      assert.deepEqual(await saved.allTextContents().then((t) => t.map((x) => x.replace('✕', '').trim())),
        ['Floating (2560x1440)', 'Floating (1280x720)']);
      assert.deepEqual(logs.errors, []);
    } finally {
      await context.close();
    }
  });

  test('saved sizes of the wrong shape show none, with a developer-console line', async () => {
    const failed = 'Failed to load custom resolutions:';
    const kept = 'Kept a saved output size that is not a positive whole width and height, unshown:';
    for (const [stored, line] of [['not json', failed], ['{"width":800,"height":600}', failed],
      ['[{"width":-5,"height":600}]', kept], ['[{"width":"800","height":600}]', kept]]) {
      const { page, context, logs } = await open({ state: 'connected', url: outputUrl });
      try {
        await page.evaluate((s) => localStorage.setItem('customOutputResolutions', s), stored);
        await load(page, true);
        await page.getByTitle('Launch output window').click();
        await page.locator('[data-output-menu]').waitFor();
        assert.equal(await page.locator('[data-output-menu]').getByRole('menuitem', { name: /^Floating \(/ }).count(), 0, stored);
        assert.ok(logs.lines.some((l) => l.type === 'error' && l.text.startsWith(line)), stored);
        assert.deepEqual(logs.errors, [], stored);
      } finally {
        await context.close();
      }
    }
  });
});
