import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  EndpointController,
  browserTimers,
  endpointAction,
  endpointAddress,
  clientsText,
  numberFieldValue,
  pollerError,
  receivedText,
  sameArgs,
  startable,
  type EndpointArgs,
  type EndpointKind,
  type RuleState,
} from './endpoints';

describe('endpointAction', () => {
  const base: RuleState = { loaded: true, enabled: true, running: false, busy: false, held: false, startable: true };
  it.each([
    ['enabled and stopped starts', {}, 'start'],
    ['nothing before the settings load', { loaded: false }, null],
    ['nothing before the settings load, also to stop', { loaded: false, enabled: false, running: true }, null],
    ['a blank poller URL starts nothing', { startable: false }, null],
    ['a refused start waits', { held: true }, null],
    ['one operation at a time', { busy: true }, null],
    ['disabled and running stops', { enabled: false, running: true }, 'stop'],
    ['a held start does not hold a stop', { enabled: false, running: true, held: true }, 'stop'],
    ['no stop while a start is unanswered', { enabled: false, running: true, busy: true }, null],
    ['enabled and running: nothing', { running: true }, null],
    ['disabled and stopped: nothing', { enabled: false }, null],
  ] as [string, Partial<RuleState>, string | null][])('%s', (_, change, expected) => {
    expect(endpointAction({ ...base, ...change })).toBe(expected);
  });
});

describe('start values', () => {
  it('the poller needs a URL that is not blank; the servers always start', () => {
    expect(startable('http', { url: ' \t', intervalMs: 100 })).toBe(false);
    expect(startable('http', { url: ' x', intervalMs: null })).toBe(true);
    expect(startable('ws', { port: null })).toBe(true);
  });
  it('the interval only counts once the URL is not blank', () => {
    expect(sameArgs('http', { url: ' ', intervalMs: 1 }, { url: ' ', intervalMs: 2 })).toBe(true);
    expect(sameArgs('http', { url: 'u', intervalMs: 1 }, { url: 'u', intervalMs: 2 })).toBe(false);
    expect(sameArgs('http', { url: 'u', intervalMs: 1 }, { url: 'u ', intervalMs: 1 })).toBe(false);
    expect(sameArgs('osc', { port: 8080 }, { port: 8080 })).toBe(true);
    expect(sameArgs('osc', { port: null }, { port: 0 })).toBe(false);
  });
  it.each([
    ['', null],
    ['  ', null],
    ['8080', 8080],
    ['79', 79],
    ['70000', 70000],
    ['8.5', 8.5],
    ['-3', -3],
    ['abc', null],
  ])('number field %j reads %j', (text, value) => {
    expect(numberFieldValue(text)).toBe(value);
  });
});

describe('status lines', () => {
  it('shows the address only when the local address is known, and the status port', () => {
    expect(endpointAddress('osc', { localIp: '192.0.2.7', port: 9001 })).toBe('osc://192.0.2.7:9001');
    expect(endpointAddress('ws', { localIp: null, port: 80 })).toBeNull();
    expect(endpointAddress('ws', null)).toBeNull();
    expect(clientsText({ running: true, port: 80, clientCount: 2, localIp: null })).toBe('Clients: 2');
  });
  it('marks a poller error only when it has text', () => {
    const s = { running: true, url: 'u', intervalMs: 100, messagesReceived: 5, lastError: null as string | null };
    expect(receivedText(s)).toBe('Received: 5');
    expect(pollerError(s)).toBeNull();
    expect(pollerError({ ...s, lastError: '' })).toBeNull();
    expect(pollerError({ ...s, lastError: 'HTTP poll error: x' })).toBe('HTTP poll error: x');
  });
});

// A scripted back end: each command answers from its handler, which may hold the answer back.
function fakeBackEnd() {
  const calls: [string, unknown][] = [];
  const handlers: Record<string, (args: unknown) => unknown> = {};
  const held: { cmd: string; release: () => void }[] = [];
  let holding = false;
  return {
    calls,
    handlers,
    held,
    hold(on: boolean) {
      holding = on;
    },
    invoke(cmd: string, args?: unknown): Promise<unknown> {
      calls.push([cmd, args]);
      const run = () => Promise.resolve().then(() => (handlers[cmd] ?? (() => null))(args));
      if (!holding) return run();
      return new Promise((resolve, reject) => held.push({ cmd, release: () => run().then(resolve, reject) }));
    },
    names: () => calls.map((c) => c[0]),
  };
}

