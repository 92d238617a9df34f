import { describe, expect, it } from 'vitest';
import { defaultSettings, settingKeys, SettingsStore, type KeyValueStore, type UiSettings } from './settings';

// A store file in memory with the framework store's answers; `gate` holds every call until
// released, so tests can interleave operations; `fail` names calls that reject.
class MemoryStore implements KeyValueStore {
  file: Record<string, unknown>;
  values: Record<string, unknown>;
  loads = 0;
  saves: Record<string, unknown>[] = [];
  fail = new Set<string>();
  gated = false;
  waiting: (() => void)[] = [];

  constructor(file: Record<string, unknown> = {}) {
    this.file = { ...file };
    this.values = { ...file };
  }
  async #step(name: string, key?: string) {
    if (this.gated) await new Promise<void>((ok) => this.waiting.push(ok));
    if (this.fail.has(name)) throw `${name} failed`;
    if (key !== undefined && this.fail.has(`${name} ${key}`)) throw `${name} ${key} failed`;
  }
  release() {
    const all = this.waiting.splice(0);
    for (const go of all) go();
    return all.length;
  }
  async load() {
    this.loads++;
    await this.#step('load');
    return 7;
  }
  async get(_rid: number, key: string) {
    await this.#step('get');
    return Object.hasOwn(this.values, key) ? this.values[key] : undefined;
  }
  async set(_rid: number, key: string, value: unknown) {
    await this.#step('set', key);
    this.values[key] = value;
  }
  async save() {
    await this.#step('save');
    this.file = structuredClone(this.values);
    this.saves.push(this.file);
  }
}

function logger() {
  const lines: unknown[][] = [];
  return { lines, log: (...a: unknown[]) => lines.push(['log', ...a]), error: (...a: unknown[]) => lines.push(['error', ...a]) };
}

async function drain(kv: MemoryStore) {
  for (let i = 0; i < 200; i++) {
    await new Promise((ok) => setTimeout(ok, 0));
    if (kv.release() === 0 && kv.waiting.length === 0) {
      await new Promise((ok) => setTimeout(ok, 0));
      if (kv.waiting.length === 0) return;
    }
  }
}

