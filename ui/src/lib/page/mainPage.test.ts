import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The page's event handlers, reached through a host whose listen records them.
const handlers = new Map<string, (payload: unknown) => void>();
vi.mock('$lib/host', () => ({
  invoke: vi.fn(async (cmd: string) => {
    if (cmd === 'ws_get_state') return 'disconnected';
    if (cmd === 'retrieve_qe_token') throw 'nothing stored';
    return 'ok';
  }),
  listen: vi.fn(async (event: string, fn: (payload: unknown) => void) => {
    handlers.set(event, fn);
    return async () => {};
  }),
  store: { load: async () => 1, get: async () => undefined, set: async () => null, save: async () => null },
  menu: {
    create: async () => [1, 'x'], createDefault: async () => [2, '2'], items: async () => [], get: async () => null,
    text: async () => '', append: async () => null, setAsAppMenu: async () => null, isChecked: async () => true,
    setChecked: async () => null,
  },
}));

vi.stubGlobal('localStorage', { getItem: () => null });

const { MainPageState } = await import('./mainPage.svelte');
const { SettingsStore } = await import('$lib/settings/settings');

function makePage() {
  const store = new SettingsStore({ load: async () => 1, get: async () => undefined, set: async () => null, save: async () => null }, { log() {}, error() {} });
  const page = new MainPageState(store, () => 1234);
  const lines: [string, string][] = [];
  page.console = { addEntry: (type, message) => lines.push([type, message]) };
  const received: unknown[] = [];
  return { page, lines, received };
}

describe('the page\'s event handlers', () => {
  beforeEach(() => {
    handlers.clear();
    // The page's developer-console lines are not under test here.
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it('hand routed events to the project runtime with their time of receipt', async () => {
    const { page, lines, received } = makePage();
    page.projectRuntime = { handleMessage: (m) => received.push(m) };
    await page.start();
    handlers.get('incoming-osc')!('{"address":"/vote/red","args":[1]}');
    handlers.get('incoming-message')!('{"action":"tarvexVotes","data":{}}');
    handlers.get('incoming-message')!('setLayoutState: {}');
    handlers.get('incoming-message')!('{"data":1}');
    handlers.get('app-state')!('{"audienceSize":12}');
    handlers.get('connection-state-changed')!('disconnected');
    expect(received).toEqual([
      { type: 'osc', address: '/vote/red', args: [1], timestamp: 1234 },
      { type: 'json', json: { action: 'tarvexVotes', data: {} }, timestamp: 1234 },
      { type: 'app-state', appState: { audienceSize: 12 }, timestamp: 1234 },
      { type: 'connection-state', state: 'disconnected', timestamp: 1234 },
    ]);
    expect(lines).toContainEqual(['incoming-message', 'setLayoutState: {}']);
    expect(lines).toContainEqual(['incoming-osc', '{"address":"/vote/red","args":[1]}']);
    expect(page.audienceSize).toBe(12);
    expect(page.lastAppState).toEqual({ audienceSize: 12 });
  });

  it('a runtime that throws does not stop the console line or the state', async () => {
    const { page, lines } = makePage();
    page.projectRuntime = { handleMessage: () => { throw new Error('project broke'); } };
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await page.start();
    handlers.get('incoming-osc')!('{"address":"/a","args":[]}');
    handlers.get('incoming-osc')!('not json');
    handlers.get('app-state')!('{"audienceSize":4}');
    handlers.get('incoming-message')!('{"action":"x"}');
    handlers.get('connection-state-changed')!('connecting');
    expect(lines.filter(([t]) => t === 'incoming-osc').length).toBe(2);
    expect(page.audienceSize).toBe(4);
    expect(page.connectionState).toBe('connecting');
    expect(lines).toContainEqual(['connection-state', 'Connecting']);
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      'Failed to parse OSC for project:',
      'Failed to parse OSC for project:',
      'Failed to parse app state:',
    ]);
  });

  it('keep the layout state of the current connection for a control map made later', async () => {
    const { page } = makePage();
    await page.start();
    const state = (controls: string) => `setLayoutState: {"controlMap":${controls}}`;
    // [event, payload, what the page keeps afterwards]
    const steps: [string, string, string | null][] = [
      ['connection-state-changed', 'connected', null],
      ['incoming-message', state('{"/a/1":"Button"}'), state('{"/a/1":"Button"}')],
      ['incoming-message', state('null'), state('{"/a/1":"Button"}')],
      ['incoming-message', '{"action":"tarvexVotes"}', state('{"/a/1":"Button"}')],
      ['connection-state-changed', 'connected', state('{"/a/1":"Button"}')],
      ['connection-state-changed', 'disconnected', null],
      ['connection-state-changed', 'connecting', null],
      ['incoming-message', state('{"/b/2":"Slider"}'), state('{"/b/2":"Slider"}')],
      ['connection-state-changed', 'error', null],
    ];
    for (const [event, payload, kept] of steps) {
      handlers.get(event)!(payload);
      expect(page.layoutState, `${event} ${payload}`).toBe(kept);
    }
  });

  it('keep the audience size when an app state has none, and store the stats and window flags', async () => {
    const { page } = makePage();
    await page.start();
    handlers.get('app-state')!('{"audienceSize":7}');
    handlers.get('app-state')!('{"other":true}');
    expect(page.audienceSize).toBe(7);
    expect(page.lastAppState).toEqual({ other: true });
    page.outputWindowOpen = true;
    page.outputMenuOpen = true;
    handlers.get('output-window-closed')!(null);
    expect([page.outputWindowOpen, page.outputMenuOpen]).toEqual([false, false]);
    const stats = { strategy: 'discard', rateMs: 16, queueSize: 2, messagesQueued: 5, messagesSent: 3, messagesDiscarded: 2, messagesAggregated: 0 };
    handlers.get('rate-limiter-stats')!(stats);
    expect(page.rateLimiterStats).toEqual(stats);
  });
});
