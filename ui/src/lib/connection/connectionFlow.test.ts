import { describe, expect, it } from 'vitest';
import { autoConnect, connectionButtonClick, onConnect, type FlowHost, type FlowPage } from './connectionFlow';

const token = 'eyJhbGciOiJIUzI1NiJ9.eyJzZWNyZXQiOjF9.c2lnbmF0dXJl';
const payload = { type: 'user', properties: { id: 'u', layoutId: 'KLD-7', permissions: ['layoutDestination'] } };

type Answer = unknown | { reject: unknown };

// A bridge whose answers are scripted per command; every call and every line is logged in
// one list, so orders across commands and console lines can be checked.
function fixture(answers: Record<string, Answer> = {}, page: Partial<FlowPage> = {}, userDisconnected = false) {
  const log: unknown[][] = [];
  const remembered = { userDisconnected };
  const host: FlowHost = {
    invoke: async (cmd, args) => {
      log.push(args === undefined ? [cmd] : [cmd, args]);
      const a = answers[cmd];
      if (a && typeof a === 'object' && 'reject' in a) throw a.reject;
      return a ?? null;
    },
    addEntry: (type, message) => log.push(['entry', type, message]),
    devConsole: {
      log: (...args: unknown[]) => log.push(['console.log', ...args]),
      error: (...args: unknown[]) => log.push(['console.error', ...args]),
    },
    userDisconnected: () => remembered.userDisconnected,
    rememberUserDisconnect: async (disconnected) => {
      remembered.userDisconnected = disconnected;
      log.push(['remember', disconnected]);
    },
  };
  const state: FlowPage = {
    connectionState: 'disconnected',
    token: null,
    payload: null,
    settings: { url: '' },
    outputWindowOpen: false,
    ...page,
  };
  return { host, state, log, remembered };
}

const isLine = (e: unknown[]) => e[0] === 'console.log' || e[0] === 'console.error' || e[0] === 'entry';
const commands = (log: unknown[][]) => log.filter((e) => !isLine(e)).map((e) => e[0]);
const lines = (log: unknown[][]) => log.filter(isLine);

function assertNoToken(log: unknown[][]) {
  expect(JSON.stringify(lines(log))).not.toContain(token);
}

describe('onConnect', () => {
  it('stores, ends the running session, then connects', async () => {
    const { host, state, log } = fixture({}, { connectionState: 'connecting' });
    await onConnect(state, host, token, payload, 'wss://s.invalid/socket', 'https://x.invalid/output/KLD-7');
    expect(log).toEqual([
      ['store_qe_token', { response: { token, payload, socket_url: 'wss://s.invalid/socket' } }],
      ['console.log', '[Pellix] Stored credentials for auto-connect'],
      ['ws_disconnect'],
      ['console.log', '[Pellix] Connecting with token:', 'wss://s.invalid/socket'],
      ['ws_connect', { socketUrl: 'wss://s.invalid/socket', qeToken: token }],
    ]);
    expect([state.token, state.payload, state.settings.url]).toEqual([token, payload, 'https://x.invalid/output/KLD-7']);
  });

  // A session that came up while the dialog was open would otherwise keep running on the old
  // layout's credentials: the back end's connect leaves a live session alone.
  it.each([
    ['disconnected', ['store_qe_token', 'ws_connect']],
    ['connecting', ['store_qe_token', 'ws_disconnect', 'ws_connect']],
    ['connected', ['store_qe_token', 'ws_disconnect', 'ws_connect']],
    ['error', ['store_qe_token', 'ws_disconnect', 'ws_connect']],
  ])('in state %s ends any session but a disconnected one first, keeping the stored credentials', async (connectionState, expected) => {
    const { host, state, log } = fixture({}, { connectionState });
    await onConnect(state, host, token, payload, 'wss://s.invalid/socket');
    expect(commands(log)).toEqual(expected);
  });

  it('goes on to connect when storing or ending the old session fails, and catches a refused connect', async () => {
    const { host, state, log } = fixture({
      store_qe_token: { reject: 'Failed to store token: Could not store token: locked' },
      ws_disconnect: { reject: 'boom' },
      ws_connect: { reject: 'invalid args `socketUrl` for command `ws_connect`: x' },
    }, { connectionState: 'error' });
    await onConnect(state, host, token, payload, 'ws://s.invalid');
    expect(log).toEqual([
      ['store_qe_token', { response: { token, payload, socket_url: 'ws://s.invalid' } }],
      ['console.error', 'Failed to store credentials:', 'Failed to store token: Could not store token: locked'],
      ['ws_disconnect'],
      ['console.error', 'Failed to end the previous session:', 'boom'],
      ['console.log', '[Pellix] Connecting with token:', 'ws://s.invalid'],
      ['ws_connect', { socketUrl: 'ws://s.invalid', qeToken: token }],
      ['console.error', 'Failed to connect:', 'invalid args `socketUrl` for command `ws_connect`: x'],
    ]);
    assertNoToken(log);
  });

  it.each([null, ''])('with socket URL %j keeps the credentials and invokes nothing', async (socketUrl) => {
    const { host, state, log } = fixture({}, { settings: { url: 'https://old.invalid/output' } });
    await onConnect(state, host, token, payload, socketUrl, '');
    expect(log).toEqual([]);
    expect([state.token, state.payload, state.settings.url]).toEqual([token, payload, 'https://old.invalid/output']);
  });

  it('cuts the token out of an error that quotes it', async () => {
    const { host, state, log } = fixture({ ws_connect: { reject: `bad token ${token}` } });
    await onConnect(state, host, token, payload, 'ws://s.invalid');
    expect(log.at(-1)).toEqual(['console.error', 'Failed to connect:', 'bad token [token]']);
  });
});

