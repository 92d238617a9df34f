// The interface's settings, kept in the framework's key-value store file "settings.json".
import { store } from '$lib/host';

export interface MessageTypeMapping {
  oscAddress: string;
  messageType: string;
}

export interface UiSettings {
  url: string;
  oscIp: string;
  oscPort: string;
  conformArgsToFloat: boolean;
  rateLimitStrategy: string;
  rateLimitMs: number | null;
  rateLimitMaxQueueSize: number | null;
  /** Rows as stored: only those of the right shape (isMapping) are shown and sent. */
  messageTypeMappings: unknown[];
  wsServerEnabled: boolean;
  wsServerPort: number | null;
  oscServerEnabled: boolean;
  oscServerPort: number | null;
  httpPollerEnabled: boolean;
  httpPollerUrl: string;
  httpPollerIntervalMs: number | null;
  rateLimiterEnabled: boolean;
  projectId: string;
}

export function defaultSettings(): UiSettings {
  return {
    url: '',
    oscIp: '127.0.0.1',
    oscPort: '9000',
    conformArgsToFloat: false,
    rateLimitStrategy: 'none',
    rateLimitMs: 16,
    rateLimitMaxQueueSize: 1000,
    messageTypeMappings: [],
    wsServerEnabled: false,
    wsServerPort: 8080,
    oscServerEnabled: false,
    oscServerPort: 9001,
    httpPollerEnabled: false,
    httpPollerUrl: '',
    httpPollerIntervalMs: 100,
    rateLimiterEnabled: false,
    projectId: '',
  };
}

/** The 17 keys in the order in which they are read and written. */
export const settingKeys = Object.keys(defaultSettings()) as (keyof UiSettings)[];

export const settingsFile = 'settings.json';

/**
 * A key of the file beside the 17: true once the user has disconnected, until the user connects
 * again. A file without it (or with anything but true) stands for no such disconnect.
 */
export const userDisconnectedKey = 'userDisconnected';

/** The key-value store as the settings use it; `get` answers undefined for an absent key. */
export interface KeyValueStore {
  load(path: string): Promise<number>;
  get(rid: number, key: string): Promise<unknown>;
  set(rid: number, key: string, value: unknown): Promise<unknown>;
  save(rid: number): Promise<unknown>;
}

/** Where the settings write their developer-console lines. */
export interface SettingsLog {
  log(...items: unknown[]): void;
  error(...items: unknown[]): void;
}

type Listener = (record: UiSettings) => void;

// A row as stored may be anything; an object row is copied whole, so every row is written back
// as it was read.
function copyRow(row: unknown): unknown {
  return row !== null && typeof row === 'object' ? JSON.parse(JSON.stringify(row)) : row;
}

// The bridge takes only well-formed text: a lone UTF-16 surrogate (a pasted text can carry one)
// makes it refuse the whole message. Each one becomes U+FFFD, the replacement character.
export function wellFormedText(text: string): string {
  let out = '';
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    if (unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 1;
        continue;
      }
    }
    out += text.slice(from, i) + '\ufffd';
    from = i + 1;
  }
  return from === 0 ? text : out + text.slice(from);
}

/** A value as the store can take it: every text in it, member names too, well-formed. */
export function wellFormedValue(value: unknown): unknown {
  if (typeof value === 'string') return wellFormedText(value);
  if (Array.isArray(value)) return value.map(wellFormedValue);
  if (value !== null && typeof value === 'object') {
    const copy: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) copy[wellFormedText(key)] = wellFormedValue(member);
    return copy;
  }
  return value;
}

/** A copy of a record that shares nothing with it (rows of the mappings included). */
export function copySettings(record: UiSettings): UiSettings {
  return { ...record, messageTypeMappings: record.messageTypeMappings.map(copyRow) };
}

/** A row the address aggregator can show and the limiter can take: text address, text type. */
export function isMapping(row: unknown): row is MessageTypeMapping {
  if (row === null || typeof row !== 'object' || Array.isArray(row)) return false;
  const { oscAddress, messageType } = row as Record<string, unknown>;
  return typeof oscAddress === 'string' && typeof messageType === 'string';
}

/**
 * The address aggregator's rows as a file holds them. The file is outside input (edited by
 * hand, or written by another build): anything but a list loads as no rows, with a line on
 * `out`. A list keeps every row as stored, so the file keeps them too; a row that is not an object
 * with text members is neither shown nor sent to the limiter, and gets a line. Every other key
 * is taken as stored.
 */
export function loadedMappings(value: unknown, out: SettingsLog): unknown[] {
  if (!Array.isArray(value)) {
    out.error('[Settings] messageTypeMappings is not a list, loaded as none:', value);
    return [];
  }
  for (const row of value) {
    if (!isMapping(row)) out.error('[Settings] Kept a messageTypeMappings row that is not an object with text members, unused:', row);
  }
  return value.map(copyRow);
}

// The output URL can carry what opens the layout, so the developer console only learns whether
// one is set.
const hiddenUrl = '[hidden]';
function loggable<T extends object>(record: T): T {
  const url = (record as { url?: unknown }).url;
  return url === undefined || url === null || url === '' ? record : { ...record, url: hiddenUrl };
}

