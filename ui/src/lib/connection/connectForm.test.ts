import { describe, expect, it } from 'vitest';
import {
  checkOutputUrl,
  checkTokenFields,
  connectDisabled,
  firstLoadedUrl,
  prefillFrom,
  submitConnect,
  type ConnectFields,
  type SubmitDeps,
} from './connectForm';

describe('output URL check', () => {
  it.each([
    ['', 'Invalid URL format'],
    ['norvu.invalid/output/KLD-1', 'Invalid URL format'],
    [' https://norvu.invalid/output', null], // the URL parser drops surrounding blanks itself
    ['https://norvu.invalid/output/KLD-1', null],
    ['https://norvu.invalid/layoutoutputs/x', null],
    ['ftp://norvu.invalid/output', null],
    ['https://norvu.invalid/view?page=output', 'URL must contain "output" in the path'],
    ['https://norvu.invalid/view#output', 'URL must contain "output" in the path'],
    ['https://norvu.invalid/OUTPUT/KLD-1', 'URL must contain "output" in the path'],
  ])('%j -> %j', (text, expected) => {
    expect(checkOutputUrl(text)).toBe(expected);
  });
});

describe('Token tab checks', () => {
  it.each([
    ['', 'wss://a.invalid/socket', 'Please enter a token'],
    ['  \n ', 'wss://a.invalid/socket', 'Please enter a token'],
    ['a.b.c', '', 'Please enter a WebSocket URL'],
    ['a.b.c', '   ', 'Please enter a WebSocket URL'],
    ['', '', 'Please enter a token'],
    ['a.b.c', ' wss://a.invalid/socket', 'WebSocket URL must start with ws:// or wss://'],
    ['a.b.c', 'WSS://a.invalid/socket', 'WebSocket URL must start with ws:// or wss://'],
    ['a.b.c', 'https://a.invalid/socket', 'WebSocket URL must start with ws:// or wss://'],
    ['a.b.c', 'wss://a.invalid/socket ', null],
    ['a.b.c', 'ws://127.0.0.1:1/socket', null],
  ])('%j, %j -> %j', (token, socketUrl, expected) => {
    expect(checkTokenFields(token, socketUrl)).toBe(expected);
  });
});

describe('Connect button disabled', () => {
  const base: ConnectFields = { tab: 'url', outputUrl: '', token: '', socketUrl: '' };
  it.each([
    [{ tab: 'url', outputUrl: '' }, false, true],
    [{ tab: 'url', outputUrl: ' ' }, false, false],
    [{ tab: 'url', outputUrl: 'x' }, true, true],
    [{ tab: 'token', token: 'x', socketUrl: '' }, false, true],
    [{ tab: 'token', token: '', socketUrl: 'x' }, false, true],
    [{ tab: 'token', token: ' ', socketUrl: ' ' }, false, false],
    [{ tab: 'token', outputUrl: 'x', token: 'x', socketUrl: 'x' }, true, true],
  ] as [Partial<ConnectFields>, boolean, boolean][])('%j busy=%j -> %j', (fields, busy, expected) => {
    expect(connectDisabled({ ...base, ...fields }, busy)).toBe(expected);
  });
});

describe('pre-fill from the stored credentials', () => {
  it.each([
    [{ token: 't', socket_url: 'wss://s' }, { token: 't', socketUrl: 'wss://s' }],
    [{ token: 't', socket_url: null }, null],
    [{ token: 't' }, null],
    [{ token: '', socket_url: 'wss://s' }, null],
    [{ token: 't', socket_url: '' }, null],
    [null, null],
    ['text', null],
  ])('%j -> %j', (answer, expected) => {
    expect(prefillFrom(answer)).toEqual(expected);
  });
});

