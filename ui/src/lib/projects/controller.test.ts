import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeProjectApi } from './api';
import { ProjectLifecycle, makeRegistry } from './controller';
import type { ProjectApi, ProjectRuntime } from './types';

afterEach(() => vi.restoreAllMocks());

const settle = () => new Promise((ok) => setTimeout(ok, 0));

describe('project interface', () => {
  it('sends each command once with compact JSON and reports failures only to the developer console', async () => {
    const sent: [string, unknown][] = [];
    const errors: unknown[][] = [];
    vi.spyOn(console, 'error').mockImplementation((...a) => void errors.push(a));
    const lines: string[] = [];
    const api = makeProjectApi({
      invoke: (cmd, args) => {
        sent.push([cmd, args]);
        return cmd === 'send_osc' ? Promise.resolve('Sent OSC') : Promise.reject(`Command ${cmd} not found`);
      },
      console: (type, text) => lines.push(`${type} ${text}`),
      getAppState: () => ({ audienceSize: 3 }),
    });
    api.sendOsc('/game/status', ['{"p":"c"}']);
    api.sendJsonToLayout({ action: 'x', data: { b: 1, a: [1, 'two'] } });
    api.sendWsMessage({ k: 'v' });
    api.log('warn', 'careful');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    api.sendJsonToLayout(cyclic);
    await settle();
    expect(sent).toEqual([
      ['send_osc', { address: '/game/status', args: ['{"p":"c"}'] }],
      ['ws_send_to_layout', { message: '{"action":"x","data":{"b":1,"a":[1,"two"]}}' }],
      ['ws_server_broadcast', { message: '{"k":"v"}' }],
    ]);
    // The cyclic value fails at once, before the refusals come back.
    expect(errors.map((e) => e[0])).toEqual([
      'Failed to send JSON to layout:', 'Failed to send JSON to layout:', 'Failed to broadcast WS message:',
    ]);
    expect(errors[0][1]).toBeInstanceOf(TypeError);
    expect(errors[2][1]).toBe('Command ws_server_broadcast not found');
    expect(lines).toEqual(['app-state [Project] careful']);
    expect(api.getAppState()).toEqual({ audienceSize: 3 });
  });

  it('tells whether a text to the layout went out', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let sessionUp = true;
    const api = makeProjectApi({
      invoke: (_cmd, args) => (sessionUp ? Promise.resolve(`Sent to layout: ${args.message}`) : Promise.reject('Not connected to layout')),
      console: () => {},
      getAppState: () => null,
    });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const sent = [api.sendJsonToLayout({ action: 'x' })];
    sessionUp = false;
    sent.push(api.sendJsonToLayout({ action: 'x' }), api.sendJsonToLayout(cyclic));
    expect(await Promise.all(sent)).toEqual([true, false, false]);
  });
});

describe('project lifecycle', () => {
  function setup() {
    const made: { api: ProjectApi; destroyed: number }[] = [];
    const registry = makeRegistry([{
      id: 'game',
      name: 'Game',
      description: 'a test project',
      component: null,
      createRuntime(api): ProjectRuntime {
        const record = { api, destroyed: 0 };
        made.push(record);
        return { handleMessage() {}, destroy: () => void record.destroyed++, state: null };
      },
    }]);
    const lines: string[] = [];
    const lifecycle = new ProjectLifecycle(registry, {
      invoke: () => Promise.resolve(null),
      console: (_, text) => lines.push(text),
      getAppState: () => null,
    });
    return { registry, lifecycle, made, lines };
  }

  it('makes a fresh runtime per selection, destroys the old one once, and says which project loaded', () => {
    const { lifecycle, made, lines } = setup();
    expect(lifecycle.select('game')).not.toBe(null);
    expect(lifecycle.select('')).toBe(null);
    expect(lifecycle.select('game')).not.toBe(null);
    expect(lifecycle.select('unknown')).toBe(null);
    expect(made.map((m) => m.destroyed)).toEqual([1, 1]);
    expect(made[0].api).not.toBe(made[1].api);
    expect(lines).toEqual(['Project loaded: Game', 'Project loaded: Game']);
  });

  it('the registry keeps its order and knows only its ids', () => {
    const { registry } = setup();
    expect(registry.listProjects().map((p) => p.id)).toEqual(['game']);
    expect(registry.getProject('game')?.name).toBe('Game');
    expect(registry.getProject('constructor')).toBe(undefined);
  });
});
