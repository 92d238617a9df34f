import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkOutputUrl, connectDisabled } from '$lib/connection/connectForm';
import { EndpointController, type EndpointArgs, type EndpointKind, type Timers } from '$lib/endpoints/endpoints';
import { launchOutput, outputButtonShown } from '$lib/output/outputWindow';
import { oscSettingsArgs, rateLimiterArgs } from '$lib/page/pageRules';
import { setViewChecks } from '$lib/page/viewMenu';
import { ProjectLifecycle, makeRegistry } from '$lib/projects/controller';
import { showsAggregator, showsRate, statsParts } from '$lib/rateLimiter/rateLimiter';
import { defaultSettings, settingKeys, SettingsStore, type KeyValueStore, type UiSettings } from './settings';

// settings.json is outside input (edited by hand, or written by another build): any of the 17
// keys may hold a value of another type. It loads as stored, is saved back as stored, and no
// rule that reads it throws, so the rest of the page goes on.

const silent = { log() {}, error() {} };

function memoryStore(file: Record<string, unknown>) {
  const values: Record<string, unknown> = { ...file };
  const kv: KeyValueStore = {
    load: async () => 1,
    get: async (_rid, key) => (Object.hasOwn(values, key) ? values[key] : undefined),
    set: async (_rid, key, value) => void (values[key] = value),
    save: async () => null,
  };
  return { kv, values };
}

// The bridge answers the menu's check marks as the program does: only true or false is taken.
let checks: unknown[] = [];
beforeEach(() => {
  checks = [];
  vi.stubGlobal('window', {
    __PELLIX__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        if (cmd !== 'plugin:menu|set_checked') throw `Command ${cmd} not found`;
        if (typeof args.checked !== 'boolean') {
          throw 'invalid args `checked` for command `plugin:menu|set_checked`: command plugin:menu|set_checked missing required key checked';
        }
        checks.push(args.checked);
        return null;
      },
      listen: async () => async () => null,
    },
  });
});
afterEach(() => vi.unstubAllGlobals());

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((ok) => setTimeout(ok, 0));
};

// One endpoint's rule over the loaded values: as stored (the first evaluation), switched on,
// after a status poll, and after a commit of its fields.
async function runEndpoint<K extends EndpointKind>(kind: K, enabled: unknown, values: EndpointArgs[K]) {
  let poll: (() => void) | undefined;
  const timers: Timers = {
    setInterval: (fn) => (poll = fn),
    clearInterval: () => {},
    setTimeout: () => 0,
    clearTimeout: () => {},
  };
  const c = new EndpointController(kind, {
    invoke: async (cmd) => (cmd.endsWith('_status') ? { running: false } : 'started'),
    log: () => {},
    warn: () => {},
    status: () => {},
    values: () => values,
    timers,
  });
  c.setEnabled(enabled as boolean);
  c.setLoaded();
  c.setEnabled(true);
  poll?.();
  c.commit();
  await settle();
  c.dispose();
}

// Every rule of the page that reads a setting, over one loaded record.
async function readEverything(s: UiSettings) {
  expect(outputButtonShown('connected', s.url)).toBeTypeOf('boolean');
  checkOutputUrl(s.url);
  connectDisabled({ tab: 'url', outputUrl: s.url, token: '', socketUrl: '' }, false);
  const page = { settings: s, outputWindowOpen: false, outputMenuOpen: false, customResolutionDialogOpen: false, monitors: [], savedOutputSizes: [] };
  const host = { invoke: async () => null, addEntry: () => {}, devConsole: silent, storage: { getItem: () => null, setItem: () => {} } };
  await launchOutput(page, host as never, { mode: 'floating', monitorIndex: null, width: null, height: null });

  // The pushes carry the JSON types their commands read, whatever the file holds.
  const osc = oscSettingsArgs(s);
  expect([typeof osc.ip, typeof osc.port, typeof osc.conformArgsToFloat]).toEqual(['string', 'string', 'boolean']);
  const limiter = rateLimiterArgs(s, false);
  expect(['none', 'discard', 'aggregate']).toContain(limiter.strategy);
  for (const n of [limiter.rateMs, limiter.maxQueueSize]) expect(n !== null && Number.isInteger(n) && n >= 0 && n < 2 ** 64).toBe(true);
  for (const pair of limiter.messageTypeMappings) expect(pair.map((t) => typeof t)).toEqual(['string', 'string']);
  showsRate(s.rateLimitStrategy);
  showsAggregator(s.rateLimitStrategy);
  statsParts(s.rateLimitStrategy, { queueSize: 1, messagesSent: 2, messagesDiscarded: 3, messagesAggregated: 4 });

  await setViewChecks(s, { oscServerEnabled: 1, wsServerEnabled: 2, httpPollerEnabled: 3, rateLimiterEnabled: 4 });
  expect(checks).toHaveLength(4);

  await runEndpoint('ws', s.wsServerEnabled, { port: s.wsServerPort });
  await runEndpoint('osc', s.oscServerEnabled, { port: s.oscServerPort });
  await runEndpoint('http', s.httpPollerEnabled, { url: s.httpPollerUrl, intervalMs: s.httpPollerIntervalMs });

  const lifecycle = new ProjectLifecycle(
    makeRegistry([{ id: 'tarvex', name: 'Tarvex', description: '', component: null,
      createRuntime: () => ({ handleMessage() {}, destroy() {}, state: null }) }]),
    { invoke: async () => null, console: () => {}, getAppState: () => null },
  );
  lifecycle.select(s.projectId);
  lifecycle.select('');
}

const storedAs: [string, unknown][] = [
  ['a number', 7],
  ['a flag', true],
  ['null', null],
  ['a list', [1, 'a']],
  ['an object', { a: 1 }],
];

describe('a setting stored with another type', () => {
  const cases = settingKeys.flatMap((key) => storedAs.map(([name, value]) => [key, name, value] as const));
  it.each(cases)('%s stored as %s: loaded and saved as stored, and read by every rule', async (key, _name, value) => {
    const { kv, values } = memoryStore({ [key]: value });
    const store = new SettingsStore(kv, silent);
    await store.load();
    // Aggregator rows that are no list load as none, a list as stored; null is the default, as
    // for every key.
    const expected = value === null ? defaultSettings()[key] : key === 'messageTypeMappings' && !Array.isArray(value) ? [] : value;
    expect(store.current[key]).toEqual(expected);

    await readEverything(store.current);

    await store.save(store.current);
    expect(values[key]).toEqual(expected);
  });

});