describe('settings load', () => {
  it.each<[string, Record<string, unknown>, Partial<UiSettings>]>([
    ['no file gives every default', {}, {}],
    ['a null key loads as its default', { rateLimitMs: null, oscIp: null }, {}],
    ['another type loads unchanged', { oscPort: 9000 }, { oscPort: 9000 as unknown as string }],
    ['stored values replace defaults', { oscIp: '10.0.0.2', wsServerEnabled: true, projectId: 'nope' }, { oscIp: '10.0.0.2', wsServerEnabled: true, projectId: 'nope' }],
    ['mappings come back whole and in order', { messageTypeMappings: [{ oscAddress: '/b', messageType: 'postcard' }, { oscAddress: '/a', messageType: 'default' }] },
      { messageTypeMappings: [{ oscAddress: '/b', messageType: 'postcard' }, { oscAddress: '/a', messageType: 'default' }] }],
  ])('%s', async (_name, file, expected) => {
    const kv = new MemoryStore({ ...file, unrelated: 'kept' });
    const store = new SettingsStore(kv, logger());
    await store.load();
    expect(store.current).toEqual({ ...defaultSettings(), ...expected });
    expect(kv.saves).toEqual([]);
  });

  // The file is outside input: the aggregator's rows load as a list of text rows, whatever it
  // holds, so every later save and push can go out.
  const row = { oscAddress: '/a', messageType: 'default' };
  const notList = '[Settings] messageTypeMappings is not a list, loaded as none:';
  const kept = '[Settings] Kept a messageTypeMappings row that is not an object with text members, unused:';
  const oddRows = [null, row, 'row', ['/b', 'default'], { oscAddress: 1, messageType: 'default' }, { oscAddress: '/b', messageType: 5 },
    { oscAddress: '/c' }, { ...row, oscAddress: '/d', extra: 1 }];
  it.each<[string, unknown, unknown[], unknown[][]]>([
    ['an object', {}, [], [['error', notList, {}]]],
    ['a text', 'x', [], [['error', notList, 'x']]],
    ['a number', 5, [], [['error', notList, 5]]],
    ['a flag', true, [], [['error', notList, true]]],
    ['an empty list', [], [], []],
    // A list keeps every row, in its place: the file keeps them too.
    ['rows that are not objects with text members', oddRows, oddRows,
      [['error', kept, null], ['error', kept, 'row'], ['error', kept, ['/b', 'default']],
        ['error', kept, { oscAddress: 1, messageType: 'default' }], ['error', kept, { oscAddress: '/b', messageType: 5 }],
        ['error', kept, { oscAddress: '/c' }]]],
  ])('messageTypeMappings stored as %s', async (_name, stored, rows, lines) => {
    const kv = new MemoryStore({ messageTypeMappings: stored, oscIp: '10.0.0.9' });
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.load();
    expect(store.current).toEqual({ ...defaultSettings(), oscIp: '10.0.0.9', messageTypeMappings: rows });
    expect(out.lines.filter((l) => l[0] === 'error')).toEqual(lines);
    // What was loaded saves, rows as loaded.
    await store.save({ ...store.current, oscIp: '10.0.0.10' });
    expect(kv.file).toMatchObject({ oscIp: '10.0.0.10' });
    expect(kv.file.messageTypeMappings).toEqual(rows);
  });

  it('writes its developer-console lines with the raw values, absent keys included', async () => {
    const out = logger();
    const store = new SettingsStore(new MemoryStore({ oscIp: '1.2.3.4' }), out);
    await store.load();
    expect(out.lines[0]).toEqual(['log', '[Settings] Loading settings...']);
    expect(out.lines[1][1]).toBe('[Settings] Raw values from store:');
    const raw = out.lines[1][2] as Record<string, unknown>;
    expect(Object.keys(raw)).toEqual(settingKeys);
    expect(raw.oscIp).toBe('1.2.3.4');
    expect(raw.url).toBeUndefined();
    expect(out.lines[2]).toEqual(['log', '[Settings] Loaded settings:', { ...defaultSettings(), oscIp: '1.2.3.4' }]);
  });

  it('a store that cannot be opened gives the defaults, and the next operation opens again', async () => {
    const kv = new MemoryStore({ oscIp: '1.2.3.4' });
    kv.fail.add('load');
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.load();
    expect(store.current).toEqual(defaultSettings());
    expect(out.lines.at(-1)).toEqual(['error', '[Settings] Failed to load settings:', 'load failed']);
    kv.fail.clear();
    await store.save({ ...defaultSettings(), oscIp: '5.6.7.8' });
    expect(kv.loads).toBe(2);
    expect(kv.file.oscIp).toBe('5.6.7.8');
  });

  it('two loads at once open the store once and yield the same record', async () => {
    const kv = new MemoryStore({ oscPort: '7000' });
    const store = new SettingsStore(kv, logger());
    await Promise.all([store.load(), store.load()]);
    expect(kv.loads).toBe(1);
    expect(store.current.oscPort).toBe('7000');
  });
});