describe('submit', () => {
  const payload = { type: 'user', properties: { id: 'u', layoutId: 'KLD-1', permissions: ['layoutDestination'] } };
  function deps(answer: (cmd: string, args: unknown) => unknown) {
    const log: unknown[][] = [];
    const d: SubmitDeps = {
      invoke: async (cmd, args) => {
        log.push(['invoke', cmd, args]);
        return answer(cmd, args);
      },
      updateSetting: async (key, value) => {
        log.push(['updateSetting', key, value]);
      },
      onConnect: (...args) => {
        log.push(['onConnect', ...args]);
      },
      setBusy: (busy) => log.push(['busy', busy]),
    };
    return { d, log };
  }
  const fields = (f: Partial<ConnectFields>): ConnectFields => ({
    tab: 'url', outputUrl: '', token: '', socketUrl: '', ...f,
  });

  it('fetches by the URL as typed, saves it, then hands over the answer with the URL', async () => {
    const url = 'https://norvu.invalid/output/KLD-1 ';
    const { d, log } = deps(() => ({ token: 'tok', payload, socket_url: null }));
    expect(await submitConnect(fields({ outputUrl: url }), d)).toEqual({ connected: true });
    expect(log).toEqual([
      ['busy', true],
      ['invoke', 'fetch_token_from_url', { url }],
      ['updateSetting', 'url', url],
      ['onConnect', 'tok', payload, null, url],
      ['busy', false],
    ]);
  });

  it('parses the trimmed token and hands over the trimmed socket URL without an output URL', async () => {
    const { d, log } = deps(() => ({ token: 'a.b.c', payload, socket_url: null }));
    const result = await submitConnect(
      fields({ tab: 'token', outputUrl: 'https://x.invalid/output', token: '\n a.b.c \n', socketUrl: 'ws://s.invalid/socket  ' }),
      d,
    );
    expect(result).toEqual({ connected: true });
    expect(log).toEqual([
      ['busy', true],
      ['invoke', 'parse_token_direct', { token: 'a.b.c' }],
      ['onConnect', 'a.b.c', payload, 'ws://s.invalid/socket'],
      ['busy', false],
    ]);
  });

  it.each([
    ['url', 'Failed to fetch URL: 404 Not Found', 'Failed to fetch URL: 404 Not Found'],
    ['url', { code: 1 }, 'An unknown error occurred'],
    ['token', 'Invalid token format: JWT decode error: InvalidToken', 'Invalid token format: JWT decode error: InvalidToken'],
    ['token', undefined, 'Invalid or expired token'],
  ] as const)('a %s-tab rejection %j shows %j and touches nothing else', async (tab, rejection, shown) => {
    const { d, log } = deps(() => {
      throw rejection;
    });
    const result = await submitConnect(
      fields({ tab, outputUrl: 'https://x.invalid/output', token: 't', socketUrl: 'wss://s.invalid' }),
      d,
    );
    expect(result).toEqual({ connected: false, error: shown });
    expect(log.map((e) => e[0])).toEqual(['busy', 'invoke', 'busy']);
  });

  it('a failed check invokes nothing and never becomes busy', async () => {
    const { d, log } = deps(() => null);
    expect(await submitConnect(fields({ outputUrl: '' }), d)).toEqual({ connected: false, error: 'Invalid URL format' });
    expect(await submitConnect(fields({ tab: 'token', token: ' ', socketUrl: 'x' }), d)).toEqual({
      connected: false,
      error: 'Please enter a token',
    });
    expect(log).toEqual([]);
  });
});

describe('output URL from the first loaded settings', () => {
  it('skips the record held at subscription and stops listening after the load', async () => {
    const listeners = new Set<(r: { url: string }) => void>();
    const store = {
      subscribe(listener: (r: { url: string }) => void) {
        listeners.add(listener);
        listener({ url: '' });
        return () => listeners.delete(listener);
      },
      replace: (url: string) => listeners.forEach((l) => l({ url })),
    };
    const url = firstLoadedUrl(store);
    store.replace('https://a.example/output/1');
    store.replace('https://a.example/output/2');
    expect(await url).toBe('https://a.example/output/1');
    expect(listeners.size).toBe(0);
  });
});