describe('connection button', () => {
  it.each(['disconnected', 'connecting', 'error'] as const)('in state %s opens the dialog', async (connectionState) => {
    const { host, state, log } = fixture({}, { connectionState, outputWindowOpen: true });
    let opened = 0;
    await connectionButtonClick(state, host, () => opened++);
    expect([opened, log]).toEqual([1, []]);
  });

  it.each([
    ['all succeed, window open', {}, true, ['remember', 'ws_disconnect', 'close_output_window', 'clear_qe_token'], false, null, []],
    ['all succeed, window closed', {}, false, ['remember', 'ws_disconnect', 'clear_qe_token'], false, null, []],
    [
      'disconnect and close fail',
      { ws_disconnect: { reject: 'gone' }, close_output_window: { reject: 'no window' } },
      true,
      ['remember', 'ws_disconnect', 'close_output_window', 'clear_qe_token'],
      true,
      null,
      [
        ['console.error', 'Failed to disconnect:', 'gone'],
        ['entry', 'app-state', 'Failed to disconnect: gone'],
        ['console.error', 'Failed to close output window:', 'no window'],
        ['entry', 'app-state', 'Failed to close output window: no window'],
      ],
    ],
    [
      'clear fails',
      { clear_qe_token: { reject: 'Failed to clear token: Could not clear token: locked' } },
      false,
      ['remember', 'ws_disconnect', 'clear_qe_token'],
      false,
      'KLD-7',
      [
        ['console.error', 'Failed to clear token:', 'Failed to clear token: Could not clear token: locked'],
        ['entry', 'app-state', 'Failed to clear token: Failed to clear token: Could not clear token: locked'],
      ],
    ],
  ] as const)('when connected: %s', async (_name, answers, windowOpen, calls, windowAfter, layoutAfter, written) => {
    const { host, state, log, remembered } = fixture(answers, { connectionState: 'connected', outputWindowOpen: windowOpen, token, payload });
    await connectionButtonClick(state, host, () => {
      throw new Error('the dialog must not open');
    });
    expect(log[0]).toEqual(['remember', true]);
    expect(remembered.userDisconnected).toBe(true);
    expect(commands(log)).toEqual(calls);
    expect(lines(log)).toEqual(written);
    expect([state.outputWindowOpen, state.payload?.properties?.layoutId ?? null]).toEqual([windowAfter, layoutAfter]);
    expect(state.token).toBe(layoutAfter === null ? null : token);
  });
});