// Writes of the file are serialised: one write runs at a time, in the order asked. A save asked
// while others wait replaces the waiting saves (latest wins), so the file never receives an older
// record after a newer one, and a burst of keystrokes costs one write per answer, not per key.
export class SettingsStore {
  #record: UiSettings = defaultSettings();
  #listeners = new Set<Listener>();
  #rid: number | undefined;
  #opening: Promise<number> | undefined;
  #queue: Promise<void> = Promise.resolve();
  #pendingSave: { record: UiSettings; done: Promise<void> } | undefined;
  #userDisconnected = false;

  constructor(
    private readonly kv: KeyValueStore,
    private readonly out: SettingsLog = console,
  ) {}

  get current(): UiSettings {
    return this.#record;
  }

  /** Whether the file says the user disconnected (as loaded, or as remembered since). */
  get userDisconnected(): boolean {
    return this.#userDisconnected;
  }

  /** The listener gets the current record at once and every later replacement. */
  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    listener(this.#record);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  #replace(record: UiSettings) {
    this.#record = record;
    for (const listener of Array.from(this.#listeners)) listener(record);
  }

  // The handle stays once an opening succeeded; a failed opening leaves none, so the next
  // operation tries again. Operations that need it at the same time share one opening.
  #handle(): Promise<number> {
    if (this.#rid !== undefined) return Promise.resolve(this.#rid);
    if (!this.#opening) {
      this.#opening = this.kv.load(settingsFile).then(
        (rid) => {
          this.#rid = rid;
          this.#opening = undefined;
          return rid;
        },
        (e) => {
          this.#opening = undefined;
          throw e;
        },
      );
    }
    return this.#opening;
  }

  async load(): Promise<void> {
    this.out.log('[Settings] Loading settings...');
    try {
      const rid = await this.#handle();
      const raw: Record<string, unknown> = {};
      for (const key of settingKeys) raw[key] = await this.kv.get(rid, key);
      this.out.log('[Settings] Raw values from store:', loggable(raw));
      const record = defaultSettings() as unknown as Record<string, unknown>;
      for (const key of settingKeys) {
        const value = raw[key];
        if (value !== undefined && value !== null) record[key] = value;
      }
      record.messageTypeMappings = loadedMappings(record.messageTypeMappings, this.out);
      this.#userDisconnected = (await this.kv.get(rid, userDisconnectedKey)) === true;
      this.out.log('[Settings] Loaded settings:', loggable(record));
      this.#replace(record as unknown as UiSettings);
    } catch (e) {
      this.out.error('[Settings] Failed to load settings:', e);
      this.#replace(defaultSettings());
    }
  }

  #enqueue(work: () => Promise<void>): Promise<void> {
    const run = this.#queue.then(work);
    this.#queue = run.catch(() => {});
    return run;
  }

  /** Writes all 17 keys of the record and saves the file; resolves once written or superseded. */
  save(record: UiSettings): Promise<void> {
    let own: UiSettings;
    try {
      own = wellFormedValue(copySettings(record)) as UiSettings;
    } catch (e) {
      // A record the page could not have made; it must not throw into the caller's other work.
      this.out.error('[Settings] Failed to save settings:', e);
      return Promise.resolve();
    }
    this.out.log('[Settings] Saving settings:', loggable(own));
    if (this.#pendingSave) {
      // A save already waits for its turn: it now writes this newer record instead.
      this.#pendingSave.record = own;
      return this.#pendingSave.done;
    }
    const pending = { record: own, done: Promise.resolve() };
    this.#pendingSave = pending;
    pending.done = this.#enqueue(async () => {
      this.#pendingSave = undefined;
      const latest = pending.record;
      try {
        const rid = await this.#handle();
        // A key the store refuses keeps its stored value; it never keeps the others from theirs.
        const written: Record<string, unknown> = { ...latest };
        let refused = false;
        for (const key of settingKeys) {
          try {
            await this.kv.set(rid, key, latest[key]);
          } catch (e) {
            refused = true;
            written[key] = this.#record[key];
            this.out.error(`[Settings] Failed to update setting ${key}:`, e);
          }
        }
        await this.kv.save(rid);
        if (!refused) this.out.log('[Settings] Settings saved successfully');
        this.#replace(written as unknown as UiSettings);
      } catch (e) {
        this.out.error('[Settings] Failed to save settings:', e);
      }
    });
    return pending.done;
  }

  /** Writes the user's disconnect (or the connect that ends it) and saves the file. */
  rememberUserDisconnect(disconnected: boolean): Promise<void> {
    this.#userDisconnected = disconnected;
    this.out.log(`[Settings] Updating ${userDisconnectedKey}:`, disconnected);
    return this.#writeKey(userDisconnectedKey, disconnected);
  }

  /** Writes one key and saves the file. */
  updateSetting<K extends keyof UiSettings>(key: K, given: UiSettings[K]): Promise<void> {
    const value = wellFormedValue(given) as UiSettings[K];
    this.out.log(`[Settings] Updating ${key}:`, key === 'url' && value ? hiddenUrl : value);
    return this.#writeKey(key, value, () => this.#replace({ ...this.#record, [key]: value }));
  }

  /** Queues the write of one key and the save of the file; `written` runs once both went through. */
  #writeKey(key: string, value: unknown, written?: () => void): Promise<void> {
    return this.#enqueue(async () => {
      try {
        const rid = await this.#handle();
        await this.kv.set(rid, key, value);
        await this.kv.save(rid);
        this.out.log(`[Settings] ${key} updated successfully`);
        written?.();
      } catch (e) {
        this.out.error(`[Settings] Failed to update setting ${key}:`, e);
      }
    });
  }
}

/** The page's one settings instance, over the framework's store. */
export const settings = new SettingsStore(store);