describe('settings save', () => {
  it('writes all 17 keys, leaves other keys in the file and tells subscribers', async () => {
    const kv = new MemoryStore({ unrelated: 1 });
    const store = new SettingsStore(kv, logger());
    const seen: UiSettings[] = [];
    store.subscribe((r) => seen.push(r));
    const record = { ...defaultSettings(), rateLimitMs: null, oscIp: '10.1.1.1' };
    await store.save(record);
    expect(Object.keys(kv.file)).toEqual(['unrelated', ...settingKeys]);
    expect(kv.file.rateLimitMs).toBeNull();
    expect(seen).toEqual([defaultSettings(), record]);
  });

  it('a key the store refuses keeps its stored value and its line; the other keys are written and the file saved', async () => {
    const kv = new MemoryStore({ oscIp: '10.0.0.1', oscPort: '5555' });
    kv.fail.add('set oscIp');
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.load();
    await store.save({ ...store.current, oscIp: 'x', oscPort: '6666' });
    expect(kv.saves).toHaveLength(1);
    expect([kv.file.oscIp, kv.file.oscPort]).toEqual(['10.0.0.1', '6666']);
    expect(Object.keys(kv.file)).toEqual(['oscIp', 'oscPort', ...settingKeys.filter((k) => k !== 'oscIp' && k !== 'oscPort')]);
    expect([store.current.oscIp, store.current.oscPort]).toEqual(['10.0.0.1', '6666']);
    expect(out.lines.filter((l) => l[0] === 'error')).toEqual([['error', '[Settings] Failed to update setting oscIp:', 'set oscIp failed']]);
    expect(out.lines.at(-1)).toEqual(['error', '[Settings] Failed to update setting oscIp:', 'set oscIp failed']);
  });

  it('a failed file save keeps the record and logs its line', async () => {
    const kv = new MemoryStore();
    kv.fail.add('save');
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.save({ ...defaultSettings(), oscIp: 'x' });
    expect(store.current).toEqual(defaultSettings());
    expect(out.lines.at(-1)).toEqual(['error', '[Settings] Failed to save settings:', 'save failed']);
  });

  // Texts with a lone surrogate, as a paste can bring them; the bridge refuses such a message whole.
  it.each([
    ['a lone high surrogate at the end', '127.0.0.1\uD800', '127.0.0.1\uFFFD'],
    ['a lone low surrogate first', '\uDC00abc', '\uFFFDabc'],
    ['two high surrogates then a pair', '\uD800\uD800\uD83D\uDE00x', '\uFFFD\uFFFD\u{1F600}x'],
    ['a pair reversed', '\uDE00\uD83D', '\uFFFD\uFFFD'],
    ['well-formed text stays as it is', 'Zoë \u{1F600} \u202eabc', 'Zoë \u{1F600} \u202eabc'],
  ])('stores well-formed text: %s', async (_, given, stored) => {
    const kv = new MemoryStore();
    const store = new SettingsStore(kv, logger());
    const row = { oscAddress: `/a${given}`, messageType: given, [given]: given };
    await store.save({ ...defaultSettings(), oscIp: given, projectId: given, messageTypeMappings: [row, given] });
    expect([kv.file.oscIp, kv.file.projectId]).toEqual([stored, stored]);
    expect(kv.file.messageTypeMappings).toEqual([{ oscAddress: `/a${stored}`, messageType: stored, [stored]: stored }, stored]);
    expect(store.current.oscIp).toBe(stored);
    await store.updateSetting('url', given);
    expect(kv.file.url).toBe(stored);
  });

  it('saves asked while one is written are coalesced: the newest record wins and none is mixed', async () => {
    const kv = new MemoryStore();
    kv.gated = true;
    const store = new SettingsStore(kv, logger());
    const records = ['1', '12', '127', '127.', '127.0'].map((oscIp) => ({ ...defaultSettings(), oscIp }));
    const done = [store.save(records[0])];
    // Let the first save reach the store, where the gate holds it.
    for (let i = 0; i < 10 && kv.waiting.length === 0; i++) await new Promise((ok) => setTimeout(ok, 0));
    expect(kv.waiting.length).toBe(1);
    for (const r of records.slice(1)) done.push(store.save(r));
    await drain(kv);
    await Promise.all(done);
    // The first save was under way; the four asked meanwhile became one write of the last record.
    expect(kv.saves.map((f) => f.oscIp)).toEqual(['1', '127.0']);
    for (const f of kv.saves) expect(Object.keys(f)).toEqual(settingKeys);
    expect(store.current.oscIp).toBe('127.0');
    expect(kv.file.oscIp).toBe('127.0');
  });

  it('a record it cannot copy fails the save with its line and never throws at the caller', async () => {
    const kv = new MemoryStore();
    const out = logger();
    const store = new SettingsStore(kv, out);
    const record = { ...defaultSettings(), messageTypeMappings: {} } as unknown as UiSettings;
    let done: Promise<void> | undefined;
    expect(() => (done = store.save(record))).not.toThrow();
    await done;
    expect(kv.saves).toEqual([]);
    expect(out.lines.at(-1)?.slice(0, 2)).toEqual(['error', '[Settings] Failed to save settings:']);
    expect(store.current).toEqual(defaultSettings());
  });

  it('a record edited after it was handed over is saved as it was handed over', async () => {
    const kv = new MemoryStore();
    const store = new SettingsStore(kv, logger());
    const record = { ...defaultSettings(), messageTypeMappings: [{ oscAddress: '/a', messageType: 'default' }] };
    const done = store.save(record);
    record.messageTypeMappings[0].oscAddress = '/changed';
    await done;
    expect(kv.file.messageTypeMappings).toEqual([{ oscAddress: '/a', messageType: 'default' }]);
  });
});