describe('auto-connect', () => {
  it.each([
    [
      'stored with a socket URL',
      { retrieve_qe_token: { token, payload, socket_url: 'wss://s.invalid/socket' } },
      [
        ['retrieve_qe_token'],
        ['console.log', '[Pellix] Auto-connecting with stored token'],
        ['ws_connect', { socketUrl: 'wss://s.invalid/socket', qeToken: token }],
      ],
      'KLD-7',
    ],
    ['stored without a socket URL', { retrieve_qe_token: { token, payload, socket_url: null } }, [['retrieve_qe_token']], 'KLD-7'],
    [
      'nothing stored',
      { retrieve_qe_token: { reject: 'Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage' } },
      [
        ['retrieve_qe_token'],
        ['console.log', 'No stored token found:', 'Failed to retrieve token: Could not retrieve token: No matching entry found in secure storage'],
      ],
      null,
    ],
    [
      'connect refused',
      { retrieve_qe_token: { token, payload, socket_url: 'wss://s.invalid' }, ws_connect: { reject: 'refused' } },
      [
        ['retrieve_qe_token'],
        ['console.log', '[Pellix] Auto-connecting with stored token'],
        ['ws_connect', { socketUrl: 'wss://s.invalid', qeToken: token }],
        ['console.log', 'No stored token found:', 'refused'],
      ],
      'KLD-7',
    ],
  ])('%s', async (_name, answers, expected, layoutId) => {
    const { host, state, log } = fixture(answers);
    await autoConnect(state, host);
    expect(log).toEqual(expected);
    expect(state.payload?.properties?.layoutId ?? null).toBe(layoutId);
    assertNoToken(log);
  });

  it('after the user\'s disconnect a token still stored shows its layout and connects nothing', async () => {
    const { host, state, log } = fixture({ retrieve_qe_token: { token, payload, socket_url: 'wss://s.invalid/socket' } }, {}, true);
    await autoConnect(state, host);
    expect(log).toEqual([['retrieve_qe_token'], ['console.log', '[Pellix] No auto-connect: the user disconnected']]);
    expect(state.payload?.properties?.layoutId).toBe('KLD-7');
  });
});

// The keyring that cannot forget the token: the user's disconnect still holds at the next start,
// until the user connects again.
describe('the user\'s disconnect across starts', () => {
  it('a token that could not be cleared connects no later start; the user\'s next connect is remembered', async () => {
    const stored = { token, payload, socket_url: 'wss://s.invalid/socket' };
    const answers = { clear_qe_token: { reject: 'Failed to clear token: no secret service' }, retrieve_qe_token: stored };
    const first = fixture(answers, { connectionState: 'connected', token, payload });
    await connectionButtonClick(first.state, first.host, () => {});
    expect(lines(first.log)).toContainEqual(['entry', 'app-state', 'Failed to clear token: Failed to clear token: no secret service']);

    const later = fixture(answers, {}, first.remembered.userDisconnected);
    await autoConnect(later.state, later.host);
    expect(commands(later.log)).toEqual(['retrieve_qe_token']);

    await onConnect(later.state, later.host, token, payload, 'wss://s.invalid/socket');
    expect(commands(later.log)).toEqual(['retrieve_qe_token', 'remember', 'store_qe_token', 'ws_connect']);
    expect(later.log.filter((e) => e[0] === 'remember')).toEqual([['remember', false]]);

    const next = fixture(answers, {}, later.remembered.userDisconnected);
    await autoConnect(next.state, next.host);
    expect(commands(next.log)).toEqual(['retrieve_qe_token', 'ws_connect']);
  });

  it('a connect without the user\'s disconnect before writes nothing more', async () => {
    const { host, state, log } = fixture();
    await onConnect(state, host, token, payload, 'wss://s.invalid/socket');
    expect(commands(log)).toEqual(['store_qe_token', 'ws_connect']);
  });
});