function setup<K extends EndpointKind>(kind: K, initial: EndpointArgs[K]) {
  const back = fakeBackEnd();
  const log: string[] = [];
  const warnings: string[] = [];
  let values = initial;
  let running = false;
  back.handlers[`${kind === 'http' ? 'http_poller' : kind + '_server'}_start`] = () => {
    running = true;
    return 'started';
  };
  back.handlers[`${kind === 'http' ? 'http_poller' : kind + '_server'}_stop`] = () => {
    running = false;
    return 'stopped';
  };
  back.handlers[`${kind === 'http' ? 'http_poller' : kind + '_server'}_status`] = () => ({ running, port: 1, localIp: null });
  const c = new EndpointController(kind, {
    invoke: back.invoke,
    log: (t) => log.push(t),
    warn: (t) => warnings.push(t),
    status: () => {},
    values: () => values,
    timers: browserTimers,
  });
  return {
    c,
    back,
    log,
    warnings,
    set(v: EndpointArgs[K]) {
      values = v;
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('EndpointController', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts once when the settings load, from the loaded value, and then only polls', async () => {
    const t = setup('ws', { port: 80 });
    t.c.setEnabled(true);
    t.set({ port: 8080 });
    await settle();
    expect(t.back.calls).toEqual([]);
    t.c.setLoaded();
    await settle();
    expect(t.back.calls).toEqual([
      ['ws_server_start', { port: 8080 }],
      ['ws_server_status', {}],
    ]);
    expect(t.log).toEqual(['started']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.back.names()).toEqual(['ws_server_start', 'ws_server_status', 'ws_server_status', 'ws_server_status']);
  });

  it('starts from committed values only: a pause, the change event or Enter', async () => {
    const t = setup('osc', { port: null });
    const start = t.back.handlers.osc_server_start;
    t.back.handlers.osc_server_start = (a) => {
      if ((a as { port: unknown }).port === null) throw 'invalid args `port` for command `osc_server_start`: null';
      return start(a);
    };
    t.c.setLoaded();
    t.c.setEnabled(true);
    await settle();
    expect(t.log).toEqual(['OSC server error: invalid args `port` for command `osc_server_start`: null']);
    // Typing 8080 one key at a time sends nothing until typing pauses.
    for (const typed of ['8', '80', '808', '8080']) {
      t.set({ port: Number(typed) });
      t.c.edited();
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(t.back.names()).toEqual(['osc_server_start']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.back.calls.slice(1, 3)).toEqual([
      ['osc_server_start', { port: 8080 }],
      ['osc_server_status', {}],
    ]);
    // A commit of an unchanged value sends nothing.
    const sent = t.back.calls.length;
    t.c.commit();
    await settle();
    expect(t.back.calls.length).toBe(sent);
  });

  it('asks again after a refused start only at the next status answer, never in a loop', async () => {
    const t = setup('http', { url: 'http://127.0.0.1:1/osc', intervalMs: 100 });
    let refused = 0;
    t.back.handlers.http_poller_start = () => {
      refused++;
      throw 'No token available. Please connect first. (x)';
    };
    t.c.setLoaded();
    t.c.setEnabled(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(refused).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refused).toBe(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(refused).toBe(4);
    expect(t.warnings).toEqual(Array(4).fill('Failed to start HTTP poller:'));
    expect(t.log.every((l) => l === 'HTTP poller error: No token available. Please connect first. (x)')).toBe(true);
  });

  it('a start whose status still says stopped is asked again at the next poll, not at once', async () => {
    const t = setup('ws', { port: 9000 });
    t.back.handlers.ws_server_status = () => ({ running: false, port: 9000, clientCount: 0, localIp: null });
    t.c.setLoaded();
    t.c.setEnabled(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.back.names()).toEqual(['ws_server_start', 'ws_server_status']);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.back.names().slice(2)).toEqual(['ws_server_status', 'ws_server_start', 'ws_server_status']);
  });

  it('settles quick toggles: off while starting, on while stopping', async () => {
    const t = setup('ws', { port: 9000 });
    t.c.setLoaded();
    t.back.hold(true);
    t.c.setEnabled(true);
    t.c.setEnabled(false);
    t.c.setEnabled(true);
    t.c.setEnabled(false);
    expect(t.back.names()).toEqual(['ws_server_start']);
    t.back.held.shift()!.release();
    await settle();
    t.back.held.shift()!.release(); // the status says running: one stop follows
    await settle();
    expect(t.back.names()).toEqual(['ws_server_start', 'ws_server_status', 'ws_server_stop']);
    t.c.setEnabled(true); // switched on again while the stop is unanswered
    t.back.held.shift()!.release();
    await settle();
    t.back.held.shift()!.release();
    await settle();
    t.back.held.shift()!.release();
    await settle();
    t.back.held.shift()!.release();
    await settle();
    expect(t.back.names()).toEqual([
      'ws_server_start',
      'ws_server_status',
      'ws_server_stop',
      'ws_server_status',
      'ws_server_start',
      'ws_server_status',
    ]);
    expect(t.c.running).toBe(true);
  });

  it('stops once on disable and polls no more; a refused stop is not repeated on its own', async () => {
    const t = setup('osc', { port: 9001 });
    t.c.setLoaded();
    t.c.setEnabled(true);
    await settle();
    let stops = 0;
    t.back.handlers.osc_server_stop = () => {
      stops++;
      throw 'no';
    };
    t.c.setEnabled(false);
    await vi.advanceTimersByTimeAsync(10000);
    expect(stops).toBe(1);
    expect(t.back.names()).toEqual(['osc_server_start', 'osc_server_status', 'osc_server_stop']);
    expect(t.warnings).toEqual(['Failed to stop OSC server:']);
  });

  it('a blank URL starts nothing; the first committed non-blank URL does', async () => {
    const t = setup('http', { url: '', intervalMs: 100 });
    t.c.setLoaded();
    t.c.setEnabled(true);
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.back.names()).toEqual(['http_poller_status', 'http_poller_status']);
    t.set({ url: ' h', intervalMs: 100 });
    t.c.commit();
    await settle();
    expect(t.back.calls[2]).toEqual(['http_poller_start', { url: ' h', intervalMs: 100 }]);
  });

  it('stops acting once disposed', async () => {
    const t = setup('ws', { port: 1 });
    t.c.setEnabled(true);
    t.c.dispose();
    t.c.setLoaded();
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.back.calls).toEqual([]);
  });
});