describe('settings developer-console lines', () => {
  it('never carry the output URL, only that one is set', async () => {
    const url = 'https://example.invalid/output/SECRET-LAYOUT';
    const kv = new MemoryStore({ url });
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.load();
    await store.save({ ...store.current, oscPort: '9001' });
    await store.updateSetting('url', url);
    expect(JSON.stringify(out.lines)).not.toContain('SECRET-LAYOUT');
    expect(out.lines[1][2]).toMatchObject({ url: '[hidden]' });
    expect(store.current.url).toBe(url);
    expect(kv.file.url).toBe(url);
  });
});

describe('the user\'s disconnect in the file', () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ['a file from before it: no disconnect', { oscIp: '9.9.9.9' }, false],
    ['true', { userDisconnected: true }, true],
    ['false', { userDisconnected: false }, false],
    ['a value of another type is no disconnect', { userDisconnected: 'true' }, false],
  ])('loads %s', async (_, file, disconnected) => {
    const store = new SettingsStore(new MemoryStore(file), logger());
    await store.load();
    expect(store.userDisconnected).toBe(disconnected);
  });

  it('is written beside the 17 keys, which keep their values, and survives a save of the settings', async () => {
    const kv = new MemoryStore({ oscIp: '9.9.9.9', unrelated: [1] });
    const store = new SettingsStore(kv, logger());
    await store.load();
    await store.rememberUserDisconnect(true);
    expect(kv.file).toEqual({ oscIp: '9.9.9.9', unrelated: [1], userDisconnected: true });
    await store.save({ ...store.current, oscPort: '7000' });
    expect(kv.file).toMatchObject({ oscIp: '9.9.9.9', oscPort: '7000', unrelated: [1], userDisconnected: true });
    await store.rememberUserDisconnect(false);
    const again = new SettingsStore(new MemoryStore(kv.file), logger());
    await again.load();
    expect([again.userDisconnected, again.current.oscPort]).toEqual([false, '7000']);
  });
});

describe('settings updateSetting', () => {
  it('changes only that key in the file and the record', async () => {
    const kv = new MemoryStore({ oscIp: '9.9.9.9', url: 'old' });
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.load();
    await store.updateSetting('url', 'https://example.invalid/output/X');
    expect(kv.file).toEqual({ oscIp: '9.9.9.9', url: 'https://example.invalid/output/X' });
    expect(store.current).toEqual({ ...defaultSettings(), oscIp: '9.9.9.9', url: 'https://example.invalid/output/X' });
    expect(out.lines.at(-2)).toEqual(['log', '[Settings] Updating url:', '[hidden]']);
    expect(out.lines.at(-1)).toEqual(['log', '[Settings] url updated successfully']);
  });

  it('a failure keeps the record and logs the key', async () => {
    const kv = new MemoryStore();
    kv.fail.add('save');
    const out = logger();
    const store = new SettingsStore(kv, out);
    await store.updateSetting('url', 'u');
    expect(store.current.url).toBe('');
    expect(out.lines.at(-1)).toEqual(['error', '[Settings] Failed to update setting url:', 'save failed']);
  });
});
